// Xlib's default handlers end the process: the error handler on any protocol error (an unbalanced
// XFixesShowCursor, a window that vanished mid-request), the I/O error handler when a connection
// breaks (the X server ended), through exit() and so with the static destructors running under
// live threads. This replaces both, process-wide: protocol errors are logged and handed to the
// listeners registered for that connection; a broken connection opened through `open_display` is
// marked lost, and every later call on it returns at once without reaching the server, so its owner
// can stop using it and open a new one while the program keeps running.
//
// The display itself counts as gone when a connection that cannot be opened again breaks (the
// toolkit's, or any not opened here), or when a connection of ours breaks and a fresh one to the
// same display fails: then the program's display-gone handler runs, which ends the process.
//
// A toolkit that opens its own connection (GTK/GDK) installs its own handlers when it starts.
// Call `install_error_handler` again after the toolkit's start-up: ours are then put back in front,
// and protocol errors on connections that are not ours (the toolkit's) go on to the toolkit's
// handler; their loss never does. Grabs made on the toolkit's connection should use the toolkit's
// error traps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// Calls XInitThreads once and installs both handlers; later calls put them back when someone else
// replaced them, and keep that one for the connections that are not ours.
void install_error_handler();

// Listeners run on the thread that made the failing request, inside Xlib: they must not call
// Xlib on that connection. Returns an id for `remove_error_listener`.
std::uint64_t add_error_listener(_XDisplay* display, XErrorListener listener);
void remove_error_listener(std::uint64_t id);

struct DisplayCloser {
  void operator()(_XDisplay* display) const;
};
// One owner for a connection of ours. A broken one is not closed (Xlib may still hold its lock on
// the thread that met the break): its memory and socket stay with the process.
using DisplayHandle = std::unique_ptr<_XDisplay, DisplayCloser>;

// Opens a connection ("" = $DISPLAY) whose loss is marked rather than ending the process; null
// when the display cannot be opened.
DisplayHandle open_display(const std::string& name);

// True once the connection broke; it stays broken (the owner may open a new one).
bool connection_lost(_XDisplay* display);

// A toolkit's connection (GDK's): its loss goes to the display-gone handler, never to Xlib's or the
// toolkit's exit.
void adopt_toolkit_display(_XDisplay* display);

// What the program does once the display is gone: stop, flush and end the process. It runs on the
// thread that found out (inside Xlib for the toolkit's connection, on a thread of its own for one of
// ours) and is expected not to return. Without one, the loss of the toolkit's connection ends the
// process with 1 (no destructors run), and a connection of ours is only marked lost.
void set_display_gone_handler(std::function<void()> handler);

}  // namespace velto::platform::x11
