// What the system says about this machine's IPv4 addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velto::platform {

// An IPv4 address in host byte order (192.168.1.20 is 0xC0A80114).
using Ipv4 = std::uint32_t;

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every IPv4 address of every interface (getifaddrs), unfiltered; empty when the list cannot be read.
  virtual std::vector<Ipv4> interface_addresses() const = 0;
  // The source address the system would pick to reach the Internet: a UDP socket connected to a
  // public address (connecting sends nothing) and its local address; none on any failure.
  virtual std::optional<Ipv4> route_source_address() const = 0;
};

NetworkInterfaces& system_network_interfaces();

}  // namespace velto::platform
