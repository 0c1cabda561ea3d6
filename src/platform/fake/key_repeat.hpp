// A key-repeat source whose answer the test sets.
#pragma once

#include <mutex>

#include "platform/key_repeat.hpp"

namespace velto::platform::fake {

class FakeKeyRepeat final : public KeyRepeatSource {
 public:
  std::optional<KeyRepeatInfo> read() override {
    std::lock_guard lock(mutex_);
    return info_;
  }
  void set(std::optional<KeyRepeatInfo> info) {
    std::lock_guard lock(mutex_);
    info_ = std::move(info);
  }

 private:
  std::mutex mutex_;
  std::optional<KeyRepeatInfo> info_;
};

}  // namespace velto::platform::fake
