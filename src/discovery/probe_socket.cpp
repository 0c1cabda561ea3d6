/*
 * Implements the probe interfaces with real UDP sockets, the system resolver and the system clock.
 * The network object holds no state of its own; each socket it opens belongs to the caller and
 * closes independently of the others.
 */
#include "discovery/probe_socket.hpp"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "discovery/local_address.hpp"

namespace velto::discovery {
namespace {

class SystemProbeSocket final : public ProbeSocket {
 public:
  explicit SystemProbeSocket(UdpSocket socket) : socket_(std::move(socket)) {}
  Status enable_broadcast() override { return socket_.enable_broadcast(); }
  Status set_read_timeout_ms(int milliseconds) override { return socket_.set_read_timeout_ms(milliseconds); }
  // Never waits: a scan sends thousands of datagrams, many to hosts that do not exist, whose
  // neighbour lookups hold the socket's buffer; a datagram that does not fit is dropped.
  Status send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) override {
    const auto address = target.to_sockaddr();
    if (::sendto(socket_.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) < 0)
      return fail(system_error_text(errno));
    return success();
  }
  Result<Datagram> receive(std::span<std::uint8_t> buffer) override { return socket_.receive(buffer); }

 private:
  UdpSocket socket_;
};

// Frees what getaddrinfo returned.
struct AddressList {
  // Stays null when the lookup fails, hence the check before freeing.
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) freeaddrinfo(head);
  }
};

class SystemProbeNetwork final : public ProbeNetwork {
 public:
  Result<std::unique_ptr<ProbeSocket>> open_socket() override {
    // Port 0 lets the system pick a free port, so several probes can run at once without competing
    // for one.
    auto socket = bind_udp_socket(0);
    if (!socket) return socket.failure();
    return std::unique_ptr<ProbeSocket>(std::make_unique<SystemProbeSocket>(std::move(socket.value())));
  }

  Result<std::vector<platform::Ipv4>> resolve(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo returns the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    // Declared before the lookup so that every return below frees the list.
    AddressList list;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &list.head);
    // getaddrinfo returns its own error codes, which need gai_strerror rather than the errno text.
    if (error != 0) return fail(gai_strerror(error));
    std::vector<platform::Ipv4> addresses;
    for (auto* entry = list.head; entry; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
      sockaddr_in in{};
      // Copied out instead of cast, which avoids reading the generic address through another type.
      std::memcpy(&in, entry->ai_addr, sizeof in);
      const auto address = SocketAddress::from_sockaddr(in).ip;
      bool known = false;
      // Drops duplicates but keeps the resolver's order, which matters because HostSender sends
      // only to the first address.
      for (auto seen : addresses) known = known || seen == address;
      if (!known) addresses.push_back(address);
    }
    if (addresses.empty()) return fail("no addresses to send data to");
    return addresses;
  }

  std::vector<platform::Ipv4> local_addresses() override { return list_ipv4_interfaces(); }
  const platform::Clock& clock() override { return platform::system_clock(); }
};

}  // namespace

ProbeNetwork& system_probe_network() {
  // Built on first use and kept until the program ends, so the default ProbeEnvironment can hold a
  // plain pointer to it.
  static SystemProbeNetwork network;
  return network;
}

}  // namespace velto::discovery
