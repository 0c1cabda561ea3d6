// Whether the login session is locked or was asked to lock (logind's LockedHint and its Lock
// signal). Capture leaves exclusive mode on either, so that the screen locker can take the input;
// the input desktop probe reports a locked session. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/change_listeners.hpp"

namespace velto::platform {

struct SessionLockState {
  bool known = false;               // false: no session lock information on this system
  bool locked = false;              // the session is locked now
  std::uint64_t lock_requests = 0;  // how many times the session was asked to lock so far
  bool operator==(const SessionLockState&) const = default;
};

class SessionLockWatch {
 public:
  virtual ~SessionLockWatch() = default;
  virtual SessionLockState state() const = 0;
  // `listener` is called (on any thread) after the state changed.
  ChangeListeners::Token on_change(std::function<void()> listener) const {
    return listeners_.subscribe(std::move(listener));
  }

 protected:
  void changed() const { listeners_.notify(); }

 private:
  ChangeListeners listeners_;
};

// The watch for this system: without logind it reports no session lock information.
std::shared_ptr<SessionLockWatch> open_session_lock_watch();
// The same on the bus at `address` (a D-Bus address text), for a bus other than the system's;
// none when logind cannot be reached there or does not know this process's session.
std::shared_ptr<SessionLockWatch> open_logind_session_lock_watch(const std::string& address);

}  // namespace velto::platform
