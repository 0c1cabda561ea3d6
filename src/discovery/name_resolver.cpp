/*
 * Turns host names into IPv4 addresses without making the caller wait. literal_targets asks cached
 * for each host, and cached serves names from a table, starting a detached thread for an expired
 * one; that thread writes its answer back for later calls. The mutex guards the table and is not
 * held during the look-up itself.
 */
#include "discovery/name_resolver.hpp"

#include <thread>

#include "discovery/host_text.hpp"
#include "discovery/local_peer.hpp"

namespace velto::discovery {
namespace {

constexpr std::size_t kMaxEntries = 256;

// The port is there only because resolve_target refuses a target without one.
std::optional<Ipv4> system_lookup(const std::string& name) {
  auto address = resolve_target(name + ":1");
  if (!address) return std::nullopt;
  return address->ip;
}

}  // namespace

NameResolver::NameResolver(NameResolverSettings settings, Lookup lookup)
    : settings_(settings), lookup_(lookup ? std::move(lookup) : Lookup(system_lookup)) {}

std::optional<Ipv4> NameResolver::cached(const std::string& name) {
  if (auto literal = parse_ipv4(name)) return literal;
  const auto now = Clock::now();
  std::lock_guard lock(state_->mutex);
  auto& entries = state_->entries;
  if (entries.size() >= kMaxEntries) {
    std::erase_if(entries, [&](const auto& entry) { return !entry.second.pending && entry.second.expires <= now; });
    // While the table is full of live entries, a new name gets no look-up.
    if (entries.size() >= kMaxEntries && !entries.contains(name)) return std::nullopt;
  }
  Entry& entry = entries[name];
  if (entry.pending) {
    // A look-up past its limit has failed for now; its thread may still answer later.
    if (now - entry.started >= settings_.limit) {
      entry.address.reset();
      entry.expires = entry.started + settings_.cache;
    }
    // A refresh that has run for 400 ms still gives the old address; at the default limit of 1000
    // ms it gives none.
    return entry.address;
  }
  if (now < entry.expires) return entry.address;
  entry.pending = true;
  entry.started = now;
  std::thread([state = state_, lookup = lookup_, name, cache = settings_.cache] {
    auto address = lookup(name);
    std::lock_guard inner(state->mutex);
    Entry& done = state->entries[name];
    done.pending = false;
    done.address = address;
    done.expires = Clock::now() + cache;
  }).detach();
  // The old address, if any, bridges the refresh.
  return entry.address;
}

std::vector<std::string> NameResolver::literal_targets(const std::vector<std::string>& targets) {
  std::vector<std::string> literal;
  for (const auto& target : targets) {
    auto split = split_host_and_port(target);
    if (!split.port) continue;
    if (auto address = cached(split.host)) literal.push_back(ipv4_text(*address) + ":" + std::to_string(*split.port));
  }
  return literal;
}

}  // namespace velto::discovery
