// The endpoint's UDP socket: bound without SO_REUSEADDR (a second process must not share the port),
// with IP_PKTINFO so that replies leave from the address the peer used, GSO batches out, and
// IP_RECVERR so that a peer's closed port is learnt from the ICMP answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "common/result.hpp"
#include "quic_transport/net_address.hpp"

namespace velto::transport {

enum class SendResult { sent, would_block, failed };

class UdpSocket {
 public:
  // Binds bind_ip:port (IPv4); the error text is the system's cause.
  static Result<std::unique_ptr<UdpSocket>> bind(asio::io_context& io, const std::string& bind_ip,
                                                 std::uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::uint16_t local_port() const { return local_port_; }
  asio::ip::udp::socket& asio_socket() { return socket_; }

  // One datagram, or with GRO several of one sender coalesced (segment tells their size);
  // returns the byte count, 0 when nothing is waiting, -1 on other errors.
  long receive(std::uint8_t* buf, std::size_t size, SockAddr& remote, SockAddr& local, std::size_t& segment);
  // Sends len bytes as one datagram, or as segments of segment_size (GSO) when segment_size < len.
  SendResult send(const SockAddr& remote, const SockAddr& local, const std::uint8_t* data,
                  std::size_t len, std::size_t segment_size);

  // Takes one entry of the socket's error queue; true with `destination` set to where the packet
  // went when the entry says its port was unreachable. Answers none once the queue is empty.
  std::optional<bool> take_error(SockAddr& destination);

  // The local address the system would use towards remote (with this socket's port).
  Result<SockAddr> local_address_towards(const SockAddr& remote) const;

 private:
  UdpSocket(asio::io_context& io, int fd, SockAddr bound);
  asio::ip::udp::socket socket_;
  int fd_;
  SockAddr bound_;
  std::uint16_t local_port_ = 0;
  bool gso_ = true;
};

}  // namespace velto::transport
