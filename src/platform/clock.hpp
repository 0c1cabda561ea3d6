// The clock: wall time in ms since 1970-01-01 UTC, and a monotonic clock for intervals.
#pragma once

#include <chrono>
#include <cstdint>

namespace velto::platform {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC; negative before 1970.
  virtual std::int64_t now_ms() const = 0;
  virtual Monotonic monotonic() const = 0;
};

// The system's clocks.
Clock& system_clock();

}  // namespace velto::platform
