// Cursor control on X11 through a connection of its own: XQueryPointer, XWarpPointer and XFixes
// cursor hiding behind the display counter.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/cursor.hpp"

namespace velto::platform::x11 {

// `display_name` empty means $DISPLAY. Fails when the display cannot be opened or lacks XFIXES 4.0.
Result<std::unique_ptr<Cursor>> open_x11_cursor(const std::string& display_name);

}  // namespace velto::platform::x11
