// InputCommand: the record the main program writes to the input helper's pipe, one per frame,
// with its MessagePack writer (main program) and reader (helper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "common/result.hpp"
#include "protocol/input_packets.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace velto::protocol {

// An absolute position in the receiving machine's virtual-desktop pixels.
struct MouseMoveCommand {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<PointerButton> drag_button;  // always written, nil when none

  bool operator==(const MouseMoveCommand&) const = default;
};

struct MouseButtonCommand {
  PointerButton button = PointerButton::Left;
  bool down = false;
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const MouseButtonCommand&) const = default;
};

struct ScrollCommand {
  std::int32_t delta_x = 0;
  std::int32_t delta_y = 0;

  bool operator==(const ScrollCommand&) const = default;
};

struct KeyCommand {
  std::uint16_t key_code = 0;
  bool down = false;

  bool operator==(const KeyCommand&) const = default;
};

struct ReleaseAllCommand {
  bool operator==(const ReleaseAllCommand&) const = default;
};

struct SecureAttentionCommand {
  bool operator==(const SecureAttentionCommand&) const = default;
};

// Tagged by "type": "mouseMove", "mouseButton", "scroll", "key", "releaseAll", "secureAttention".
using InputCommand = std::variant<MouseMoveCommand, MouseButtonCommand, ScrollCommand, KeyCommand,
                                  ReleaseAllCommand, SecureAttentionCommand>;

Status serialize_input_command(const InputCommand& command, MsgpackWriter& writer);
// The `drag_button` value: the button's name, or nil.
void write_drag_button_entry(const std::optional<PointerButton>& button, MsgpackWriter& writer);
Result<Bytes> encode(const InputCommand& command);

Result<InputCommand> deserialize_input_command(std::span<const std::uint8_t> bytes,
                                               std::size_t depth_limit = kDefaultDepthLimit);

}  // namespace velto::protocol
