// UDP datagrams with a forged source address, for tests that play a hostile host of a namespace lab.
#pragma once

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  bool send(std::uint32_t source, std::uint32_t target, std::uint16_t port, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip.saddr = htonl(source);
    ip.daddr = htonl(target);
    udphdr udp{};
    udp.source = htons(47833);
    udp.dest = htons(port);
    udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::copy(payload.begin(), payload.end(), packet.begin() + sizeof ip + sizeof udp);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target);
    return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(packet.size());
  }

 private:
  int fd_;
};

}  // namespace velto::test
