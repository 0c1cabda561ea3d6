// A connection to one X display for a test: XTest input, pointer and keyboard state, and the key
// presses and button events that reach its root window.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace velto::test {

// A button press or release that reached the root window, and where.
struct ButtonSeen {
  unsigned button;
  bool down;
  int x, y;
  bool operator==(const ButtonSeen&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ButtonSeen& b) {
  return out << "button " << b.button << (b.down ? " down" : " up") << " at " << b.x << "," << b.y;
}

// A connection to one display: XTest input, pointer and keyboard state, and the key presses (and,
// with watch_buttons, the button events) that reach its root window.
class XConnection {
 public:
  explicit XConnection(const std::string& name, bool watch_buttons = false) : display_(XOpenDisplay(name.c_str())) {
    if (display_) {
      XSelectInput(display_, DefaultRootWindow(display_),
                   KeyPressMask | KeyReleaseMask | (watch_buttons ? ButtonPressMask | ButtonReleaseMask : 0));
    }
  }
  ~XConnection() {
    if (display_) XCloseDisplay(display_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool open() const { return display_ != nullptr; }
  ::Display* display() const { return display_; }

  void warp(int x, int y) {
    XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
    XSync(display_, False);
  }
  void nudge(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XSync(display_, False);
  }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void tap(KeySym keysym) {
    key(keysym, true);
    key(keysym, false);
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  bool held(KeySym keysym) {
    char keys[32];
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }
  // The keycodes held down now.
  std::vector<int> held_keys() {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::vector<int> codes;
    for (int code = 0; code < 256; ++code)
      if ((keys[code / 8] >> (code % 8)) & 1) codes.push_back(code);
    return codes;
  }
  unsigned button_mask() {
    Window root, child;
    int x, y, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  // The text of the key presses that arrived, as the display's keymap and modifiers give it.
  std::string typed() {
    read();
    return std::exchange(text_, {});
  }
  std::vector<ButtonSeen> buttons() {
    read();
    return std::exchange(buttons_, {});
  }
  // The keycodes pressed (true) and released that arrived.
  std::vector<std::pair<unsigned, bool>> key_events() {
    read();
    return std::exchange(keys_, {});
  }
  unsigned keycode(KeySym keysym) { return XKeysymToKeycode(display_, keysym); }

 private:
  void read() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress || event.type == ButtonRelease) {
        buttons_.push_back({event.xbutton.button, event.type == ButtonPress, event.xbutton.x_root, event.xbutton.y_root});
      }
      if (event.type == KeyPress || event.type == KeyRelease) keys_.push_back({event.xkey.keycode, event.type == KeyPress});
      if (event.type != KeyPress) continue;
      char buffer[8];
      KeySym keysym;
      const int n = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
      text_.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
    }
  }

  ::Display* display_;
  std::string text_;
  std::vector<ButtonSeen> buttons_;
  std::vector<std::pair<unsigned, bool>> keys_;
};

}  // namespace velto::test
