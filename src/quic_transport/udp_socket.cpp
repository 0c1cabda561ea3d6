/*
 * Moves datagrams between the caller's buffers and one non-blocking IPv4 socket, many per system
 * call where the system allows it. Received control data tells which local address a packet came
 * to and how coalesced data splits; sending writes the same kind of data to choose the source
 * address and the segment size. Batched sends fall back to the single send, which reads the error
 * and, when segmentation offload is refused, clears gso_ for the rest of the socket's life. ICMP
 * errors are read separately, from the error queue.
 */
#include "quic_transport/udp_socket.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Headers older than UDP offload lack these names; the numbers are the Linux kernel's option
// values.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace velto::transport {
namespace {

// One recvmsg into `iov` and `control`, the peer's address into `address`; retried on EINTR.
ssize_t receive_message(int fd, msghdr& msg, iovec& iov, SockAddr& address, char* control, std::size_t control_size,
                        int flags) {
  // Set again for each call because the kernel overwrites the two lengths with what it really
  // wrote; callers read the address length back from msg.
  msg.msg_name = &address.storage;
  msg.msg_namelen = sizeof address.storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = control_size;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const std::string& bind_ip, std::uint16_t port) {
  auto address = SockAddr::ipv4(bind_ip, port);
  if (!address) return address.failure();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  int on = 1;
  // Bursts of a fast sender overflow the default receive buffer, and every overflow is a loss
  // that halves the sender's window; the system caps these at its own maximum.
  int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Receive offload: packets of one sender arrive coalesced, one syscall for many (optional).
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // ICMP errors for packets sent: a peer whose program ended answers "port unreachable".
  ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  // The options above are best effort and their results ignored, but IP_PKTINFO must succeed:
  // receive_batch learns from it which address a packet was sent to.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::bind(fd, address->get(), address->len) != 0) {
    // Saved before close, which may change errno.
    std::string cause = std::strerror(errno);
    ::close(fd);
    return fail(cause);
  }
  // Reads the address back because port 0 lets the system pick one; local_port_ then holds the
  // real port.
  SockAddr bound;
  bound.len = sizeof bound.storage;
  if (::getsockname(fd, bound.get(), &bound.len) != 0) {
    std::string cause = std::strerror(errno);
    ::close(fd);
    return fail(cause);
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, bound));
}

UdpSocket::UdpSocket(int fd, SockAddr bound) : fd_(fd), bound_(bound), local_port_(bound.port()) {}

UdpSocket::~UdpSocket() { ::close(fd_); }

long UdpSocket::receive_batch(ReceiveSlot* slots, std::size_t count) {
  // The arrays below have kMaxReceiveBatch entries, so a larger count is cut down rather than
  // overrunning them.
  count = std::min(count, kMaxReceiveBatch);
  // Room for both control messages a packet can carry here: its destination address and its GRO
  // segment size. The buffer is aligned for cmsghdr because the CMSG macros read headers in place.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) char control[kMaxReceiveBatch][kControl];
  iovec iov[kMaxReceiveBatch];
  mmsghdr msgs[kMaxReceiveBatch];
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = iovec{slots[i].buf, slots[i].size};
    msghdr& msg = msgs[i].msg_hdr;
    msg.msg_name = &slots[i].remote.storage;
    msg.msg_namelen = sizeof slots[i].remote.storage;
    msg.msg_iov = &iov[i];
    msg.msg_iovlen = 1;
    msg.msg_control = control[i];
    msg.msg_controllen = kControl;
  }
  int n;
  do {
    n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), 0, nullptr);
  } while (n < 0 && errno == EINTR);
  // An empty socket is the normal end of a read loop, so it gives 0 and not an error.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    ReceiveSlot& slot = slots[i];
    msghdr& msg = msgs[i].msg_hdr;
    slot.remote.len = msg.msg_namelen;
    slot.length = msgs[i].msg_len;
    // Starts from the bound address so that family and port are right; the packet info below
    // replaces just the IP address, which matters when the socket is bound to the wildcard
    // address.
    slot.local = bound_;
    slot.segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        reinterpret_cast<sockaddr_in*>(&slot.local.storage)->sin_addr = info.ipi_addr;
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
        // For example, length 3000 with segment 1200 means datagrams of 1200, 1200 and 600 bytes;
        // only the last may be shorter.
        if (gso > 0) slot.segment = static_cast<std::size_t>(gso);
      }
    }
  }
  return n;
}

namespace {

constexpr std::size_t kSendControl = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));

// Fills msg for one datagram (or GSO run) from local to remote, with its control data in control.
void fill_send_message(msghdr& msg, iovec& iov, char* control, const SockAddr& remote, const SockAddr& local,
                       const std::uint8_t* data, std::size_t len, std::size_t segment_size) {
  iov = iovec{const_cast<std::uint8_t*>(data), len};
  // Clears the padding between control messages too, so no stale stack bytes go to the kernel.
  std::memset(control, 0, kSendControl);
  msg = msghdr{};
  msg.msg_name = const_cast<sockaddr*>(remote.get());
  msg.msg_namelen = remote.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  std::size_t control_len = 0;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (local.family() == AF_INET) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // ipi_spec_dst sets the source address of an outgoing packet; the interface index stays 0,
    // which leaves the interface to routing.
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    control_len += CMSG_SPACE(sizeof(in_pktinfo));
    c = reinterpret_cast<cmsghdr*>(control + control_len);
  }
  // Strictly smaller: a segment equal to len is one plain datagram and needs no offload.
  if (segment_size > 0 && segment_size < len) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment_size);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    control_len += CMSG_SPACE(sizeof(std::uint16_t));
  }
  // Counts just the messages written, since the kernel would try to parse the unused rest of the
  // buffer as further headers.
  msg.msg_controllen = control_len;
  if (control_len == 0) msg.msg_control = nullptr;
}

}  // namespace

