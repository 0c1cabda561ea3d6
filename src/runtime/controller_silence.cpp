#include "runtime/controller_silence.hpp"

namespace velto::runtime {

void ControllerSilence::heard(const std::string& controller, Monotonic now) {
  if (controller != last_controller_) last_pressed_.reset();
  last_controller_ = controller;
  last_heard_ = now;
}

void ControllerSilence::key(const std::string& controller, std::uint16_t key, bool down, bool already_held) {
  if (!down) return;
  if (already_held && last_pressed_ && *last_pressed_ != key) refreshing_.insert(controller);
  if (!already_held) last_pressed_ = key;
}

std::optional<ControllerSilence::Monotonic> ControllerSilence::release_due() const {
  if (!last_heard_ || !refreshing(last_controller_)) return std::nullopt;
  return *last_heard_ + limit_;
}

}  // namespace velto::runtime
