// The discovery port: binding it by the port search, and the ports that datagrams go to.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "discovery/udp_socket.hpp"

namespace velto::discovery {

inline constexpr std::uint16_t kDefaultDiscoveryPort = 47833;
inline constexpr std::uint16_t kLowestUsablePort = 1024;
inline constexpr int kBindCandidates = 64;
inline constexpr int kSendCandidates = 8;

struct BoundPort {
  UdpSocket socket;
  std::uint16_t port = 0;
};

// The first port of max(port, 1024) and the 63 after it (65535 at most) that binds, else any port
// the system chooses. Errors: "failed to bind any UDP transport port: {}",
// "failed to read selected UDP transport port: {}".
Result<BoundPort> bind_transport_port(std::uint16_t port);

// max(port, 1024) and the ports after it, 8 in all, fewer where they would pass 65535.
std::vector<std::uint16_t> candidate_discovery_ports(std::uint16_t port);

}  // namespace velto::discovery
