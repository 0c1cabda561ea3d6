// PeerHealth: remembers peers whose sends keep failing and mutes them for a few seconds, so that an
// unreachable machine does not cost a connection attempt on every input event.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.hpp"

namespace velto::transport {

class PeerHealth {
 public:
  struct Entry {
    std::uint32_t consecutive_failures = 0;
    platform::Clock::Monotonic last_failure{};
  };

  static constexpr std::size_t kMaxEntries = 64;

  explicit PeerHealth(const platform::Clock& clock,
                      std::chrono::milliseconds mute_window = std::chrono::seconds(3),
                      std::uint32_t mute_after = 3);

  // Keyed by the address text exactly as the caller gave it.
  bool is_peer_muted(const std::string& address) const;
  void record_send_failure(const std::string& address, const std::string& error);
  void record_send_success(const std::string& address);

  // "QUIC peer {} unreachable ({}+ consecutive failures)".
  std::string unreachable_message(const std::string& address) const;
  std::size_t size() const;
  bool has_entry(const std::string& address) const;

 private:
  const platform::Clock& clock_;
  std::chrono::milliseconds mute_window_;
  std::uint32_t mute_after_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace velto::transport
