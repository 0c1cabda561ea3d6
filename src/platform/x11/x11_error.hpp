// Xlib's default error handler ends the process (an unbalanced XFixesShowCursor, a window that
// vanished mid-request). This replaces it, once per process, with one that logs and hands the
// error to the listeners registered for that connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct _XDisplay;  // Display, without pulling the X headers (and their macros) into callers

namespace velto::platform::x11 {

struct XErrorInfo {
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
  unsigned long resource_id = 0;
  std::string text;  // the server's name for the error, "BadMatch (invalid parameter attributes)"
};

using XErrorListener = std::function<void(const XErrorInfo&)>;

// Calls XInitThreads and installs the handler; later calls do nothing.
void install_error_handler();

// Listeners run on the thread that made the failing request, inside Xlib: they must not call
// Xlib on that connection. Returns an id for `remove_error_listener`.
std::uint64_t add_error_listener(_XDisplay* display, XErrorListener listener);
void remove_error_listener(std::uint64_t id);

}  // namespace velto::platform::x11
