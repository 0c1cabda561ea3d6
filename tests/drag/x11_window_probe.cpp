/*
 * Asks an X server about windows and the pointer over a connection opened and closed within each
 * call. When the display cannot be opened, the result is empty or default.
 */
#include <X11/Xlib.h>

#include "drag/x11_window_probe.hpp"

namespace velto::test {

std::optional<WindowGeometry> top_level_window(const std::string& display, const std::string& name) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<WindowGeometry> found;
  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
    // XQueryTree lists children from the bottom of the stack up, so among windows of the same name
    // the lowest is taken.
    for (unsigned i = 0; i < count && !found; ++i) {
      char* window_name = nullptr;
      if (XFetchName(d, children[i], &window_name) && window_name != nullptr) {
        if (name == window_name) {
          XWindowAttributes attributes{};
          XGetWindowAttributes(d, children[i], &attributes);
          found = WindowGeometry{attributes.x, attributes.y, attributes.width, attributes.height,
                                 attributes.map_state == IsViewable};
        }
        XFree(window_name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}


PointerState pointer_state(const std::string& display) {
  PointerState state;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return state;
  Window r = None, c = None;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  // The position kept is relative to the root window; the window-relative one is discarded.
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &state.x, &state.y, &wx, &wy, &mask);
  state.left_down = (mask & Button1Mask) != 0;
  XCloseDisplay(d);
  return state;
}

}  // namespace velto::test
