/*
 * Walks upward from a wanted port raised to the usable range, either binding the first that is
 * free or listing them as destinations. The list covers only the first 8 of the 64 ports a bind
 * tries.
 */
#include "discovery/ports.hpp"

#include <algorithm>

namespace velto::discovery {

Result<BoundPort> bind_transport_port(std::uint16_t port) {
  const std::uint32_t base = std::max<std::uint32_t>(port, kLowestUsablePort);
  for (std::uint32_t i = 0; i < kBindCandidates; ++i) {
    // Clamped before the cast so that the port cannot wrap to 0: from 65530, the sixth try and
    // those after it are all 65535.
    const auto candidate = static_cast<std::uint16_t>(std::min<std::uint32_t>(base + i, 65535));
    auto socket = bind_udp_socket(candidate);
    if (socket) return BoundPort{std::move(socket).value(), candidate};
  }
  auto any = bind_udp_socket(0);
  if (!any) return fail_with("failed to bind any UDP transport port: ", any.error());
  auto chosen = any->local_port();
  if (!chosen) return fail_with("failed to read selected UDP transport port: ", chosen.error());
  return BoundPort{std::move(any).value(), chosen.value()};
}

std::vector<std::uint16_t> candidate_discovery_ports(std::uint16_t port) {
  const std::uint32_t base = std::max<std::uint32_t>(port, kLowestUsablePort);
  std::vector<std::uint16_t> ports;
  for (std::uint32_t p = base; p < base + kSendCandidates && p <= 65535; ++p) {
    ports.push_back(static_cast<std::uint16_t>(p));
  }
  return ports;
}

}  // namespace velto::discovery
