// UDP datagrams with a forged source address, for tests that play a hostile host of a namespace lab.
#pragma once

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velto::test {

// UDP datagrams with a forged source address, from a raw socket of the namespace it is made in.
class SpoofingSender {
 public:
  SpoofingSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~SpoofingSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpoofingSender(const SpoofingSender&) = delete;
  SpoofingSender& operator=(const SpoofingSender&) = delete;
  bool ready() const { return fd_ >= 0; }
  // The headers go in a fixed array beside the payload (one gathered write), so no buffer size is
  // computed from the payload's.
  bool send(std::uint32_t source, std::uint32_t target, std::uint16_t port, const std::vector<std::uint8_t>& payload) {
    const std::size_t total = sizeof(iphdr) + sizeof(udphdr) + payload.size();
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<std::uint16_t>(total));
    ip.saddr = htonl(source);
    ip.daddr = htonl(target);
    udphdr udp{};
    udp.source = htons(47833);
    udp.dest = htons(port);
    udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    std::array<std::uint8_t, sizeof(iphdr) + sizeof(udphdr)> headers{};
    std::memcpy(headers.data(), &ip, sizeof ip);
    std::memcpy(headers.data() + sizeof ip, &udp, sizeof udp);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target);
    iovec parts[2] = {{headers.data(), headers.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return ::sendmsg(fd_, &message, 0) == static_cast<ssize_t>(total);
  }

 private:
  int fd_;
};

}  // namespace velto::test
