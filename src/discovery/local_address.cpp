/*
 * Finds the IPv4 address this machine should be known by, and the name to fall back on. Addresses
 * are numbers with the first octet in the top byte, so shifts give prefixes and sorting follows
 * the dotted order. The source address of the route is preferred, then the lowest usable interface
 * address; detect_local_address keeps the answer in one cache for the whole process.
 */
#include "discovery/local_address.hpp"

#include <algorithm>
#include <charconv>

#include "discovery/host_text.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {

bool is_usable_ipv4(Ipv4 address) {
  const unsigned first = address >> 24;
  if (address == 0 || address == 0xFFFFFFFFu) return false;
  if (first == 127) return false;
  if ((address >> 16) == 0xA9FE) return false;  // 169.254/16
  if (first >= 224 && first <= 239) return false;
  return true;
}

std::string ipv4_text(Ipv4 address) {
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<Ipv4> parse_ipv4(const std::string& text) {
  Ipv4 address = 0;
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (cursor == end || *cursor != '.') return std::nullopt;
      ++cursor;
    }
    const char* start = cursor;
    while (cursor != end && *cursor >= '0' && *cursor <= '9') ++cursor;
    const auto digits = cursor - start;
    // At most three digits keeps the number within 999, so from_chars cannot overflow and its
    // result needs no check.
    if (digits == 0 || digits > 3) return std::nullopt;
    unsigned value = 0;
    std::from_chars(start, cursor, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  if (cursor != end) return std::nullopt;
  return address;
}

std::optional<Ipv4> local_ipv4(const platform::NetworkInterfaces& facts) { return facts.route_source_address(); }

std::vector<Ipv4> list_ipv4_interfaces(const platform::NetworkInterfaces& facts) {
  std::vector<Ipv4> usable;
  for (Ipv4 address : facts.interface_addresses()) {
    if (is_usable_ipv4(address)) usable.push_back(address);
  }
  // The route's address may already be among the interfaces; the sort and unique below remove the
  // double.
  if (auto route = local_ipv4(facts); route && is_usable_ipv4(*route)) usable.push_back(*route);
  std::sort(usable.begin(), usable.end());
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());
  return usable;
}

std::vector<Ipv4> list_ipv4_interfaces() { return list_ipv4_interfaces(platform::system_network_interfaces()); }

std::optional<std::string> pick_local_address(const platform::NetworkInterfaces& facts) {
  if (auto route = local_ipv4(facts); route && is_usable_ipv4(*route)) return ipv4_text(*route);
  auto all = list_ipv4_interfaces(facts);
  if (all.empty()) return std::nullopt;
  return ipv4_text(all.front());
}

std::optional<std::string> LocalAddressCache::detect() {
  // Held during the look-up too, so callers arriving meanwhile wait and then share the new answer.
  std::lock_guard lock(mutex_);
  if (filled_) {
    // Whole seconds, rounded down: an answer 4.9 s old is still given, one 5 s old is looked up
    // again.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic() - computed_at_);
    if (elapsed.count() < 5) return address_;
  }
  address_ = pick_local_address(facts_);
  computed_at_ = clock_.monotonic();
  // A flag apart from address_, so that finding no address is remembered for the same time.
  filled_ = true;
  return address_;
}

std::optional<std::string> detect_local_address() {
  static LocalAddressCache cache(platform::system_network_interfaces(), platform::system_clock());
  return cache.detect();
}

std::string default_device_name(const std::optional<std::string>& cached_machine_name) {
  if (cached_machine_name && !is_blank(*cached_machine_name)) return *cached_machine_name;
  return "This device";
}

}  // namespace velto::discovery

namespace velto::discovery {

std::string default_device_name() { return default_device_name(layout::cached_machine_name()); }

}  // namespace velto::discovery
