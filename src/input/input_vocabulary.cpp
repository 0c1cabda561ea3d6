/*
 * Converts captured mouse input to the protocol's records and back, and recognises modifier keys.
 * The functions keep no state; wire_scroll gets its count from wheel_notches.
 */
#include "input/input_vocabulary.hpp"

namespace velto::input {

protocol::PointerButton wire_button(platform::MouseButton button) {
  switch (button) {
    case platform::MouseButton::Left: return protocol::PointerButton::Left;
    case platform::MouseButton::Right: return protocol::PointerButton::Right;
    case platform::MouseButton::Middle: return protocol::PointerButton::Middle;
    case platform::MouseButton::Back: return protocol::PointerButton::Back;
    case platform::MouseButton::Forward: return protocol::PointerButton::Forward;
  }
  // Reached by a value outside the named buttons, such as one cast from a raw number; it counts as
  // Left.
  return protocol::PointerButton::Left;
}

platform::MouseButton local_button(protocol::PointerButton button) {
  switch (button) {
    case protocol::PointerButton::Left: return platform::MouseButton::Left;
    case protocol::PointerButton::Right: return platform::MouseButton::Right;
    case protocol::PointerButton::Middle: return platform::MouseButton::Middle;
    case protocol::PointerButton::Back: return platform::MouseButton::Back;
    case protocol::PointerButton::Forward: return platform::MouseButton::Forward;
  }
  return platform::MouseButton::Left;
}

// The enumerator's number is the shift count, so reordering platform::MouseButton changes the
// masks.
std::uint64_t button_bit(platform::MouseButton button) {
  return std::uint64_t{1} << static_cast<unsigned>(button);
}

std::int32_t wheel_notches(std::int32_t delta) { return delta / kWheelDelta; }

// The remainder is dropped, not carried over: two deltas of 60 give two events of 0 notches, not
// one event of 1.
protocol::ScrollEvent wire_scroll(const platform::MouseWheel& wheel) {
  const std::int32_t notches = wheel_notches(wheel.delta);
  return wheel.horizontal ? protocol::ScrollEvent{notches, 0} : protocol::ScrollEvent{0, notches};
}

bool is_modifier_key(std::uint16_t vk) {
  return (vk >= 0x10 && vk <= 0x12) || (vk >= 0xA0 && vk <= 0xA5) || vk == 0x5B || vk == 0x5C;
}

}  // namespace velto::input
