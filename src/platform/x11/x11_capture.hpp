// Input capture on X11: XInput2 raw events on the root window, the pointer from XQueryPointer,
// exclusive mode as an XI2 device grab with the cursor hidden (XFixes) and parked (XWarpPointer).
#pragma once

#include <memory>
#include <string>

#include "platform/input_capture.hpp"

namespace velto::platform::x11 {

// `display_name` empty means $DISPLAY. The connection is opened by `run`, on the capture thread.
std::unique_ptr<InputCapture> make_x11_input_capture(std::string display_name, CaptureSettings settings = {});

}  // namespace velto::platform::x11
