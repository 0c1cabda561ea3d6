// A session lock the test locks and asks to lock by hand.
#pragma once

#include <mutex>

#include "platform/session_lock.hpp"

namespace velto::platform::fake {

class FakeSessionLock final : public SessionLockWatch {
 public:
  SessionLockState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set_locked(bool locked) {
    {
      std::lock_guard lock(mutex_);
      state_.known = true;
      state_.locked = locked;
    }
    changed();
  }
  void request_lock() {
    {
      std::lock_guard lock(mutex_);
      state_.known = true;
      ++state_.lock_requests;
    }
    changed();
  }

 private:
  mutable std::mutex mutex_;
  SessionLockState state_;
};

}  // namespace velto::platform::fake
