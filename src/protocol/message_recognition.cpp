#include "protocol/message_recognition.hpp"

#include "protocol/channels.hpp"

namespace velto::protocol {

std::optional<DiscoveryPacket> recognize_udp_datagram(std::span<const std::uint8_t> bytes) {
  auto packet = deserialize_discovery_packet(bytes);
  if (!packet || packet->protocol != kDiscoveryChannel) return std::nullopt;
  return std::move(packet).value();
}

QuicDatagram recognize_quic_datagram(std::span<const std::uint8_t> bytes) {
  if (auto input = deserialize_input_packet(bytes)) {
    if (input->protocol != kInputChannel) return std::monostate{};
    return std::move(input).value();
  }
  auto control = deserialize_input_control_packet(bytes);
  if (!control || control->protocol != kInputControlChannel) return std::monostate{};
  return std::move(control).value();
}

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
