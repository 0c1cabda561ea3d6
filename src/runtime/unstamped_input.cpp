/*
 * Keeps early input packets in queues grouped by address and then by connection, until they are
 * taken, dropped or too old. Holding, taking and the two queries first expire the address they are
 * asked about, so they work on entries still within the wait. Empty queues and addresses are
 * removed again as entries leave.
 */
#include "runtime/unstamped_input.hpp"

#include <algorithm>
#include <variant>

namespace velto::runtime {

void UnstampedInput::hold(const std::string& ip, std::uint64_t connection, protocol::InputPacket packet,
                          Monotonic now) {
  // Must come before the reference below is taken, because expiring can erase this address's whole
  // map entry.
  expire(ip, now);
  auto& entries = by_address_[ip][connection];
  entries.push_back({now, std::move(packet)});
  while (entries.size() > settings_.per_connection) give_way(entries);
}

// For key, move, move, key the first move goes and the other three keep their order. Without a
// move the front entry goes. The queue must not be empty.
void UnstampedInput::give_way(std::deque<Entry>& entries) {
  auto victim = std::find_if(entries.begin(), entries.end(), [](const Entry& entry) {
    return std::holds_alternative<protocol::MouseMoveEvent>(entry.packet.event);
  });
  entries.erase(victim == entries.end() ? entries.begin() : victim);
}

std::vector<protocol::InputPacket> UnstampedInput::take(const std::string& ip, std::uint64_t connection,
                                                        Monotonic now) {
  expire(ip, now);
  std::vector<protocol::InputPacket> taken;
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return taken;
  if (auto queue = found->second.find(connection); queue != found->second.end()) {
    for (Entry& entry : queue->second) taken.push_back(std::move(entry.packet));
    found->second.erase(queue);
  }
  if (found->second.empty()) by_address_.erase(found);
  return taken;
}

// Needs no time: the queue goes whole, whatever its age.
void UnstampedInput::drop(const std::string& ip, std::uint64_t connection) {
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return;
  found->second.erase(connection);
  if (found->second.empty()) by_address_.erase(found);
}

std::optional<UnstampedInput::Monotonic> UnstampedInput::waiting_until(const std::string& ip, std::uint64_t except,
                                                                        Monotonic now) {
  expire(ip, now);
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return std::nullopt;
  std::optional<Monotonic> until;
  for (const auto& [connection, entries] : found->second) {
    if (connection == except || entries.empty()) continue;
    // The back entry is the newest, so it ends last in its queue. With a wait of 2500 ms, an entry
    // held at 10.0 s gives 12.5 s.
    const Monotonic end = entries.back().at + settings_.wait;
    if (!until || *until < end) until = end;
  }
  return until;
}

std::size_t UnstampedInput::waiting(const std::string& ip, Monotonic now, std::optional<std::uint64_t> connection) {
  expire(ip, now);
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return 0;
  std::size_t count = 0;
  for (const auto& [id, entries] : found->second) {
    if (!connection || id == *connection) count += entries.size();
  }
  return count;
}

// Stopping at the first fresh entry relies on callers passing times that do not go backwards. An
// entry aged exactly `wait` stays. Other addresses are untouched until they are asked about.
void UnstampedInput::expire(const std::string& ip, Monotonic now) {
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return;
  for (auto it = found->second.begin(); it != found->second.end();) {
    auto& entries = it->second;
    while (!entries.empty() && now - entries.front().at > settings_.wait) entries.pop_front();
    it = entries.empty() ? found->second.erase(it) : std::next(it);
  }
  if (found->second.empty()) by_address_.erase(found);
}

}  // namespace velto::runtime
