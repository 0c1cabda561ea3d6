// Clipboard content as clipboard sharing handles it (a text, or an RGBA image as base64 text), its
// fingerprint, reading the local clipboard into it and writing it back with retries, and the two
// front-end commands read_clipboard_text and write_clipboard_text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "platform/clipboard.hpp"
#include "protocol/clipboard_packets.hpp"

namespace velto::clipboard {

// A text, or an image whose pixels stay base64 text until they are written.
using ClipboardContent = std::variant<std::string, protocol::ClipboardImage>;

// A device-independent bitmap is looked at only up to 32 MiB plus 256 bytes.
inline constexpr std::size_t kMaxClipboardBitmapBytes = 33'554'688;

// "text:{text}" or "image:{width}x{height}:{base64 length}:{FNV-1a hash}".
std::string clipboard_content_key(const ClipboardContent& content);

// Whether the content is within what is sent and received: 262,144 bytes of text, 44,739,243
// characters of base64 pixels.
bool clipboard_content_within_limits(const ClipboardContent& content);

// Never fails: a clipboard that cannot be read or holds nothing usable gives nothing.
std::optional<ClipboardContent> read_clipboard_content(platform::ClipboardFacility& clipboard);
// The same with the formats on offer already asked for.
// With `key`, the content's fingerprint is put there too.
std::optional<ClipboardContent> read_clipboard_content(platform::ClipboardFacility& clipboard,
                                                       const platform::ClipboardOffer& offer,
                                                       std::string* key = nullptr);
std::optional<ClipboardContent> read_clipboard_image(platform::ClipboardFacility& clipboard,
                                                     std::string* key = nullptr);
std::optional<ClipboardContent> read_clipboard_text_content(platform::ClipboardFacility& clipboard,
                                                            std::string* key = nullptr);

// One attempt.
Status write_clipboard_content(platform::ClipboardFacility& clipboard, const ClipboardContent& content);
// Up to 5 attempts, 30 ms apart; the first writes `decoded`, the content's pixels, when given.
Status apply_clipboard_content(platform::ClipboardFacility& clipboard, const ClipboardContent& content,
                               std::optional<platform::RgbaImage> decoded = std::nullopt);

// The front-end commands.
Result<std::string> read_clipboard_text(platform::ClipboardFacility& clipboard);
Status write_clipboard_text(platform::ClipboardFacility& clipboard, std::string_view text);

// Decodes an image's base64 pixels after checking their count against its dimensions; with `key`,
// the image's fingerprint is made along with it and put there.
Result<platform::RgbaImage> decode_clipboard_image(const protocol::ClipboardImage& image, std::string* key = nullptr);
// Whether the base64 text's length and padding give exactly width × height × 4 bytes, without
// decoding it.
bool clipboard_image_dimensions_match(const protocol::ClipboardImage& image);

// Reads the clipboard again only after the facility reports a change; otherwise it gives what it
// read last (the same content, so the same fingerprint). An empty clipboard stays empty until a
// change too; a read that failed is made again at the next read.
class ClipboardReader {
 public:
  explicit ClipboardReader(platform::ClipboardFacility& clipboard) : clipboard_(clipboard) {}
  // The content stays the reader's: an image is tens of megabytes, not copied at each look.
  const std::optional<ClipboardContent>& read();
  // The fingerprint of what read() gave last (empty with no content).
  const std::string& key() const { return key_; }
  // Whether the last read holds until the facility reports a change.
  bool settled() const { return generation_.has_value(); }
  bool reports_changes() const { return clipboard_.reports_changes(); }
  // Moves the held content out, to be built into a packet without a copy, and back again.
  std::optional<ClipboardContent> lend() { return std::exchange(content_, std::nullopt); }
  void give_back(std::optional<ClipboardContent> content) { content_ = std::move(content); }

 private:
  platform::ClipboardFacility& clipboard_;
  std::optional<std::uint64_t> generation_;
  std::optional<ClipboardContent> content_;
  std::string key_;
};

}  // namespace velto::clipboard
