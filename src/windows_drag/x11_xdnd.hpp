// The XDND (version 5) vocabulary that the drag source and the drop catcher share. Includes the X
// headers: for the X11 sources only.
#pragma once

#include <X11/Xlib.h>
#undef Status

#include <array>

namespace velto::windows_drag {

inline constexpr long kXdndVersion = 5;

struct XdndAtoms {
  Atom aware, selection, enter, position, status, leave, drop, finished, type_list, action_copy, uri_list, targets;
  explicit XdndAtoms(Display* d);
};

// A 32-bit client message of the type to the window, flushed.
void send_xdnd_message(Display* d, Window to, Atom type, std::array<long, 5> values);

}  // namespace velto::windows_drag
