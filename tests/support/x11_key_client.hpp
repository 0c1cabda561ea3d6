// Another client of a test's X server: presses keys through XTest, or holds a key grab of its own.
// Include it after gtest: Xlib's None and Status macros clash with gtest.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <iterator>
#include <string>

namespace velto::test {

class XKeyClient {
 public:
  explicit XKeyClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~XKeyClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XKeyClient(const XKeyClient&) = delete;
  XKeyClient& operator=(const XKeyClient&) = delete;

  bool ready() const { return display_ != nullptr; }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void tap(std::initializer_list<KeySym> chord) {
    for (KeySym k : chord) key(k, true);
    for (auto k = std::rbegin(chord); k != std::rend(chord); ++k) key(*k, false);
  }
  // Whether the server granted the grab (false: another client holds it).
  bool grab(KeySym keysym, unsigned modifiers) {
    refused_ = false;
    auto* previous = XSetErrorHandler(&XKeyClient::on_error);
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !refused_;
  }

 private:
  static int on_error(Display*, XErrorEvent*) {
    refused_ = true;
    return 0;
  }
  static inline bool refused_ = false;
  Display* display_;
};

}  // namespace velto::test
