#include "runtime/controller_silence.hpp"

namespace velto::runtime {

void ControllerSilence::declare(const std::string& controller, bool refreshes) { refreshes_[controller] = refreshes; }

void ControllerSilence::heard(const std::string& controller, Monotonic now) {
  last_controller_ = controller;
  last_heard_ = now;
}

bool ControllerSilence::refreshing(const std::string& controller) const {
  auto found = refreshes_.find(controller);
  return found != refreshes_.end() && found->second;
}

std::optional<ControllerSilence::Monotonic> ControllerSilence::release_due() const {
  if (!last_heard_ || !refreshing(last_controller_)) return std::nullopt;
  return *last_heard_ + limit_;
}

}  // namespace velto::runtime
