// The endpoint's UDP socket: bound without SO_REUSEADDR (a second process must not share the port),
// with IP_PKTINFO so that replies leave from the address the peer used, GSO batches out, and
// IP_RECVERR so that a peer's closed port is learnt from the ICMP answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "quic_transport/net_address.hpp"

namespace velto::transport {

enum class SendResult { sent, would_block, failed };

// One slot of a batched read: the caller's buffer, and what arrived in it.
struct ReceiveSlot {
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  std::size_t length = 0;   // bytes received; 0 for a datagram without any (not QUIC)
  std::size_t segment = 0;  // with GRO, the size of the coalesced datagrams; 0 when one
  SockAddr remote, local;
};

// One datagram to send, or a run of segment-sized datagrams (GSO) when segment < len.
struct PacketRun {
  SockAddr remote, local;
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t segment = 0;
};

// At most this many datagrams per batched read, and runs per batched send.
inline constexpr std::size_t kMaxReceiveBatch = 32;

class UdpSocket {
 public:
  // Binds bind_ip:port (IPv4); the error text is the system's cause.
  static Result<std::unique_ptr<UdpSocket>> bind(const std::string& bind_ip, std::uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::uint16_t local_port() const { return local_port_; }
  int fd() const { return fd_; }

  // Reads what is waiting, up to `count` (at most kMaxReceiveBatch) datagrams in one system call,
  // each one datagram or with GRO several of one sender coalesced; returns how many slots were
  // filled, 0 when nothing is waiting, -1 on other errors (the error queue may hold an entry).
  // Fewer than `count` means the socket was drained.
  long receive_batch(ReceiveSlot* slots, std::size_t count);
  // Sends len bytes as one datagram, or as segments of segment_size (GSO) when segment_size < len.
  SendResult send(const SockAddr& remote, const SockAddr& local, const std::uint8_t* data,
                  std::size_t len, std::size_t segment_size);

  // Sends the runs in order, all in one system call when it can; `sent` tells how many left.
  // Would-block stops at the first run that did not leave; a run that fails otherwise is a loss
  // and the rest go on.
  SendResult send_batch(const PacketRun* runs, std::size_t count, std::size_t& sent);

  // Takes one entry of the socket's error queue; true with `destination` set to where the packet
  // went when the entry says its port was unreachable. Answers none once the queue is empty.
  std::optional<bool> take_error(SockAddr& destination);

  // The local address the system would use towards remote (with this socket's port).
  Result<SockAddr> local_address_towards(const SockAddr& remote) const;

 private:
  UdpSocket(int fd, SockAddr bound);
  int fd_;
  SockAddr bound_;
  std::uint16_t local_port_ = 0;
  bool gso_ = true;
};

}  // namespace velto::transport
