// Socket addresses: the text forms, peer address resolution and the bind port candidates.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::transport {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  // "192.0.2.1:5000" or "[::1]:5000".
  std::string to_string() const;
  PeerSocketAddress to_peer() const;
  bool operator==(const SockAddr& other) const;

  static SockAddr from(const sockaddr* addr, socklen_t len);
  static Result<SockAddr> ipv4(const std::string& ip, std::uint16_t port);
};

// The map key and the first address that "host:port" resolves to.
struct ResolvedPeer {
  std::string transport_public_key;
  SockAddr address;
};

// "invalid peer QUIC address {}: {}" or "peer QUIC address {} did not resolve" on failure.
Result<ResolvedPeer> resolve_peer_address(const TransportPeer& peer);

// The requested port raised to 1024 and the 63 after it (not past 65535), then 0.
std::vector<std::uint16_t> port_candidates(std::uint16_t requested);

}  // namespace velto::transport
