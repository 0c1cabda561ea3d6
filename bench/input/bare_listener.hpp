// The baseline of the capture benchmarks: a listener with nothing but XI2 raw motion on the root,
// blocking in poll on its own thread, noting the time of every arrival. Brings the X headers the
// benchmarks use (XInput2, XTest).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#undef Status

namespace velto::bench {

using BenchClock = std::chrono::steady_clock;

// Where the arrivals land: a waiting thread spins on `count`.
struct Arrivals {
  std::atomic<int> count{0};
  std::atomic<BenchClock::rep> last{0};
  void arrived() {
    last = BenchClock::now().time_since_epoch().count();
    count.fetch_add(1);
  }
};

class BareListener {
 public:
  BareListener(const std::string& display_name, Arrivals& arrivals) {
    thread_ = std::thread([this, display_name, &arrivals] {
      Display* display = XOpenDisplay(display_name.c_str());
      int major = 2, minor = 2;
      XIQueryVersion(display, &major, &minor);
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      bits[XI_RawMotion >> 3] = static_cast<unsigned char>(1u << (XI_RawMotion & 7));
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
          if (event.type == GenericEvent && XGetEventData(display, &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawMotion) arrivals.arrived();
            XFreeEventData(display, &event.xcookie);
          }
        }
      }
      XCloseDisplay(display);
    });
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareListener() {
    stop_ = true;
    thread_.join();
  }
  BareListener(const BareListener&) = delete;
  BareListener& operator=(const BareListener&) = delete;

 private:
  std::atomic<bool> stop_{false}, ready_{false};
  std::thread thread_;
};

}  // namespace velto::bench
