// An input desktop probe whose answer the test sets; counts the queries.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/input_desktop.hpp"

namespace velto::platform::fake {

class FakeInputDesktop final : public InputDesktop {
 public:
  std::optional<std::string> input_desktop_name() override {
    std::lock_guard lock(mutex_);
    ++queries_;
    return name_;
  }
  // None makes the probe fail.
  void set_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  int queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_ = std::string(kDefaultInputDesktop);
  int queries_ = 0;
};

}  // namespace velto::platform::fake
