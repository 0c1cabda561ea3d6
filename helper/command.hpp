// What the worker does with one frame's payload: decode it as an InputCommand, remember which keys
// and buttons it pressed, and inject the command through the session's injector.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "platform/input_injection.hpp"
#include "protocol/helper_command.hpp"

namespace velto::helper {

// The payload as a command (map or array form); bytes after the first value are ignored.
// Errors: "decode input command: " and the reader's cause.
Result<protocol::InputCommand> decode_command(std::span<const std::uint8_t> payload);

// What the worker pressed and has not released. Lives as long as the worker, across connections.
struct HeldInput {
  std::vector<std::uint16_t> keys;  // in the order first pressed, no repeats
  std::uint64_t buttons = 0;        // 1 left, 2 right, 4 middle, 8 back, 16 forward
};

std::uint64_t button_bit(protocol::PointerButton button);

// Updates `held` for a button or key command; other commands change nothing.
void track_held_input(const protocol::InputCommand& command, HeldInput& held);
// Injects one command; "releaseAll" does nothing here and "secureAttention" is sent and dropped.
void inject_command(const protocol::InputCommand& command, platform::InputInjector& injector);
// Releases the held keys (latest first), then the held buttons (left, right, middle, back,
// forward), and empties `held`.
void release_all(HeldInput& held, platform::InputInjector& injector);
// "releaseAll" releases; any other command is tracked, then injected.
void handle_command(const protocol::InputCommand& command, HeldInput& held, platform::InputInjector& injector);

// The secure attention sequence has no counterpart here: always the missing-library error.
Status send_sas();

}  // namespace velto::helper
