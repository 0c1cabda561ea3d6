// An IPv4 UDP socket with one owner; closed in its destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <netinet/in.h>

#include "common/result.hpp"

namespace velto::discovery {

// A sender's or target's socket address.
struct SocketAddress {
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;

  std::string ip_text() const;
  std::string text() const;  // "a.b.c.d:port"
  sockaddr_in to_sockaddr() const;
  static SocketAddress from_sockaddr(const sockaddr_in& in);
  bool operator==(const SocketAddress&) const = default;
};

struct Datagram {
  std::size_t size = 0;
  SocketAddress sender;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // The bound local port, or the system's error.
  Result<std::uint16_t> local_port() const;
  Status enable_broadcast();
  Status set_read_timeout_ms(int milliseconds);
  Status send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target);
  // Whether what waits to be sent holds less than this share of the send buffer. Datagrams towards
  // an address nobody holds wait seconds for its neighbour to answer, holding the buffer meanwhile.
  bool send_queue_under(double share) const;
  // One datagram into the buffer; a time-out is an error like any other.
  Result<Datagram> receive(std::span<std::uint8_t> buffer);

 private:
  int fd_ = -1;
};

// An IPv4 UDP socket bound to 0.0.0.0 on the port (0: any free port), not inherited by child
// processes, or the system's error. It never sets SO_REUSEADDR: on Linux that would let it share a
// port another process holds, and the port search would never move on.
Result<UdpSocket> bind_udp_socket(std::uint16_t port);

// The system's error text for errno.
std::string system_error_text(int error_number);

}  // namespace velto::discovery
