// Telling what a received message holds, by its carrier: each trial reads the message afresh and a
// record counts only when its `protocol` is its own channel. Failures are never reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "protocol/clipboard_packets.hpp"
#include "protocol/discovery_packets.hpp"
#include "protocol/drag_control_packets.hpp"
#include "protocol/file_transfer_packet.hpp"
#include "protocol/input_packets.hpp"

namespace velto::protocol {

// The text of a message's `protocol` field (the first field of every record, by key or by
// position), read without decoding the rest; none when the message is no record with a text there.
std::optional<std::string_view> peek_protocol(std::span<const std::uint8_t> bytes);

// The `clusterId` and `pairSecret` of a drag-control, file-transfer or clipboard message, read
// without decoding the rest; none when the message is none of them or either field is missing.
struct PeekedCredentials {
  std::string_view cluster_id;
  std::string_view pair_secret;
};
std::optional<PeekedCredentials> peek_credentials(std::span<const std::uint8_t> bytes);

// A UDP datagram holds a discovery packet or nothing.
std::optional<DiscoveryPacket> recognize_udp_datagram(std::span<const std::uint8_t> bytes);

// A QUIC datagram: read as an InputPacket first; only when that fails as an InputControlPacket.
// An InputPacket on another channel is dropped without the second trial.
using QuicDatagram = std::variant<std::monostate, InputPacket, InputControlPacket>;
QuicDatagram recognize_quic_datagram(std::span<const std::uint8_t> bytes);

// A QUIC stream message, tried as discovery, drag control, file transfer and (only while
// clipboard messages are taken) clipboard. A DiscoveryPacket of any kind is given back: the
// caller accepts only a "pair-confirm" that its pairing side takes, and refuses the rest.
using StreamMessage =
    std::variant<std::monostate, DiscoveryPacket, DragControlPacket, FileTransferPacket, ClipboardPacket>;
StreamMessage recognize_stream_message(std::span<const std::uint8_t> bytes, bool take_clipboard);

}  // namespace velto::protocol
