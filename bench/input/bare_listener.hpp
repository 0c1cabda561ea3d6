// The baseline of the capture benchmarks: a listener with nothing but XI2 raw motion on the root,
// blocking in poll on its own thread, noting the time of every arrival. Brings the X headers the
// benchmarks use (XInput2, XTest).
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "../root_listener.hpp"

#include <X11/extensions/XTest.h>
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

// The baseline listener: nothing but raw motion.
class BareListener {
 public:
  BareListener(const std::string& display_name, Arrivals& arrivals)
      : listener_(display_name, {XI_RawMotion}, [&arrivals](const XGenericEventCookie&) { arrivals.arrived(); }) {}

 private:
  RootListener listener_;
};

}  // namespace velto::bench
