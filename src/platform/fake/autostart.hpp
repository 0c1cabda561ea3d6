// Launch at login for tests: an in-memory entry, the calls in order, and failures on request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace velto::platform::fake {

class FakeAutostart final : public Autostart {
 public:
  Status enable() override {
    calls.push_back("enable");
    if (enable_error) return fail(*enable_error);
    enabled = true;
    return success();
  }
  Status disable() override {
    calls.push_back("disable");
    if (disable_error) return fail(*disable_error);
    enabled = false;
    return success();
  }
  Result<bool> is_enabled() const override {
    calls.push_back("is_enabled");
    if (read_error) return fail(*read_error);
    return enabled;
  }

  bool enabled = false;
  std::optional<std::string> enable_error;
  std::optional<std::string> disable_error;
  std::optional<std::string> read_error;
  mutable std::vector<std::string> calls;
};

}  // namespace velto::platform::fake
