// An opener for tests: records each target and fails on request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/external_open.hpp"

namespace velto::platform::fake {

class FakeOpener final : public ExternalOpener {
 public:
  Status open(std::string_view target) override {
    opened.emplace_back(target);
    if (error) return fail(*error);
    return success();
  }

  std::optional<std::string> error;
  std::vector<std::string> opened;
};

}  // namespace velto::platform::fake
