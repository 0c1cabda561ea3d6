/*
 * Converts clipboard packets, formats and images to and from MessagePack maps, and works out a
 * packet's encoded size without encoding it. Reading is driven by the field tables, writing by the
 * serialize functions, and the size functions repeat the writer's choices in arithmetic. A field
 * that is added or made optional therefore has to change in all three places, along with the map
 * header counts. encode() reserves its buffer from the computed size, and
 * check_clipboard_packet_fits() compares the same number with the transport's ceiling.
 */
#include "protocol/clipboard_packets.hpp"

#include <cstdio>

#include "common/fnv1a.hpp"
#include "common/large_buffer.hpp"
#include "protocol/channels.hpp"
#include "protocol/record_reader.hpp"

namespace velto::protocol {

// Declared here and defined below the specs they use, so that the overloads are visible where the
// tables name read_member for the nested image and format fields.
Status read_value(MsgpackReader& reader, ClipboardImage& out);
Status read_value(MsgpackReader& reader, ClipboardFormat& out);
Status read_value(MsgpackReader& reader, ClipboardPacket& out);

namespace {

using enum Presence;

constexpr Field<ClipboardImage> kImageFields[] = {
    {"width", Required, &read_member<&ClipboardImage::width>},
    {"height", Required, &read_member<&ClipboardImage::height>},
    {"rgbaBase64", Required, &read_member<&ClipboardImage::rgba_base64>},
};
constexpr RecordSpec<ClipboardImage> kImageSpec{"struct ClipboardImage", "struct ClipboardImage with 3 elements",
                                                kImageFields};

// The writer leaves out an empty text and an absent image, so both must be Defaulted for its own
// output to be readable.
constexpr Field<ClipboardFormat> kFormatFields[] = {
    {"kind", Required, &read_member<&ClipboardFormat::kind>},
    {"text", Defaulted, &read_member<&ClipboardFormat::text>},
    {"image", Defaulted, &read_member<&ClipboardFormat::image>},
};
constexpr RecordSpec<ClipboardFormat> kFormatSpec{"struct ClipboardFormat", "struct ClipboardFormat with 3 elements",
                                                  kFormatFields};

// Only protocol, originId and sequence are Required. The writer still sends the other strings when
// they are empty; image is the one entry it omits.
constexpr Field<ClipboardPacket> kPacketFields[] = {
    {"protocol", Required, &read_member<&ClipboardPacket::protocol>},
    {"originId", Required, &read_member<&ClipboardPacket::origin_id>},
    {"originTransportPublicKey", Defaulted, &read_member<&ClipboardPacket::origin_transport_public_key>},
    {"targetId", Defaulted, &read_member<&ClipboardPacket::target_id>},
    {"clusterId", Defaulted, &read_member<&ClipboardPacket::cluster_id>},
    {"pairSecret", Defaulted, &read_member<&ClipboardPacket::pair_secret>},
    {"signature", Defaulted, &read_member<&ClipboardPacket::signature>},
    {"formats", Defaulted, &read_member<&ClipboardPacket::formats>},
    {"text", Defaulted, &read_member<&ClipboardPacket::text>},
    {"image", Defaulted, &read_member<&ClipboardPacket::image>},
    {"sequence", Required, &read_member<&ClipboardPacket::sequence>},
};
constexpr RecordSpec<ClipboardPacket> kPacketSpec{"struct ClipboardPacket", "struct ClipboardPacket with 11 elements",
                                                  kPacketFields};

void write_entry(MsgpackWriter& writer, std::string_view key, std::string_view value) {
  writer.string(key);
  writer.string(value);
}

// Encoded sizes of the MessagePack forms the writer uses.
std::size_t string_size(std::size_t length) {
  // The length prefix grows with the string: 31 bytes take 32 in all, 32 take 34, 256 take 259 and
  // 65536 take 65541.
  if (length < 32) return 1 + length;
  if (length < 256) return 2 + length;
  if (length < 65536) return 3 + length;
  return 5 + length;
}

std::size_t unsigned_size(std::uint64_t value) {
  // The value alone decides the width, whatever the member's type: 127 fits in the type byte
  // itself, 128 takes 2 bytes, 256 takes 3, 65536 takes 5.
  if (value < 128) return 1;
  if (value < 256) return 2;
  if (value < 65536) return 3;
  if (value <= 0xffffffffull) return 5;
  return 9;
}

// Serves maps and arrays alike, since both use the same header widths: 15 entries need 1 byte, 16
// need 3.
std::size_t header_size(std::size_t count) {
  if (count < 16) return 1;
  if (count < 65536) return 3;
  return 5;
}

std::size_t entry_size(std::string_view key, std::size_t value_size) { return string_size(key.size()) + value_size; }

// A 2x1 image with 12 base64 characters takes 40 bytes: 1 for the header, 7 for width, 8 for
// height and 24 for rgbaBase64.
std::size_t image_size(const ClipboardImage& image) {
  return header_size(3) + entry_size("width", unsigned_size(image.width)) +
         entry_size("height", unsigned_size(image.height)) +
         entry_size("rgbaBase64", string_size(image.rgba_base64.size()));
}

// Follows the same conditions as serialize_clipboard_format. Kind "text" with text "hi" gives 1 +
// 10 + 8 = 19 bytes.
std::size_t format_size(const ClipboardFormat& format) {
  std::size_t entries = 1;
  std::size_t size = entry_size("kind", string_size(format.kind.size()));
  if (!format.text.empty()) {
    ++entries;
    size += entry_size("text", string_size(format.text.size()));
  }
  if (format.image) {
    ++entries;
    size += entry_size("image", image_size(*format.image));
  }
  return header_size(entries) + size;
}

}  // namespace

Status read_value(MsgpackReader& reader, ClipboardImage& out) { return read_record(reader, kImageSpec, out); }
Status read_value(MsgpackReader& reader, ClipboardFormat& out) { return read_record(reader, kFormatSpec, out); }
Status read_value(MsgpackReader& reader, ClipboardPacket& out) { return read_record(reader, kPacketSpec, out); }

void serialize_clipboard_image(const ClipboardImage& image, MsgpackWriter& writer) {
  writer.map_header(3);
  writer.string("width");
  writer.unsigned_integer(image.width);
  writer.string("height");
  writer.unsigned_integer(image.height);
  write_entry(writer, "rgbaBase64", image.rgba_base64);
}

void write_clipboard_image(const ClipboardImage& image, Bytes& out) {
  MsgpackWriter writer(out);
  serialize_clipboard_image(image, writer);
}

void serialize_clipboard_format(const ClipboardFormat& format, MsgpackWriter& writer) {
  // The count must equal the entries written below, because a MessagePack reader takes that many
  // pairs and would otherwise run into whatever follows. Kind alone gives 1, kind with text and
  // image gives 3.
  writer.map_header(1 + (format.text.empty() ? 0 : 1) + (format.image ? 1 : 0));
  write_entry(writer, "kind", format.kind);
  if (!format.text.empty()) write_entry(writer, "text", format.text);
  if (format.image) {
    writer.string("image");
    serialize_clipboard_image(*format.image, writer);
  }
}

Status serialize_clipboard_packet(const ClipboardPacket& packet, MsgpackWriter& writer) {
  // The lambda returns nothing, so a failed write reaches the caller only through the Status that
  // guarded_write returns.
  return guarded_write([&] {
    // Ten entries are written whatever they hold, even an empty text or an empty formats array;
    // the image is the eleventh.
    writer.map_header(packet.image ? 11 : 10);
    write_entry(writer, "protocol", packet.protocol);
    write_entry(writer, "originId", packet.origin_id);
    write_entry(writer, "originTransportPublicKey", packet.origin_transport_public_key);
    write_entry(writer, "targetId", packet.target_id);
    write_entry(writer, "clusterId", packet.cluster_id);
    write_entry(writer, "pairSecret", packet.pair_secret);
    write_entry(writer, "signature", packet.signature);
    writer.string("formats");
    writer.array_header(static_cast<std::uint32_t>(packet.formats.size()));
    for (const auto& format : packet.formats) {
      serialize_clipboard_format(format, writer);
    }
    write_entry(writer, "text", packet.text);
    if (packet.image) {
      writer.string("image");
      serialize_clipboard_image(*packet.image, writer);
    }
    writer.string("sequence");
    writer.unsigned_integer(packet.sequence);
  });
}

Result<Bytes> encode(const ClipboardPacket& packet) {
  Bytes out;
  // An image packet is tens of megabytes: one buffer of the right size, not a doubling series.
  reserve_large(out, clipboard_packet_encoded_size(packet), Pages::up_front);
  MsgpackWriter writer(out);
  // On failure the partly written buffer is dropped and only the failure goes back.
  if (auto status = serialize_clipboard_packet(packet, writer); !status) return status.failure();
  return out;
}

// A packet nests up to four containers: the packet map, the formats array, a format map and its
// image map. depth_limit has to leave room for them.
Result<ClipboardPacket> deserialize_clipboard_packet(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<ClipboardPacket>(bytes, depth_limit);
}

Result<ClipboardFormat> deserialize_clipboard_format(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<ClipboardFormat>(bytes, depth_limit);
}

Result<ClipboardImage> deserialize_clipboard_image(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<ClipboardImage>(bytes, depth_limit);
}

// Holds the whole text, not a hash, so two fingerprints are equal exactly when the texts are, and
// each is as long as its text. The prefix keeps a text from matching an image fingerprint.
std::string clipboard_text_fingerprint(std::string_view text) { return "text:" + std::string(text); }

std::string clipboard_image_fingerprint(const ClipboardImage& image) {
  // Sixteen hex digits, zero-padded, and the terminator.
  char hash[17];
  // The hash covers the base64 characters, not decoded pixels. A 2x1 image with 12 of them gives
  // "image:2x1:12:" and then the digits.
  std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(fnv1a_64(image.rgba_base64)));
  return "image:" + std::to_string(image.width) + "x" + std::to_string(image.height) + ":" +
         std::to_string(image.rgba_base64.size()) + ":" + hash;
}

