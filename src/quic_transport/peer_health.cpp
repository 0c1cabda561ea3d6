/*
 * Keeps, per address, a count of sends that failed in a row and the time of the last failure, and
 * mutes an address once the count reaches the threshold. A caller asks is_peer_muted before
 * sending and reports the outcome afterwards. A success erases the entry, so an absent address
 * counts as healthy. One mutex guards the map, and the log calls run after it is released.
 */
#include "quic_transport/peer_health.hpp"

#include <limits>

#include "common/log.hpp"

namespace velto::transport {

PeerHealth::PeerHealth(const platform::Clock& clock, std::chrono::milliseconds mute_window,
                       std::uint32_t mute_after)
    : clock_(clock), mute_window_(mute_window), mute_after_(mute_after) {}

bool PeerHealth::is_peer_muted(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.consecutive_failures < mute_after_) return false;
  // The count outlives the window: with the defaults, a send is let through 3 s after the third
  // failure, and if that one fails too, the peer is muted for another 3 s.
  return clock_.monotonic() - it->second.last_failure < mute_window_;
}

void PeerHealth::record_send_failure(const std::string& address, const std::string& error) {
  std::uint32_t previous = 0;
  {
    std::lock_guard lock(mutex_);
    // Only an address not yet in the map can push another out; the one whose last failure lies
    // furthest back loses its count.
    if (!entries_.contains(address) && entries_.size() >= kMaxEntries) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.last_failure < oldest->second.last_failure) oldest = it;
      }
      entries_.erase(oldest);
    }
    Entry& entry = entries_[address];
    previous = entry.consecutive_failures;
    // The count stops at its maximum, since wrapping to 0 would unmute the peer.
    if (entry.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
      ++entry.consecutive_failures;
    }
    entry.last_failure = clock_.monotonic();
  }
  auto logger = log::get(log::kQuicTransport);
  if (previous == 0) {
    // With a threshold of 3, the first failure and the third warn; the second, the fourth and
    // later ones log at debug level.
    logger->warn("QUIC send to {} failed: {}", address, error);
  } else if (previous + 1 == mute_after_) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(mute_window_).count();
    logger->warn("QUIC sends to {} keep failing; muting attempts to one probe per {}s: {}", address,
                 seconds, error);
  } else {
    logger->debug("QUIC send to {} still failing: {}", address, error);
  }
}

void PeerHealth::record_send_success(const std::string& address) {
  std::uint32_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    removed = it->second.consecutive_failures;
    entries_.erase(it);
  }
  // A streak that ended below the threshold was never muted, so its end is not logged.
  if (removed >= mute_after_) log::get(log::kQuicTransport)->info("QUIC sends to {} recovered", address);
}

std::string PeerHealth::unreachable_message(const std::string& address) const {
  return "QUIC peer " + address + " unreachable (" + std::to_string(mute_after_) +
         "+ consecutive failures)";
}

std::size_t PeerHealth::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool PeerHealth::has_entry(const std::string& address) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(address);
}

}  // namespace velto::transport
