/*
 * Derives the time at which held input is due for release from the last datagram heard and from
 * what its controller declared on that same connection.
 */
#include "runtime/controller_silence.hpp"

namespace velto::runtime {

void ControllerSilence::declare(const std::string& controller, std::uint64_t connection, bool refreshes) {
  declarations_[controller] = Declaration{connection, refreshes};
}

void ControllerSilence::heard(const std::string& controller, std::uint64_t connection, Monotonic now) {
  last_controller_ = controller;
  last_connection_ = connection;
  last_heard_ = now;
}

bool ControllerSilence::refreshing(const std::string& controller, std::uint64_t connection) const {
  auto found = declarations_.find(controller);
  // The connection must match too, so after a reconnect the old declaration no longer counts.
  return found != declarations_.end() && found->second.connection == connection && found->second.refreshes;
}

std::optional<ControllerSilence::Monotonic> ControllerSilence::release_due() const {
  if (!last_heard_ || !refreshing(last_controller_, last_connection_)) return std::nullopt;
  return *last_heard_ + limit_;
}

}  // namespace velto::runtime
