// When a controller's held input is to be let go because the controller went quiet. A controller
// that refreshes what it holds re-sends the down of a held key that is not its last pressed one
// (keyboards repeat only the last key pressed, so no plain repeat does that); once it has done so,
// what it holds is released after `limit` with no datagram from it. A controller never seen
// refreshing keeps its keys and buttons down until it releases them or its connection ends.
// Not locked: the receiver guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.hpp"

namespace velto::runtime {

class ControllerSilence {
 public:
  using Monotonic = platform::Clock::Monotonic;

  explicit ControllerSilence(std::chrono::milliseconds limit) : limit_(limit) {}

  // Every accepted datagram from `controller` (its source address).
  void heard(const std::string& controller, Monotonic now);
  // A key event from it, before injection; `already_held`: the key was down before it.
  void key(const std::string& controller, std::uint16_t key, bool down, bool already_held);
  // When what is held must be released: the last datagram of a refreshing controller plus the
  // limit; none for any other controller.
  std::optional<Monotonic> release_due() const;
  bool refreshing(const std::string& controller) const { return refreshing_.count(controller) != 0; }
  const std::string& last_controller() const { return last_controller_; }

 private:
  std::chrono::milliseconds limit_;
  std::set<std::string> refreshing_;
  std::string last_controller_;
  std::optional<Monotonic> last_heard_;
  std::optional<std::uint16_t> last_pressed_;
};

}  // namespace velto::runtime
