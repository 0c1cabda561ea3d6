/*
 * Gives one shared clock with two readings: wall time in milliseconds since the Unix epoch, which
 * can jump, and steady time for measuring intervals.
 */
#include "platform/clock.hpp"

namespace velto::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  Monotonic monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace velto::platform
