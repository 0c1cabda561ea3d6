// Injection through the kernel's uinput device: a virtual keyboard and pointer that every
// session sees, the greeter and the lock screen included. Absolute positions are scaled over the
// virtual desktop of the given X display, read once when the device is made.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/input_injection.hpp"

namespace velto::helper {

inline constexpr const char* kUinputDevice = "/dev/uinput";

bool uinput_available();
Result<std::unique_ptr<platform::InputInjector>> open_uinput_injector(const std::string& display_name);

}  // namespace velto::helper
