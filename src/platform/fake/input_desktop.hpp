// An input desktop probe whose answer the test sets; counts the queries.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/input_desktop.hpp"
#include "platform/session_lock.hpp"

namespace velto::platform::fake {

class FakeInputDesktop final : public InputDesktop {
 public:
  std::optional<std::string> input_desktop_name() override {
    std::lock_guard lock(mutex_);
    ++queries_;
    return name_;
  }
  // None makes the probe fail. Tells the listeners.
  void set_name(std::optional<std::string> name) {
    {
      std::lock_guard lock(mutex_);
      name_ = std::move(name);
    }
    listeners_.notify();
  }
  std::shared_ptr<void> on_change(std::function<void()> listener) override {
    if (!reports_changes_) return nullptr;
    return listeners_.subscribe(std::move(listener));
  }
  // False: the probe cannot report changes (asked again after this).
  void set_reports_changes(bool reports) { reports_changes_ = reports; }
  int queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_ = std::string(kDefaultInputDesktop);
  int queries_ = 0;
  ChangeListeners listeners_;
  bool reports_changes_ = true;
};

}  // namespace velto::platform::fake
