/*
 * Decides which record a received message is, either by decoding it as one type after another or
 * by peeking at single text fields without decoding the whole. The recognizers accept a decoded
 * record only if its `protocol` names the matching channel, and otherwise give an empty result.
 * The peek functions walk the raw MessagePack with a fresh reader per field and return views into
 * the caller's bytes, which must outlive them.
 */
#include "protocol/message_recognition.hpp"

#include "protocol/channels.hpp"
#include "protocol/msgpack_reader.hpp"

namespace velto::protocol {
namespace {

// Binary is accepted as text too, but both kinds must be valid UTF-8. The view points into the
// message itself.
std::optional<std::string_view> read_text(MsgpackReader& reader) {
  const auto head = reader.read_head();
  if (!head || (head->kind != ValueKind::String && head->kind != ValueKind::Binary)) return std::nullopt;
  if (!check_utf8(head->payload)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(head->payload.data()), head->payload.size());
}

// One text field of a record, found by its key or its position; every other value is skipped
// unread, so nothing the message holds is copied.
std::optional<std::string_view> peek_text_field(std::span<const std::uint8_t> bytes, std::string_view name,
                                                std::uint32_t position) {
  MsgpackReader reader(bytes);
  const auto head = reader.read_head();
  if (!head) return std::nullopt;
  // Positional form: position 4 skips four values and reads the fifth. An array too short to have
  // that position gives none.
  if (head->kind == ValueKind::Array) {
    if (position >= head->count) return std::nullopt;
    for (std::uint32_t i = 0; i < position; ++i) {
      if (!reader.skip_value()) return std::nullopt;
    }
    return read_text(reader);
  }
  if (head->kind != ValueKind::Map) return std::nullopt;
  for (std::uint32_t i = 0; i < head->count; ++i) {
    const auto key = reader.read_head();
    if (!key) return std::nullopt;
    bool named = false;
    // A key may be the field's name or its position as an unsigned integer, so 4 finds the same
    // field as "clusterId" in a drag-control message. A key of another kind ends the search.
    if (key->kind == ValueKind::String || key->kind == ValueKind::Binary) {
      named = std::string_view(reinterpret_cast<const char*>(key->payload.data()), key->payload.size()) == name;
    } else if (key->kind == ValueKind::Unsigned) {
      named = key->unsigned_value == position;
    } else {
      return std::nullopt;
    }
    // The first match decides, even if its value is no text; a later duplicate is not looked at.
    if (named) return read_text(reader);
    // The value must be passed over, or the next turn would take it for a key.
    if (!reader.skip_value()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> peek_protocol(std::span<const std::uint8_t> bytes) {
  return peek_text_field(bytes, "protocol", 0);
}

std::optional<PeekedCredentials> peek_credentials(std::span<const std::uint8_t> bytes) {
  const auto channel = peek_protocol(bytes);
  if (!channel) return std::nullopt;
  // Where the two fields sit in each record's positional form.
  std::uint32_t cluster_position = 0;
  if (*channel == kDragControlChannel || *channel == kClipboardChannel) {
    cluster_position = 4;
  } else if (*channel == kFileTransferChannel) {
    cluster_position = 5;
  } else {
    return std::nullopt;
  }
  // `pairSecret` directly follows `clusterId` in these records, so a file transfer has them at 5
  // and 6.
  auto cluster_id = peek_text_field(bytes, "clusterId", cluster_position);
  auto pair_secret = peek_text_field(bytes, "pairSecret", cluster_position + 1);
  if (!cluster_id || !pair_secret) return std::nullopt;
  return PeekedCredentials{*cluster_id, *pair_secret};
}

std::optional<DiscoveryPacket> recognize_udp_datagram(std::span<const std::uint8_t> bytes) {
  auto packet = deserialize_discovery_packet(bytes);
  if (!packet || packet->protocol != kDiscoveryChannel) return std::nullopt;
  return std::move(packet).value();
}

QuicDatagram recognize_quic_datagram(std::span<const std::uint8_t> bytes) {
  // A control packet fails this trial because it lacks the required `event`, which is what leads
  // on to the second one.
  if (auto input = deserialize_input_packet(bytes)) {
    if (input->protocol != kInputChannel) return std::monostate{};
    return std::move(input).value();
  }
  auto control = deserialize_input_control_packet(bytes);
  if (!control || control->protocol != kInputControlChannel) return std::monostate{};
  return std::move(control).value();
}

// A trial that fails or finds another channel simply falls through to the next. The clipboard
// check comes before its trial, so an unwanted clipboard message is not decoded as one.
StreamMessage recognize_stream_message(std::span<const std::uint8_t> bytes, bool take_clipboard) {
  if (auto discovery = recognize_udp_datagram(bytes)) return std::move(*discovery);
  // A file-transfer packet also reads as a drag-control packet; only `protocol` tells them apart.
  if (auto drag = deserialize_drag_control_packet(bytes); drag && drag->protocol == kDragControlChannel) {
    return std::move(drag).value();
  }
  if (auto file = deserialize_file_transfer_packet(bytes); file && file->protocol == kFileTransferChannel) {
    return std::move(file).value();
  }
  if (!take_clipboard) return std::monostate{};
  if (auto clipboard = deserialize_clipboard_packet(bytes); clipboard && clipboard->protocol == kClipboardChannel) {
    return std::move(clipboard).value();
  }
  return std::monostate{};
}

}  // namespace velto::protocol
