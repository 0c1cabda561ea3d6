// Clipboard messages ("velto.clipboard.v1"): ClipboardPacket with its ClipboardFormat entries and
// ClipboardImage, their MessagePack writers and readers, the content fingerprint and the limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace velto::protocol {

// RGBA pixels, rows top to bottom, as standard padded base64.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba_base64;

  bool operator==(const ClipboardImage&) const = default;
};

inline constexpr std::string_view kClipboardPlainText = "plainText";
inline constexpr std::string_view kClipboardImageRgba = "imageRgba";

struct ClipboardFormat {
  std::string kind;  // "plainText" or "imageRgba"
  std::string text;  // written only when not empty
  std::optional<ClipboardImage> image;

  bool operator==(const ClipboardFormat&) const = default;
};

// One content, carried twice: as the single entry of `formats` and in `text` or `image`.
struct ClipboardPacket {
  std::string protocol;
  std::string origin_id;
  std::string origin_transport_public_key;
  std::string target_id;
  std::string cluster_id;
  std::string pair_secret;
  std::string signature;
  std::vector<ClipboardFormat> formats;
  std::string text;
  std::optional<ClipboardImage> image;  // never written as nil
  std::uint64_t sequence = 0;

  bool operator==(const ClipboardPacket&) const = default;
};

inline constexpr std::size_t kMaxClipboardTextBytes = 262'144;
inline constexpr std::size_t kMaxClipboardImageBase64Chars = 44'739'243;

Status serialize_clipboard_packet(const ClipboardPacket& packet, MsgpackWriter& writer);
void serialize_clipboard_format(const ClipboardFormat& format, MsgpackWriter& writer);
void serialize_clipboard_image(const ClipboardImage& image, MsgpackWriter& writer);
// The same bytes as serialize_clipboard_image, appended straight to a buffer.
void write_clipboard_image(const ClipboardImage& image, Bytes& out);
Result<Bytes> encode(const ClipboardPacket& packet);

Result<ClipboardPacket> deserialize_clipboard_packet(std::span<const std::uint8_t> bytes,
                                                     std::size_t depth_limit = kDefaultDepthLimit);
Result<ClipboardFormat> deserialize_clipboard_format(std::span<const std::uint8_t> bytes,
                                                     std::size_t depth_limit = kDefaultDepthLimit);
Result<ClipboardImage> deserialize_clipboard_image(std::span<const std::uint8_t> bytes,
                                                   std::size_t depth_limit = kDefaultDepthLimit);

// "text:" and the text.
std::string clipboard_text_fingerprint(std::string_view text);
// "image:{width}x{height}:{base64 length}:{fnv1a of the base64 text, 16 hex digits}".
std::string clipboard_image_fingerprint(const ClipboardImage& image);

// The exact size of the packet's encoding, computed without encoding it.
std::size_t clipboard_packet_encoded_size(const ClipboardPacket& packet);
// An image packet holds its base64 text twice, so the per-content limits alone let through
// packets the transport refuses; a sender refuses content whose packet would not fit.
Status check_clipboard_packet_fits(const ClipboardPacket& packet);

}  // namespace velto::protocol
