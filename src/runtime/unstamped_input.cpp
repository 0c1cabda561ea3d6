#include "runtime/unstamped_input.hpp"

#include <algorithm>
#include <variant>

namespace velto::runtime {

void UnstampedInput::hold(const std::string& ip, std::uint64_t connection, protocol::InputPacket packet,
                          Monotonic now) {
  expire(ip, now);
  auto& entries = by_address_[ip];
  entries.push_back({connection, now, std::move(packet)});
  while (entries.size() > settings_.per_address) give_way(entries);
}

void UnstampedInput::give_way(std::deque<Entry>& entries) {
  std::map<std::uint64_t, std::size_t> counts;
  for (const Entry& entry : entries) ++counts[entry.connection];
  const auto most = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::uint64_t connection = most->first;
  auto of_it = [&](const Entry& entry) { return entry.connection == connection; };
  auto victim = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
    return of_it(entry) && std::holds_alternative<protocol::MouseMoveEvent>(entry.packet.event);
  });
  if (victim == entries.end()) victim = std::find_if(entries.begin(), entries.end(), of_it);
  entries.erase(victim);
}

std::vector<protocol::InputPacket> UnstampedInput::take(const std::string& ip, std::uint64_t connection,
                                                        Monotonic now) {
  expire(ip, now);
  std::vector<protocol::InputPacket> taken;
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return taken;
  std::erase_if(found->second, [&](Entry& entry) {
    if (entry.connection != connection) return false;
    taken.push_back(std::move(entry.packet));
    return true;
  });
  if (found->second.empty()) by_address_.erase(found);
  return taken;
}

void UnstampedInput::drop(const std::string& ip, std::uint64_t connection) {
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return;
  std::erase_if(found->second, [&](const Entry& entry) { return entry.connection == connection; });
  if (found->second.empty()) by_address_.erase(found);
}

std::optional<UnstampedInput::Monotonic> UnstampedInput::waiting_until(const std::string& ip, std::uint64_t except,
                                                                        Monotonic now) {
  expire(ip, now);
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return std::nullopt;
  std::optional<Monotonic> until;
  for (const Entry& entry : found->second) {
    if (entry.connection != except) until = entry.at + settings_.wait;
  }
  return until;
}

std::size_t UnstampedInput::waiting(const std::string& ip, Monotonic now, std::optional<std::uint64_t> connection) {
  expire(ip, now);
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return 0;
  return static_cast<std::size_t>(std::count_if(found->second.begin(), found->second.end(), [&](const Entry& entry) {
    return !connection || entry.connection == *connection;
  }));
}

void UnstampedInput::expire(const std::string& ip, Monotonic now) {
  auto found = by_address_.find(ip);
  if (found == by_address_.end()) return;
  auto& entries = found->second;
  while (!entries.empty() && now - entries.front().at > settings_.wait) entries.pop_front();
  if (entries.empty()) by_address_.erase(found);
}

}  // namespace velto::runtime
