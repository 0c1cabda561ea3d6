// Discovery's tunables. The defaults are the product's values; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_limiter.hpp"

namespace velto::discovery {

struct PeerTableSettings {
  std::uint64_t ttl_ms = 90'000;  // an entry older than this is stale; exactly this old is fresh
  std::size_t capacity = 128;
  // A peer's word that it takes no input, asks to be paired, stopped sharing or speaks another
  // protocol version than 1 counts only once no record of it has said otherwise for this long (two
  // announce intervals).
  std::uint64_t flag_hold_ms = 6'000;
  // The table's lines, which any host can provoke with announcements, by the peer's address.
  std::shared_ptr<LogLimiter> lines = std::make_shared<LogLimiter>();
};

// The handshakes that prove pair requests (discovery/pair_request_proofs.hpp).
struct PairProofSettings {
  std::chrono::milliseconds give_up{1'000};
  std::size_t max_in_flight = 32;
  // The places of the queue of requests that wait for a handshake, for this machine's /24 networks
  // and as many for other addresses, and how long one waits at most.
  std::size_t max_waiting = 64;
  std::chrono::milliseconds max_wait{2'000};
  // The announcements remembered (by address, key and port) of addresses outside this machine's /24
  // networks, which have one each: one counts while heard again within announcement_memory.
  std::size_t max_announcers = 64;
  std::chrono::milliseconds announcement_memory{10'000};
  // Handshakes started per second, and at once after a quiet while, towards this machine's own /24
  // networks and towards any other address.
  double local_per_second = 16;
  double other_per_second = 8;
};

struct DiscoverySettings {
  PeerTableSettings peers;
  int announce_interval_ms = 3'000;
  int read_timeout_ms = 500;
  int directed_probe_receive_timeout_ms = 120;
  int directed_probe_listen_ms = 700;
  std::uint64_t upgrade_hold_ms = 120'000;
  // One prewarm attempt per saved device or controller in this time (the connect time-out's span).
  int prewarm_interval_ms = 2'500;
  // Distinct peer ids one source address may record per announce interval.
  std::size_t max_peers_per_source = 4;
  PairProofSettings pair_proofs;
  // Replaces the broadcast targets (tests on loopback give loopback targets here).
  std::optional<std::vector<std::string>> broadcast_targets;
};

}  // namespace velto::discovery
