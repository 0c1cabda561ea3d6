/*
 * Turns payloads into injected input and keeps a record of what is still pressed. A decoded
 * command goes to `handle_command`, which either releases everything or updates the caller's
 * `HeldInput` and then injects. That record is the sole state, and `release_all` relies on it, so
 * presses must pass through `handle_command` rather than straight to `inject_command`.
 */
#include "command.hpp"

#include <algorithm>

#include "windows_input/injection_routines.hpp"

namespace velto::helper {
namespace {

using namespace protocol;

constexpr PointerButton kReleaseOrder[] = {PointerButton::Left, PointerButton::Right, PointerButton::Middle,
                                           PointerButton::Back, PointerButton::Forward};

platform::InjectedButton injected(PointerButton button) {
  return static_cast<platform::InjectedButton>(static_cast<std::uint8_t>(button));
}

// A refused injection is only reported as a warning; the caller does not learn of it.
void press_button(platform::InputInjector& injector, PointerButton button, bool down) {
  platform::InjectResult result = injector.button(injected(button), down);
  if (!result) windows_input::warn_injection_refused("mouse button", result.error);
}

}  // namespace

Result<InputCommand> decode_command(std::span<const std::uint8_t> payload) {
  Result<InputCommand> command = deserialize_input_command(payload);
  if (!command) return fail("decode input command: " + command.error());
  return command;
}

// The button's enum value is the bit's position: value 1, the right button, gives 2.
std::uint64_t button_bit(PointerButton button) { return std::uint64_t{1} << static_cast<unsigned>(button); }

void track_held_input(const InputCommand& command, HeldInput& held) {
  if (const auto* button = std::get_if<MouseButtonCommand>(&command)) {
    if (button->down) {
      held.buttons |= button_bit(button->button);
    } else {
      held.buttons &= ~button_bit(button->button);
    }
  } else if (const auto* key = std::get_if<KeyCommand>(&command)) {
    if (key->down) {
      // A repeated press keeps the key's first place: A, B, A leaves A, B, which is released as B,
      // A.
      if (std::find(held.keys.begin(), held.keys.end(), key->key_code) == held.keys.end()) {
        held.keys.push_back(key->key_code);
      }
    } else {
      std::erase(held.keys, key->key_code);
    }
  }
}

void inject_command(const InputCommand& command, platform::InputInjector& injector) {
  if (const auto* move = std::get_if<MouseMoveCommand>(&command)) {
    windows_input::move_cursor_absolute(injector, move->x, move->y);
  } else if (const auto* button = std::get_if<MouseButtonCommand>(&command)) {
    // Position 0, 0 counts as none given, and the button acts where the cursor is. One nonzero
    // coordinate is enough to move it.
    if (button->x != 0 || button->y != 0) windows_input::move_cursor_absolute(injector, button->x, button->y);
    press_button(injector, button->button, button->down);
  } else if (const auto* scroll = std::get_if<ScrollCommand>(&command)) {
    if (scroll->delta_y != 0) (void)injector.wheel_vertical(scroll->delta_y);
    if (scroll->delta_x != 0) (void)injector.wheel_horizontal(scroll->delta_x);
  } else if (const auto* key = std::get_if<KeyCommand>(&command)) {
    windows_input::inject_key(injector, key->key_code, key->down);
  } else if (std::holds_alternative<SecureAttentionCommand>(command)) {
    (void)send_sas();
  }
}

void release_all(HeldInput& held, platform::InputInjector& injector) {
  // The list is moved out first, so `held` has no keys left while the releases are injected.
  std::vector<std::uint16_t> keys = std::exchange(held.keys, {});
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) windows_input::inject_key(injector, *key, false);
  for (PointerButton button : kReleaseOrder) {
    // Buttons not recorded as down get no release event.
    if ((held.buttons & button_bit(button)) != 0) press_button(injector, button, false);
  }
  held.buttons = 0;
}

void handle_command(const InputCommand& command, HeldInput& held, platform::InputInjector& injector) {
  if (std::holds_alternative<ReleaseAllCommand>(command)) {
    release_all(held, injector);
    return;
  }
  // Recorded before injecting and kept even if the injection is refused, so a later release covers
  // the key or button too.
  track_held_input(command, held);
  inject_command(command, injector);
}

Status send_sas() { return fail("SAS.dll is not available on this Windows installation"); }

}  // namespace velto::helper