// Goes through the fields in the order serialize_clipboard_packet writes them, so the two can be
// compared line by line. An image held both in formats and at the top level is counted twice, as
// it is written twice.
std::size_t clipboard_packet_encoded_size(const ClipboardPacket& packet) {
  std::size_t size = header_size(packet.image ? 11 : 10);
  size += entry_size("protocol", string_size(packet.protocol.size()));
  size += entry_size("originId", string_size(packet.origin_id.size()));
  size += entry_size("originTransportPublicKey", string_size(packet.origin_transport_public_key.size()));
  size += entry_size("targetId", string_size(packet.target_id.size()));
  size += entry_size("clusterId", string_size(packet.cluster_id.size()));
  size += entry_size("pairSecret", string_size(packet.pair_secret.size()));
  size += entry_size("signature", string_size(packet.signature.size()));
  std::size_t formats = header_size(packet.formats.size());
  for (const auto& format : packet.formats) {
    formats += format_size(format);
  }
  size += entry_size("formats", formats);
  size += entry_size("text", string_size(packet.text.size()));
  if (packet.image) size += entry_size("image", image_size(*packet.image));
  size += entry_size("sequence", unsigned_size(packet.sequence));
  return size;
}

Status check_clipboard_packet_fits(const ClipboardPacket& packet) {
  const std::size_t size = clipboard_packet_encoded_size(packet);
  // The limit itself still fits: 50331648 bytes pass and one more fails. Keys, headers and base64
  // growth count towards it, so the raw pixels must stay below three quarters of that.
  if (size > kMaxStreamMessageBytes) {
    return fail("clipboard content is too large: " + std::to_string(size) + " bytes encoded, at most " +
                std::to_string(kMaxStreamMessageBytes));
  }
  return success();
}

}  // namespace velto::protocol
