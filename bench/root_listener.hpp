// A listener on one display's root for the benchmarks: the XI2 events of the given types, each
// handed to a callback on the listener's own thread, which blocks in poll between them. Brings
// Xlib's macros along: the includer undefines them after its own X headers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

namespace velto::bench {

class RootListener {
 public:
  using OnEvent = std::function<void(const XGenericEventCookie&)>;

  RootListener(const std::string& display_name, std::initializer_list<int> types, OnEvent on_event) {
    std::vector<int> wanted(types);
    thread_ = std::thread([this, display_name, wanted, on_event = std::move(on_event)] {
      Display* display = XOpenDisplay(display_name.c_str());
      int major = 2, minor = 2;
      XIQueryVersion(display, &major, &minor);
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      for (int type : wanted) XISetMask(bits, type);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(display, XDefaultRootWindow(display), &mask, 1);
      XSync(display, False);
      ready_ = true;
      while (!stop_.load()) {
        if (XPending(display) == 0) {
          pollfd pfd{XConnectionNumber(display), POLLIN, 0};
          poll(&pfd, 1, 20);
        }
        while (XPending(display) > 0) {
          XEvent event;
          XNextEvent(display, &event);
          if (event.type != GenericEvent || !XGetEventData(display, &event.xcookie)) continue;
          on_event(event.xcookie);
          XFreeEventData(display, &event.xcookie);
        }
      }
      XCloseDisplay(display);
    });
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RootListener() {
    stop_ = true;
    thread_.join();
  }
  RootListener(const RootListener&) = delete;
  RootListener& operator=(const RootListener&) = delete;

 private:
  std::atomic<bool> stop_{false}, ready_{false};
  std::thread thread_;
};

}  // namespace velto::bench
