// Monitors a test sets by hand, or a query that fails.
#pragma once

#include "platform/monitors.hpp"

namespace velto::platform::fake {

// The failing switch overrides both queries but leaves the stored monitors in place, so turning it
// off brings back the earlier answers.
class FakeMonitors final : public MonitorSource {
 public:
  FakeMonitors() = default;
  // The primary is not checked against the list, so a test can pass one the list lacks.
  FakeMonitors(std::vector<Monitor> monitors, std::optional<Monitor> primary)
      : monitors_(std::move(monitors)), primary_(std::move(primary)) {}
  Result<std::vector<Monitor>> monitors() override {
    if (failing_) return fail("no display");
    return monitors_;
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    if (failing_) return fail("no display");
    return primary_;
  }
  void set_failing(bool failing) { failing_ = failing; }

 private:
  std::vector<Monitor> monitors_;
  std::optional<Monitor> primary_;
  bool failing_ = false;
};

}  // namespace velto::platform::fake
