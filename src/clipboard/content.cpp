/*
 * Turns what the clipboard facility offers (text, decoded image or raw bitmap) into one content
 * with base64 pixels, and turns such a content back into clipboard writes. The reading functions
 * hide every failure as an empty optional, while the writing and decoding ones report it with a
 * message. A fingerprint is made from the finished content, after UTF-8 repair or base64 encoding,
 * so it describes what is sent. ClipboardReader sits on top and repeats the read only when the
 * facility's generation number moves or the last read failed.
 */
#include "clipboard/content.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "common/utf8.hpp"
#include "quic_transport/identity.hpp"

namespace velto::clipboard {
namespace {

// Both image paths end here. The size cap is checked before encoding, because base64 makes the
// pixels a third larger, and `key` is left alone when the image is rejected.
std::optional<ClipboardContent> image_content(platform::RgbaImage image, std::string* key) {
  if (image.width == 0 || image.height == 0 || image.rgba.empty() ||
      image.rgba.size() > platform::kMaxClipboardRgbaBytes) {
    return std::nullopt;
  }
  protocol::ClipboardImage content{image.width, image.height, transport::encode_base64(image.rgba)};
  if (key != nullptr) *key = protocol::clipboard_image_fingerprint(content);
  return content;
}

}  // namespace

std::string clipboard_content_key(const ClipboardContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return protocol::clipboard_text_fingerprint(*text);
  return protocol::clipboard_image_fingerprint(std::get<protocol::ClipboardImage>(content));
}

bool clipboard_content_within_limits(const ClipboardContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->size() <= protocol::kMaxClipboardTextBytes;
  return std::get<protocol::ClipboardImage>(content).rgba_base64.size() <= protocol::kMaxClipboardImageBase64Chars;
}

std::optional<ClipboardContent> read_clipboard_content(platform::ClipboardFacility& clipboard) {
  return read_clipboard_content(clipboard, clipboard.offered());
}

std::optional<ClipboardContent> read_clipboard_content(platform::ClipboardFacility& clipboard,
                                                       const platform::ClipboardOffer& offer, std::string* key) {
  // An image that cannot be read gives nothing, not the text beside it.
  if (offer.png || offer.bitmap) return read_clipboard_image(clipboard, key);
  if (offer.text) return read_clipboard_text_content(clipboard, key);
  // With no known format on offer both reads are still tried, image first, so an incomplete offer
  // does not hide a usable content.
  if (auto image = read_clipboard_image(clipboard, key)) return image;
  return read_clipboard_text_content(clipboard, key);
}

std::optional<ClipboardContent> read_clipboard_image(platform::ClipboardFacility& clipboard, std::string* key) {
  if (auto image = clipboard.read_image()) {
    // An image that was read but rejected, for example with zero width, falls through to the
    // bitmap instead of ending the read.
    if (auto content = image_content(std::move(*image), key)) return content;
  }
  auto bitmap = clipboard.read_bitmap(kMaxClipboardBitmapBytes);
  // The limit is checked here as well as passed to the facility, so decode_dib gets no more than
  // that whatever came back.
  if (!bitmap || bitmap->empty() || bitmap->size() > kMaxClipboardBitmapBytes) return std::nullopt;
  auto decoded = platform::decode_dib(*bitmap);
  if (!decoded) return std::nullopt;
  return image_content(std::move(*decoded), key);
}

std::optional<ClipboardContent> read_clipboard_text_content(platform::ClipboardFacility& clipboard, std::string* key) {
  auto text = clipboard.read_text();
  if (!text || text->empty()) return std::nullopt;
  // A content goes out as a MessagePack string, which a receiver takes only as UTF-8: an owner's
  // bytes that are not are sent with their invalid sequences replaced.
  std::string content = lossy_utf8(*text);
  // Made from the repaired text, so it equals what clipboard_content_key gives for the returned
  // content.
  if (key != nullptr) *key = protocol::clipboard_text_fingerprint(content);
  return content;
}

// Works from the text's length and last two characters alone. A 2×1 image needs 8 bytes, which
// encode to 12 characters ending in one '=': 12 / 4 × 3 = 9, less 1 for the padding, is 8.
bool clipboard_image_dimensions_match(const protocol::ClipboardImage& image) {
  if (image.width == 0 || image.height == 0) return false;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  // Keeps pixels × 4 below from wrapping, which could let huge dimensions match a short text.
  if (pixels > UINT64_MAX / 4) return false;
  const std::string& text = image.rgba_base64;
  if (text.size() % 4 != 0) return false;
  std::uint64_t bytes = text.size() / 4 * 3;
  // Reading the second last character is in range: a non-empty text whose length is a multiple of
  // 4 has at least four.
  if (!text.empty() && text.back() == '=') bytes -= text[text.size() - 2] == '=' ? 2 : 1;
  return bytes == pixels * 4;
}

Result<platform::RgbaImage> decode_clipboard_image(const protocol::ClipboardImage& image, std::string* key) {
  auto bytes = transport::decode_base64(image.rgba_base64);
  if (!bytes) return fail("failed to decode clipboard image: " + bytes.error());
  // The check is on the decoded byte count, so the whole text has been decoded by now;
  // clipboard_image_dimensions_match is the cheap test to make beforehand.
  if (image.width == 0 || image.height == 0 ||
      std::uint64_t{image.width} * image.height > UINT64_MAX / 4 ||
      bytes->size() != std::uint64_t{image.width} * image.height * 4) {
    return fail("clipboard image has invalid dimensions");
  }
  if (key != nullptr) *key = protocol::clipboard_image_fingerprint(image);
  return platform::RgbaImage{image.width, image.height, std::move(*bytes)};
}

namespace {

Status write_clipboard_image(platform::ClipboardFacility& clipboard, platform::RgbaImage image) {
  if (auto written = clipboard.write_image(std::move(image)); !written) {
    return fail("failed to write clipboard image: " + written.error());
  }
  return success();
}

}  // namespace

Status write_clipboard_content(platform::ClipboardFacility& clipboard, const ClipboardContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return write_clipboard_text(clipboard, *text);
  auto image = decode_clipboard_image(std::get<protocol::ClipboardImage>(content));
  if (!image) return image.failure();
  return write_clipboard_image(clipboard, std::move(*image));
}

Status apply_clipboard_content(platform::ClipboardFacility& clipboard, const ClipboardContent& content,
                               std::optional<platform::RgbaImage> decoded) {
  constexpr int kAttempts = 5;
  Status last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The image decoded already goes first; a retry decodes the content again.
    last = decoded ? write_clipboard_image(clipboard, *std::exchange(decoded, std::nullopt))
                   : write_clipboard_content(clipboard, content);
    if (last) return last;
    // No sleep follows the last attempt, so five failures wait 4 × 30 = 120 ms in all.
    if (attempt < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return last;
}

// Unlike read_clipboard_text_content, this passes on an empty text and unrepaired bytes, and
// reports why a read failed.
Result<std::string> read_clipboard_text(platform::ClipboardFacility& clipboard) {
  auto text = clipboard.read_text();
  if (!text) return fail("failed to read clipboard text: " + text.error());
  return text;
}

Status write_clipboard_text(platform::ClipboardFacility& clipboard, std::string_view text) {
  if (auto written = clipboard.write_text(text); !written) {
    return fail("failed to write clipboard text: " + written.error());
  }
  return success();
}

const std::optional<ClipboardContent>& ClipboardReader::read() {
  // Taken before the content is read: a change arriving in between leaves an older number stored,
  // so the next call reads again.
  const std::uint64_t generation = clipboard_.generation();
  if (generation_ == generation) return content_;
  const platform::ClipboardOffer offer = clipboard_.offered();
  std::string key;
  auto content = read_clipboard_content(clipboard_, offer, &key);
  // A content, or a clipboard that offers nothing, holds until the next change; a failed read of
  // something on offer is tried again at the next read.
  const bool empty = !offer.png && !offer.bitmap && !offer.text;
  // If an image on offer at generation 7 cannot be read, nothing is stored, and the next call
  // reads again even though the generation is still 7.
  generation_ = content || empty ? std::optional(generation) : std::nullopt;
  content_ = std::move(content);
  key_ = content_ ? std::move(key) : std::string();
  return content_;
}

}  // namespace velto::clipboard