SendResult UdpSocket::send(const SockAddr& remote, const SockAddr& local, const std::uint8_t* data,
                           std::size_t len, std::size_t segment_size) {
  iovec iov;
  alignas(cmsghdr) char control[kSendControl];
  msghdr msg;
  fill_send_message(msg, iov, control, remote, local, data, len, segment_size);
  bool segmented = segment_size > 0 && segment_size < len;
  if (segmented && !gso_) {
    // No GSO here: one datagram per segment.
    for (std::size_t off = 0; off < len; off += segment_size) {
      // Segment size 0 makes the inner call a plain send, so the recursion is one level deep. With
      // len 3000 and segment_size 1200 it sends at offsets 0, 1200 and 2400, the last with 600
      // bytes.
      auto r = send(remote, local, data + off, std::min(segment_size, len - off), 0);
      if (r != SendResult::sent) return r;
    }
    return SendResult::sent;
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return SendResult::sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::would_block;
  // These errors can mean that the kernel or device refuses segmentation. With gso_ cleared, the
  // repeated call takes the per-segment path above and cannot come back here.
  if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    gso_ = false;
    return send(remote, local, data, len, segment_size);
  }
  return SendResult::failed;
}

SendResult UdpSocket::send_batch(const PacketRun* runs, std::size_t count, std::size_t& sent) {
  sent = 0;
  while (sent < count) {
    const std::size_t left = count - sent;
    if (left == 1 || !gso_) {
      // One run, or runs that GSO cannot carry: the single send handles them.
      SendResult r = send(runs[sent].remote, runs[sent].local, runs[sent].data, runs[sent].len, runs[sent].segment);
      // Any other result moves on, even a failure, so one unreachable peer does not hold up the
      // runs behind it.
      if (r == SendResult::would_block) return r;
      ++sent;
      continue;
    }
    // 40 runs go out as 32 and then 8.
    const std::size_t batch = std::min(left, kMaxReceiveBatch);
    iovec iov[kMaxReceiveBatch];
    alignas(cmsghdr) char control[kMaxReceiveBatch][kSendControl];
    mmsghdr msgs[kMaxReceiveBatch];
    for (std::size_t i = 0; i < batch; ++i) {
      const PacketRun& run = runs[sent + i];
      fill_send_message(msgs[i].msg_hdr, iov[i], control[i], run.remote, run.local, run.data, run.len, run.segment);
      msgs[i].msg_len = 0;
    }
    int n;
    do {
      n = ::sendmmsg(fd_, msgs, static_cast<unsigned>(batch), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      // sendmmsg may stop early and reports an error only when its first message fails. The next
      // round therefore starts at the run that stopped it, and the real cause shows up there.
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // The first run did not leave: the single send tells why (and falls back from GSO).
    SendResult r = send(runs[sent].remote, runs[sent].local, runs[sent].data, runs[sent].len, runs[sent].segment);
    if (r == SendResult::would_block) return r;
    // Sent or lost, the run is done with; without this step a failing run would be tried forever.
    ++sent;
  }
  return SendResult::sent;
}

std::optional<bool> UdpSocket::take_error(SockAddr& destination) {
  // The queue also returns the start of the packet that failed. It is not looked at, so cutting it
  // short does no harm.
  std::uint8_t head[64];
  iovec iov{head, sizeof head};
  alignas(cmsghdr) char control[512];
  msghdr msg{};
  // Reading the error queue does not wait, so a failure here ends the caller's loop. The address
  // filled in is the one the failed packet was sent to.
  if (receive_message(fd_, msg, iov, destination, control, sizeof control, MSG_ERRQUEUE) < 0) return std::nullopt;
  destination.len = msg.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err error;
    std::memcpy(&error, CMSG_DATA(c), sizeof error);
    // Local errors and other ICMP answers give false: the entry is consumed, but it does not say
    // the peer's port is closed.
    return error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_errno == ECONNREFUSED;
  }
  return false;
}

Result<SockAddr> UdpSocket::local_address_towards(const SockAddr& remote) const {
  SockAddr local = bound_;
  // A socket bound to one particular address sends from that address, so there is nothing to look
  // up.
  if (reinterpret_cast<const sockaddr_in*>(&bound_.storage)->sin_addr.s_addr != htonl(INADDR_ANY)) {
    return local;
  }
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return fail(std::strerror(errno));
  SockAddr found;
  found.len = sizeof found.storage;
  // Connecting a UDP socket sends no packet; it makes the system choose a route, and getsockname
  // then shows the source address that goes with it.
  if (::connect(probe, remote.get(), remote.len) != 0 || ::getsockname(probe, found.get(), &found.len) != 0) {
    std::string cause = std::strerror(errno);
    ::close(probe);
    return fail(cause);
  }
  ::close(probe);
  // Takes just the IP address: the probe's port is a temporary one, while local keeps the port of
  // the bound socket.
  reinterpret_cast<sockaddr_in*>(&local.storage)->sin_addr =
      reinterpret_cast<sockaddr_in*>(&found.storage)->sin_addr;
  return local;
}

}  // namespace velto::transport
