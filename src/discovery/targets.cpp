/*
 * Builds the lists of "host:port" texts that announcements and probes are sent to. Broadcast
 * targets come from local IPv4 addresses and directed ones from the saved layout. Both spread over
 * the candidate ports of one port and end in sort_targets, so their callers get a stable order
 * without repeats. add_host_targets only appends, so whoever calls it sorts afterwards.
 */
#include "discovery/targets.hpp"

#include <algorithm>

#include "discovery/host_text.hpp"
#include "discovery/ports.hpp"

namespace velto::discovery {

std::vector<std::string> broadcast_targets(std::uint16_t port, const std::vector<Ipv4>& addresses) {
  std::vector<std::string> targets;
  for (std::uint16_t p : candidate_discovery_ports(port)) {
    const std::string suffix = ":" + std::to_string(p);
    targets.push_back("255.255.255.255" + suffix);
    for (Ipv4 address : addresses) {
      targets.push_back(ipv4_text(address | 0xFFu) + suffix);
    }
  }
  sort_targets(targets);
  return targets;
}

std::vector<std::string> broadcast_targets(std::uint16_t port) { return broadcast_targets(port, list_ipv4_interfaces()); }

void add_host_targets(std::vector<std::string>& targets, std::string_view host_text,
                      const std::vector<std::uint16_t>& ports) {
  for (const auto& candidate : host_candidates(host_text)) {
    auto split = split_host_and_port(candidate);
    if (is_blank(split.host)) continue;
    if (split.port) {
      targets.push_back(split.host + ":" + std::to_string(*split.port));
      continue;
    }
    for (std::uint16_t p : ports) targets.push_back(split.host + ":" + std::to_string(p));
  }
}

std::vector<std::string> directed_targets(const layout::LayoutState& layout, std::uint16_t port) {
  const auto ports = candidate_discovery_ports(port);
  std::vector<std::string> targets;
  for (const auto& device : layout.devices) {
    if (device.role == "local") continue;
    auto device_ports = ports;
    // A stored port below kLowestUsablePort is raised to it. The result can repeat a candidate
    // port, hence the sort and unique on the device's own copy of the list.
    device_ports.push_back(std::max<std::uint16_t>(device.transportPort, kLowestUsablePort));
    std::sort(device_ports.begin(), device_ports.end());
    device_ports.erase(std::unique(device_ports.begin(), device_ports.end()), device_ports.end());
    add_host_targets(targets, device.host, device_ports);
  }
  for (const auto& controller : layout.pairedControllers) {
    add_host_targets(targets, controller.ip, ports);
    add_host_targets(targets, controller.host, ports);
  }
  sort_targets(targets);
  return targets;
}

void sort_targets(std::vector<std::string>& targets) {
  std::sort(targets.begin(), targets.end());
  // unique drops only equal neighbours, so the sort has to come first.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
}

}  // namespace velto::discovery
