// The keyboard's autorepeat on X11, from XKB: the repeat delay and interval and the per-key repeat
// bits, read through a connection opened for each read.
#pragma once

#include <memory>
#include <string>

#include "platform/key_repeat.hpp"

namespace velto::platform::x11 {

// `display_name` empty means $DISPLAY.
std::unique_ptr<KeyRepeatSource> make_x11_key_repeat(std::string display_name);

}  // namespace velto::platform::x11
