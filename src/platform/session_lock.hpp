// Whether the login session is locked or was asked to lock (logind's LockedHint and its Lock
// signal). Capture leaves exclusive mode on either, so that the screen locker can take the input;
// the input desktop probe reports a locked session. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>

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
};

// The watch for this system: without logind it reports no session lock information.
std::shared_ptr<SessionLockWatch> open_session_lock_watch();

}  // namespace velto::platform
