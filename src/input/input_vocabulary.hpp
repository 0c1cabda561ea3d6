// One input vocabulary from capture to the wire: the capture's button enum and wheel unit (120 per
// notch) mapped to the wire's records, in this one place.
#pragma once

#include <cstdint>

#include "platform/input_capture.hpp"
#include "protocol/input_packets.hpp"

namespace velto::input {

inline constexpr std::int32_t kWheelDelta = 120;

protocol::PointerButton wire_button(platform::MouseButton button);
platform::MouseButton local_button(protocol::PointerButton button);
// The button's bit in a held-buttons mask: left 1, right 2, middle 4, back 8, forward 16.
std::uint64_t button_bit(platform::MouseButton button);
// Whole notches of a wheel delta, truncated toward zero (60 gives 0, -240 gives -2).
std::int32_t wheel_notches(std::int32_t delta);
// The scroll event of one wheel step: delta_y for the vertical wheel, delta_x for the horizontal.
protocol::ScrollEvent wire_scroll(const platform::MouseWheel& wheel);
// Shift, Control, Alt (generic, left and right) and the two Windows keys.
bool is_modifier_key(std::uint16_t vk);

}  // namespace velto::input
