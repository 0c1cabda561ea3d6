// The input desktop on X11: there is no secure desktop, so the answer is "default" unless the
// session is locked ("locked") or the MIT-SCREEN-SAVER extension reports the screen saver on
// ("screen-saver").
#pragma once

#include <memory>
#include <string>

#include "platform/input_desktop.hpp"
#include "platform/session_lock.hpp"

namespace velto::platform::x11 {

inline constexpr const char* kScreenSaverDesktop = "screen-saver";
inline constexpr const char* kLockedDesktop = "locked";

// `display_name` empty means $DISPLAY. The connection is opened on first use and again after a
// failed attempt or a lost connection; while it cannot be opened the name is unknown.
std::unique_ptr<InputDesktop> make_x11_input_desktop(std::string display_name,
                                                    std::shared_ptr<const SessionLockWatch> session_lock = {});

}  // namespace velto::platform::x11
