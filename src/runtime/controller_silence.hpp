// When a controller's held input is to be let go because the controller went quiet. Whether a
// controller keeps what it holds alive is what it declares in its identified packets, taken only
// from a packet whose identity this machine accepted and only for the connection that carried it,
// never guessed from what it sends or from what any host announces: a Velto server on Linux sends
// keep-alives at least every 100 ms while it holds anything, so what it holds is released after
// `limit` without a datagram from it. Any other controller keeps its keys and buttons down until
// it releases them or its connection ends. Not locked: the receiver guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace velto::runtime {

class ControllerSilence {
 public:
  using Monotonic = platform::Clock::Monotonic;

  explicit ControllerSilence(std::chrono::milliseconds limit) : limit_(limit) {}

  // What an accepted identified datagram from `controller` (its source address) on `connection`
  // declared of it; a declaration of another connection from the address is replaced.
  void declare(const std::string& controller, std::uint64_t connection, bool refreshes);
  // Every accepted datagram from it.
  void heard(const std::string& controller, std::uint64_t connection, Monotonic now);
  // When what is held must be released: the last datagram of a refreshing controller plus the
  // limit; none for any other controller.
  std::optional<Monotonic> release_due() const;
  bool refreshing(const std::string& controller, std::uint64_t connection) const;
  const std::string& last_controller() const { return last_controller_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  struct Declaration {
    std::uint64_t connection = 0;
    bool refreshes = false;
  };
  std::chrono::milliseconds limit_;
  // By source address, only the latest declaration of each: bounded by the authorised controllers.
  std::map<std::string, Declaration> declarations_;
  std::string last_controller_;
  std::uint64_t last_connection_ = 0;
  std::optional<Monotonic> last_heard_;
};

}  // namespace velto::runtime
