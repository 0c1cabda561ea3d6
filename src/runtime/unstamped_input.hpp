// Input that comes without the controller's stamp (its cluster id and secret) on a connection that
// has not carried the stamp yet, from a paired controller's address. A controller of another make
// stamps its identity only every few seconds, and opens a new connection after every refusal: its
// first events on the new connection wait here, at most `wait` and `per_connection` events, until
// that same connection carries a valid stamp, and then go in order. Nothing waiting is ever injected
// unless its own connection proves itself, so a host that took the controller's address over gets
// nothing through; each connection's bound is its own, so other connections from the address cannot
// push the controller's events out (the transport's caps on connections, per address and in all,
// bound what waits in all).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "protocol/input_packets.hpp"

namespace velto::runtime {

struct UnstampedInputSettings {
  std::chrono::milliseconds wait{2500};
  std::size_t per_connection = 256;
};

class UnstampedInput {
 public:
  using Monotonic = platform::Clock::Monotonic;
  using Settings = UnstampedInputSettings;

  explicit UnstampedInput(Settings settings = {}) : settings_(settings) {}

  // Keeps a packet that came on `connection` from `ip`. Past the connection's bound, its own oldest
  // move gives way, else its own oldest event.
  void hold(const std::string& ip, std::uint64_t connection, protocol::InputPacket packet, Monotonic now);
  // The connection carried a valid stamp: what waited on it, oldest first. What waited longer than
  // `wait` is gone.
  std::vector<protocol::InputPacket> take(const std::string& ip, std::uint64_t connection, Monotonic now);
  // The connection ended: what waited on it is dropped.
  void drop(const std::string& ip, std::uint64_t connection);
  // When the wait ends for the newest event waiting from `ip` on a connection other than `except`;
  // none when nothing waits there.
  std::optional<Monotonic> waiting_until(const std::string& ip, std::uint64_t except, Monotonic now);
  // How many events wait from `ip` (on `connection`, or on any).
  std::size_t waiting(const std::string& ip, Monotonic now, std::optional<std::uint64_t> connection = std::nullopt);

 private:
  struct Entry {
    Monotonic at;
    protocol::InputPacket packet;
  };
  using Connections = std::map<std::uint64_t, std::deque<Entry>>;
  void expire(const std::string& ip, Monotonic now);
  static void give_way(std::deque<Entry>& entries);

  Settings settings_;
  std::map<std::string, Connections> by_address_;
};

}  // namespace velto::runtime
