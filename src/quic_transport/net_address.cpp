/*
 * Converts socket addresses between their binary form, host and port text, and the peer form, and
 * lists the ports to try binding. Text from a peer is split and its port checked before the
 * resolver runs, and the result is copied into a SockAddr that owns its bytes. Ports are in host
 * byte order outside the stored structure.
 */
#include "quic_transport/net_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>

namespace velto::transport {

std::uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

// A family other than IPv4 or IPv6 gives an empty host and port 0.
PeerSocketAddress SockAddr::to_peer() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return PeerSocketAddress{text, port()};
}

std::string SockAddr::to_string() const { return to_peer().to_string(); }

// Compares field by field, so len and padding bytes don't matter; an address of another family is
// unequal even to itself.
bool SockAddr::operator==(const SockAddr& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  return false;
}

SockAddr SockAddr::from(const sockaddr* addr, socklen_t len) {
  SockAddr out;
  // The clamp keeps the copy inside storage when len is larger.
  len = std::min<socklen_t>(len, sizeof out.storage);
  std::memcpy(&out.storage, addr, len);
  out.len = len;
  return out;
}

Result<SockAddr> SockAddr::ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &in.sin_addr) != 1) return fail("not an IPv4 address: " + ip);
  return from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

Result<ResolvedPeer> resolve_peer_address(const TransportPeer& peer) {
  const std::string& text = peer.address;
  auto invalid = [&](const std::string& cause) {
    return fail("invalid peer QUIC address " + text + ": " + cause);
  };
  // The last colon splits host from port, so "[::1]:4433" gives "[::1]" and "4433"; the brackets
  // then come off, as the resolver wants "::1".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return invalid("missing port");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return invalid("missing host");
  // The digit and length checks come first: they keep std::stoul from throwing, leaving only 65536
  // to 99999 for the range check.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535) {
    return invalid("invalid port number");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A host name may need a DNS lookup here, which blocks the calling thread.
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return invalid(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  if (found == nullptr) return fail("peer QUIC address " + text + " did not resolve");
  // Only the first result is used, copied before owner frees the list.
  return ResolvedPeer{peer.transportPublicKey,
                      SockAddr::from(found->ai_addr, static_cast<socklen_t>(found->ai_addrlen))};
}

std::vector<std::uint16_t> port_candidates(std::uint16_t requested) {
  // 32-bit arithmetic lets the loop pass 65535 without wrapping: 65500 yields 65500 to 65535, then
  // 0.
  std::uint32_t base = requested < 1024 ? 1024 : requested;
  std::vector<std::uint16_t> out;
  for (std::uint32_t port = base; port < base + 64 && port <= 65535; ++port) {
    out.push_back(static_cast<std::uint16_t>(port));
  }
  // Binding port 0 lets the system choose a free port, so it comes last.
  out.push_back(0);
  return out;
}

}  // namespace velto::transport
