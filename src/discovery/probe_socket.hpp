// The sockets a scan, a host probe and a pairing exchange use: each opens its own UDP socket on
// "0.0.0.0:0", sends, and listens for a fixed time. Behind a small interface so that the listening
// rules are tested with a scripted network and a fake clock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "discovery/udp_socket.hpp"
#include "platform/clock.hpp"
#include "platform/network_interfaces.hpp"

namespace velto::discovery {

class ProbeSocket {
 public:
  virtual ~ProbeSocket() = default;
  virtual Status enable_broadcast() = 0;
  virtual Status set_read_timeout_ms(int milliseconds) = 0;
  virtual Status send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) = 0;
  // One datagram; a time-out is an error like any other.
  virtual Result<Datagram> receive(std::span<std::uint8_t> buffer) = 0;
};

class ProbeNetwork {
 public:
  virtual ~ProbeNetwork() = default;
  // A fresh socket bound to 0.0.0.0:0, or the system's error.
  virtual Result<std::unique_ptr<ProbeSocket>> open_socket() = 0;
  // The IPv4 addresses of a host name or address text, in the resolver's order, or why none.
  virtual Result<std::vector<platform::Ipv4>> resolve(const std::string& host) = 0;
  // This machine's usable IPv4 addresses (list_ipv4_interfaces).
  virtual std::vector<platform::Ipv4> local_addresses() = 0;
  virtual const platform::Clock& clock() = 0;
};

// Real sockets, the system resolver, the system clock.
ProbeNetwork& system_probe_network();

}  // namespace velto::discovery
