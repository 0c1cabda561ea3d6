/*
 * Records, per address, which connections are open and which have ended, and works out from a copy
 * of that record which paired controllers are online. heard() and lost() feed the record under the
 * mutex. online_controllers() takes no lock: it works on a snapshot, so its answer is as of the
 * moment that was taken.
 */
#include "runtime/controller_links.hpp"

#include <algorithm>

#include "discovery/merge.hpp"

namespace velto::runtime {

// The caller holds mutex_. An address already in links_ pushes nothing out; a 65th one does.
void ControllerLinks::make_room(const std::string& ip) {
  if (links_.contains(ip) || links_.size() < kMaxAddresses) return;
  const auto oldest = std::min_element(links_.begin(), links_.end(), [](const auto& a, const auto& b) {
    return a.second.changed_ms < b.second.changed_ms;
  });
  // Erased first, since `oldest` and its key are gone once links_ drops the entry.
  ended_.erase(oldest->first);
  links_.erase(oldest);
}

void ControllerLinks::heard(const std::string& ip, std::uint64_t connection, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (const auto ended = ended_.find(ip); ended != ended_.end() && ended->second.contains(connection)) return;
  auto found = links_.find(ip);
  if (found != links_.end() && found->second.open.contains(connection)) {
    // changed_ms stays as it was: eviction goes by the last opening or end, not by the last input.
    found->second.last_heard_ms = now_ms;
    return;
  }
  make_room(ip);
  auto& link = links_[ip];
  link.open.insert(connection);
  if (link.open.size() > kMaxConnections) link.open.erase(link.open.begin());
  link.last_heard_ms = now_ms;
  link.changed_ms = now_ms;
}

bool ControllerLinks::lost(const std::string& ip, std::uint64_t connection, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  make_room(ip);
  auto& link = links_[ip];
  // False when no accepted input had opened it here. The end is recorded all the same, so input
  // handled late cannot open it.
  const bool was_open = link.open.erase(connection) > 0;
  link.last_end_ms = now_ms;
  link.changed_ms = now_ms;
  auto& ended = ended_[ip];
  ended.insert(connection);
  if (ended.size() > kMaxConnections) ended.erase(ended.begin());
  return was_open;
}

void ControllerLinks::clear() {
  std::lock_guard lock(mutex_);
  links_.clear();
  ended_.clear();
}

std::map<std::string, ControllerLinks::Link> ControllerLinks::snapshot() const {
  std::lock_guard lock(mutex_);
  return links_;
}

std::uint64_t announcement_lapse_ms(int announce_interval_ms) {
  // An interval of 3000 ms gives 9000 + 1000 = 10000 ms; zero or less counts as 1 ms, giving 3.
  const auto interval = static_cast<std::uint64_t>(std::max(announce_interval_ms, 1));
  return 3 * interval + interval / 3;
}

std::vector<std::string> online_controllers(const std::vector<layout::PairedController>& controllers,
                                            const std::vector<protocol::LanPeer>& fresh_peers,
                                            const std::map<std::string, ControllerLinks::Link>& links,
                                            std::uint64_t now_ms, int announce_interval_ms) {
  const auto lapse = announcement_lapse_ms(announce_interval_ms);
  const auto link_of = [&](const std::string& ip) -> const ControllerLinks::Link* {
    const auto found = links.find(ip);
    return found == links.end() ? nullptr : &found->second;
  };
  const auto carries_input = [&](const ControllerLinks::Link* link) {
    // Adding the lapse instead of subtracting times keeps the unsigned values from wrapping when
    // last_heard_ms is ahead of now_ms.
    return link != nullptr && !link->open.empty() && now_ms < link->last_heard_ms + lapse;
  };
  std::vector<std::string> online;
  for (const auto& controller : controllers) {
    bool up = false;
    if (carries_input(link_of(controller.ip))) up = true;
    for (const auto& peer : fresh_peers) {
      if (up) break;
      // Matching by key finds a controller that now announces from an address other than its saved
      // one.
      if (!discovery::holds_controller_key(controller, peer)) continue;
      const auto* link = link_of(peer.ip);
      if (carries_input(link)) {
        up = true;
        break;
      }
      const auto* saved = link_of(controller.ip);
      // The later end at either address counts; 0 means neither had one.
      const std::uint64_t ended = std::max(link ? link->last_end_ms : 0, saved ? saved->last_end_ms : 0);
      const std::uint64_t age = now_ms > peer.last_seen_ms ? now_ms - peer.last_seen_ms : 0;
      // With a lapse of 10000, an announcement at 5000 and an end at 6000, the controller is
      // offline at 7000 although the announcement is only 2000 ms old; one heard at 6500 would
      // make it online.
      up = age < lapse && peer.last_seen_ms > ended;
    }
    if (up) online.push_back(controller.id);
  }
  return online;
}

}  // namespace velto::runtime
