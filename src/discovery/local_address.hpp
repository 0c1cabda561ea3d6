// This machine on the network: its IPv4 address, its usable addresses and its default name.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/network_interfaces.hpp"

namespace velto::discovery {

using platform::Ipv4;

// Not 0.0.0.0, 255.255.255.255, loopback (127/8), link-local (169.254/16) or multicast (224/4).
bool is_usable_ipv4(Ipv4 address);
std::string ipv4_text(Ipv4 address);
// Strict dotted decimal: four numbers 0..255, nothing else.
std::optional<Ipv4> parse_ipv4(const std::string& text);

// The address the system would use to reach the Internet, when it is IPv4.
std::optional<Ipv4> local_ipv4(const platform::NetworkInterfaces& facts);
// Usable interface addresses plus local_ipv4, ascending, without duplicates.
std::vector<Ipv4> list_ipv4_interfaces(const platform::NetworkInterfaces& facts);
std::vector<Ipv4> list_ipv4_interfaces();
// local_ipv4 when usable, else the lowest of list_ipv4_interfaces.
std::optional<std::string> pick_local_address(const platform::NetworkInterfaces& facts);

// pick_local_address behind a cache: a result (also none) is reused for 5 whole seconds.
class LocalAddressCache {
 public:
  LocalAddressCache(const platform::NetworkInterfaces& facts, const platform::Clock& clock)
      : facts_(facts), clock_(clock) {}
  std::optional<std::string> detect();

 private:
  const platform::NetworkInterfaces& facts_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  bool filled_ = false;
  std::optional<std::string> address_;
  platform::Clock::Monotonic computed_at_{};
};

// The process-wide cache over the system's interfaces and clock.
std::optional<std::string> detect_local_address();

// The cached machine name when it is not blank, else "This device".
std::string default_device_name(const std::optional<std::string>& cached_machine_name);
// The same over the process's machine-name cache.
std::string default_device_name();

}  // namespace velto::discovery
