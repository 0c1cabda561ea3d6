// A relauncher for tests: records each request, then either runs the approved action in this
// process (standing in for the elevated copy) or answers as a declined prompt.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/elevation.hpp"

namespace velto::platform::fake {

class FakeRelauncher final : public Relauncher {
 public:
  Status relaunch_elevated(const std::vector<std::string>& args) override {
    requests.push_back(args);
    if (!approve) return fail("administrator restart was cancelled or blocked by Windows");
    if (on_approved) on_approved(args);
    return success();
  }

  bool approve = false;
  std::function<void(const std::vector<std::string>&)> on_approved;
  std::vector<std::vector<std::string>> requests;
};

}  // namespace velto::platform::fake
