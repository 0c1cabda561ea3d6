/*
 * Wraps one IPv4 datagram socket. bind_udp_socket opens and binds it, and the UdpSocket it returns
 * owns the descriptor until it is closed, destroyed or moved from. SocketAddress keeps address and
 * port in host byte order, and the conversion to network order happens next to the system calls.
 * Methods that return a Status or Result carry the errno text on failure, while send_queue_under
 * answers true when it cannot measure.
 */
#include "discovery/udp_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velto::discovery {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string SocketAddress::ip_text() const {
  return std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::string SocketAddress::text() const { return ip_text() + ":" + std::to_string(port); }

sockaddr_in SocketAddress::to_sockaddr() const {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(ip);
  return in;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr_in& in) {
  return SocketAddress{ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
}

UdpSocket::~UdpSocket() { close(); }

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this check a self-move would close the socket and then lose it.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second close does nothing. Closing the old number again could hit a
  // descriptor opened since.
  fd_ = -1;
}

Result<std::uint16_t> UdpSocket::local_port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(system_error_text(errno));
  }
  return ntohs(local.sin_port);
}

Status UdpSocket::enable_broadcast() {
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(system_error_text(errno));
  return success();
}

Status UdpSocket::set_read_timeout_ms(int milliseconds) {
  timeval timeout{};
  // 1500 ms gives 1 s and 500000 microseconds. Zero means no time-out to the system, so receive
  // would then wait without limit.
  timeout.tv_sec = milliseconds / 1000;
  timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return fail(system_error_text(errno));
  }
  return success();
}

Status UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) {
  sockaddr_in in = target.to_sockaddr();
  ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in), sizeof in);
  if (sent < 0) return fail(system_error_text(errno));
  return success();
}

bool UdpSocket::send_queue_under(double share) const {
  int queued = 0;
  int buffer = 0;
  socklen_t length = sizeof buffer;
  // If either figure cannot be read, the queue counts as having room.
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0) return true;
  // With a buffer of 212992 bytes and a share of 0.5, 106495 queued bytes give true and 106496
  // give false.
  return queued < share * buffer;
}

Result<Datagram> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t received;
  // A signal only restarts the wait, with the full time-out again. A datagram longer than the
  // buffer is cut to the buffer's size, and its rest is lost.
  do {
    received = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return fail(system_error_text(errno));
  return Datagram{static_cast<std::size_t>(received), SocketAddress::from_sockaddr(from)};
}

Result<UdpSocket> bind_udp_socket(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(system_error_text(errno));
  // The owner exists before bind is tried, so a failed bind still closes the descriptor. The error
  // text is made from errno before that close runs.
  UdpSocket socket(fd);
  sockaddr_in any = SocketAddress{0, port}.to_sockaddr();
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail(system_error_text(errno));
  return socket;
}

}  // namespace velto::discovery
