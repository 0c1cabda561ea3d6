// When a controller's held input is to be let go because the controller went quiet. Whether a
// controller keeps what it holds alive is its platform's trait, told by the receiver from the
// controller's announced platform, never guessed from what it sends: a Velto server on Linux sends
// keep-alives at least every 100 ms while it holds anything, so what it holds is released after
// `limit` without a datagram from it. Any other controller keeps its keys and buttons down until
// it releases them or its connection ends. Not locked: the receiver guards it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace velto::runtime {

class ControllerSilence {
 public:
  using Monotonic = platform::Clock::Monotonic;

  explicit ControllerSilence(std::chrono::milliseconds limit) : limit_(limit) {}

  // What an identified datagram from `controller` (its source address) told of it.
  void declare(const std::string& controller, bool refreshes);
  // Every accepted datagram from it.
  void heard(const std::string& controller, Monotonic now);
  // When what is held must be released: the last datagram of a refreshing controller plus the
  // limit; none for any other controller.
  std::optional<Monotonic> release_due() const;
  bool refreshing(const std::string& controller) const;
  const std::string& last_controller() const { return last_controller_; }

 private:
  std::chrono::milliseconds limit_;
  // By source address, only the latest declaration of each: bounded by the authorised controllers.
  std::map<std::string, bool> refreshes_;
  std::string last_controller_;
  std::optional<Monotonic> last_heard_;
};

}  // namespace velto::runtime
