#include "platform/session_lock.hpp"

namespace velto::platform {
namespace {

// Stands in where no session manager reports locks.
class NoSessionLockInformation final : public SessionLockWatch {
 public:
  SessionLockState state() const override { return {}; }
};

}  // namespace

std::shared_ptr<SessionLockWatch> open_session_lock_watch() { return std::make_shared<NoSessionLockInformation>(); }

}  // namespace velto::platform
