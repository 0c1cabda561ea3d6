// Input records carried as QUIC datagrams: InputPacket ("velto.input.v1") with its InputEvent,
// InputControlPacket ("velto.input-control.v1"), and the values PointerButton and
// InputControlCommand, with their MessagePack writers and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace velto::protocol {

// Written as its name: "left", "right", "middle", "back" (XBUTTON1), "forward" (XBUTTON2).
enum class PointerButton { Left, Right, Middle, Back, Forward };

std::string_view pointer_button_name(PointerButton button);

struct MouseMoveEvent {
  std::string screen_id;
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const MouseMoveEvent&) const = default;
};

struct MouseButtonEvent {
  PointerButton button = PointerButton::Left;
  bool down = false;

  bool operator==(const MouseButtonEvent&) const = default;
};

// Whole wheel notches; positive delta_y is the wheel turned away from the user.
struct ScrollEvent {
  std::int32_t delta_x = 0;
  std::int32_t delta_y = 0;

  bool operator==(const ScrollEvent&) const = default;
};

struct KeyEvent {
  std::uint16_t key_code = 0;  // Windows virtual-key code
  bool down = false;

  bool operator==(const KeyEvent&) const = default;
};

// Tagged by "type": "mouseMove", "mouseButton", "scroll", "key".
using InputEvent = std::variant<MouseMoveEvent, MouseButtonEvent, ScrollEvent, KeyEvent>;

// The four identity strings are written only when not empty.
struct InputPacket {
  std::string protocol;
  std::string target_device_id;
  std::string origin_device_id;
  std::uint16_t origin_port = 0;
  std::string origin_transport_public_key;
  std::uint16_t origin_protocol_version = 1;
  std::string cluster_id;
  std::string pair_secret;
  InputEvent event;
  // Velto's own key, after the others and only when set: the sender keeps what it holds alive
  // (refreshes it while held), so what it holds may be let go once it goes quiet. Told only on a
  // packet that carries the identity; peers that do not know the key skip it, and one that never
  // sends it never refreshes.
  bool refreshes_held_input = false;

  bool operator==(const InputPacket&) const = default;
};

enum class InputControlCommand { SecureAttention };

// Every field is written on every write.
struct InputControlPacket {
  std::string protocol;
  std::string target_device_id;
  std::string origin_device_id;
  std::string origin_transport_public_key;
  std::uint16_t origin_protocol_version = 1;
  std::string cluster_id;
  std::string pair_secret;
  InputControlCommand command = InputControlCommand::SecureAttention;

  bool operator==(const InputControlPacket&) const = default;
};

Status serialize_input_packet(const InputPacket& packet, MsgpackWriter& writer);
Status serialize_input_control_packet(const InputControlPacket& packet, MsgpackWriter& writer);
void serialize_input_event(const InputEvent& event, MsgpackWriter& writer);
void serialize_pointer_button(PointerButton button, MsgpackWriter& writer);
Result<Bytes> encode(const InputPacket& packet);
Result<Bytes> encode_input_control_packet(const InputControlPacket& packet);

Result<InputPacket> deserialize_input_packet(std::span<const std::uint8_t> bytes,
                                             std::size_t depth_limit = kDefaultDepthLimit);
Result<InputControlPacket> deserialize_input_control_packet(std::span<const std::uint8_t> bytes,
                                                            std::size_t depth_limit = kDefaultDepthLimit);
Result<InputEvent> deserialize_input_event(std::span<const std::uint8_t> bytes,
                                           std::size_t depth_limit = kDefaultDepthLimit);
Result<InputControlCommand> deserialize_input_control_command(std::span<const std::uint8_t> bytes,
                                                              std::size_t depth_limit = kDefaultDepthLimit);

// Reader pieces shared with the helper command's reader.
Status read_value(MsgpackReader& reader, PointerButton& out);

}  // namespace velto::protocol
