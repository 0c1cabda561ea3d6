// A clock the test sets and advances by hand.
#pragma once

#include <atomic>

#include "platform/clock.hpp"

namespace velto::platform::fake {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1'700'000'000'000) : wall_ms_(start_ms) {}
  std::int64_t now_ms() const override { return wall_ms_.load(); }
  Monotonic monotonic() const override { return Monotonic(std::chrono::milliseconds(mono_ms_.load())); }
  // Moves both clocks forward.
  void advance_ms(std::int64_t ms) {
    wall_ms_ += ms;
    mono_ms_ += ms;
  }
  void set_wall_ms(std::int64_t ms) { wall_ms_ = ms; }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::int64_t> mono_ms_{1'000'000};
};

}  // namespace velto::platform::fake
