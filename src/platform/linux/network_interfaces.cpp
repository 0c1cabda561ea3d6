#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto::platform {
namespace {

// Any public address serves: connecting a UDP socket only selects the route.
constexpr Ipv4 kRouteProbeAddress = 0x01010101;  // 1.1.1.1
constexpr std::uint16_t kRouteProbePort = 80;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

class SystemNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::vector<Ipv4> interface_addresses() const override {
    std::vector<Ipv4> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // An entry can lack an address, hence the null test before the family is read. Loopback
      // addresses are not filtered out.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in in{};
      // Copying avoids reading the generic address through a pointer to another type.
      std::memcpy(&in, entry->ifa_addr, sizeof in);
      addresses.push_back(ntohl(in.sin_addr.s_addr));
    }
    freeifaddrs(list);
    return addresses;
  }

  std::optional<Ipv4> route_source_address() const override {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::nullopt;
    FdCloser closer(fd);
    // The zero address and port mean any address and a port the kernel picks, so the route alone
    // decides the source.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kRouteProbePort);
    target.sin_addr.s_addr = htonl(kRouteProbeAddress);
    // This makes the kernel choose a route and fix the local address, which getsockname then
    // reads; no datagram is sent. Without a route it fails and the answer is nullopt.
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
    if (local.ss_family != AF_INET) return std::nullopt;
    sockaddr_in local_in{};
    std::memcpy(&local_in, &local, sizeof local_in);
    return ntohl(local_in.sin_addr.s_addr);
  }
};

}  // namespace

NetworkInterfaces& system_network_interfaces() {
  static SystemNetworkInterfaces interfaces;
  return interfaces;
}

}  // namespace velto::platform
