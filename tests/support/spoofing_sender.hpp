// UDP datagrams with a forged source address, and forged ICMP answers, for tests that play a
// hostile host of a namespace lab.
#pragma once

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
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
  // The "port unreachable" that `source` would send `target` for a datagram from
  // `from`:`from_port` to `to`:`to_port`: all it names is those addresses and ports.
  bool send_port_unreachable(std::uint32_t source, std::uint32_t target, std::uint32_t from, std::uint16_t from_port,
                             std::uint32_t to, std::uint16_t to_port) {
    constexpr std::size_t kNamed = sizeof(iphdr) + sizeof(udphdr);
    std::array<std::uint8_t, sizeof(iphdr) + sizeof(icmphdr) + kNamed> packet{};
    iphdr outer{};
    outer.version = 4;
    outer.ihl = 5;
    outer.ttl = 64;
    outer.protocol = IPPROTO_ICMP;
    outer.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    outer.saddr = htonl(source);
    outer.daddr = htonl(target);
    iphdr named = outer;
    named.protocol = IPPROTO_UDP;
    named.tot_len = htons(static_cast<std::uint16_t>(kNamed + 64));
    named.saddr = htonl(from);
    named.daddr = htonl(to);
    udphdr udp{};
    udp.source = htons(from_port);
    udp.dest = htons(to_port);
    udp.len = htons(sizeof(udphdr) + 64);
    icmphdr icmp{};
    icmp.type = ICMP_DEST_UNREACH;
    icmp.code = ICMP_PORT_UNREACH;
    std::uint8_t* at = packet.data();
    std::memcpy(at + sizeof outer + sizeof icmp, &named, sizeof named);
    std::memcpy(at + sizeof outer + sizeof icmp + sizeof named, &udp, sizeof udp);
    std::memcpy(at + sizeof outer, &icmp, sizeof icmp);
    icmp.checksum = htons(checksum(at + sizeof outer, packet.size() - sizeof outer));
    std::memcpy(at, &outer, sizeof outer);
    std::memcpy(at + sizeof outer, &icmp, sizeof icmp);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(target);
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(packet.size());
  }

 private:
  static std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }
  int fd_;
};

}  // namespace velto::test
