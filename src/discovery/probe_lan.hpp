// Looking for peers on purpose: the LAN scan (an "announce" to every broadcast address and to every
// host of each local /24) and the host probe (a "probe" to one host's discovery ports). Each listens
// on its own socket for a fixed time and keeps the answers that pass one acceptance rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/probe_socket.hpp"
#include "layout/records.hpp"

namespace velto::discovery {

struct ProbeTimings {
  int scan_receive_timeout_ms = 250;
  std::chrono::milliseconds scan_listen{1'400};
  int probe_receive_timeout_ms = 250;
  std::chrono::milliseconds probe_listen{1'800};
  int pairing_receive_timeout_ms = 250;
  std::chrono::milliseconds pairing_listen{1'800};
  // How long a challenge the server received serves its confirmations (the client's validity).
  std::chrono::milliseconds held_challenge{60'000};
};

struct ProbeEnvironment {
  ProbeNetwork* network = &system_probe_network();
  ProbeTimings timings{};
};

// This machine as it describes itself in scans, probes and pair requests: the layout's record with
// the running transport's key and QUIC port (and protocol 1) when one runs.
LanPeer local_peer_for_sending(const layout::LayoutState& layout, const std::optional<AdvertisedTransport>& transport,
                               const LocalFacts& facts);
// 47833 for the "auto" port mode, else the layout's transportPort raised to 1024.
std::uint16_t discovery_port_for_sending(const layout::LayoutState& layout);

// "a.b.c.n:p" for every n of 1..254 except own_last_octet, each on every port in order.
std::vector<std::string> lan_scan_targets(std::string_view first_three_octets, int own_last_octet,
                                          const std::vector<std::uint16_t>& ports);

// The stamped peer of a datagram that decodes, is not this machine's own and passes the answer
// rule (accepts_discovery_answer).
std::optional<LanPeer> accept_lan_datagram(std::span<const std::uint8_t> bytes, const std::string& sender_ip,
                                           const LanPeer& local, const platform::Clock& clock);

// The peers that answered (each once, with its latest data), or a socket error.
Result<std::vector<LanPeer>> scan_lan(const LanPeer& local, std::uint16_t port, const ProbeEnvironment& env = {});
// The first accepted answer from one of the host's addresses, or
// "no velto peer answered at {} ({}); ...".
Result<LanPeer> probe_lan_host(const LanPeer& local, std::string_view host_text, std::uint16_t port,
                               const ProbeEnvironment& env = {});

// "UDP p" for one port, else "UDP first-last".
std::string udp_port_text(const std::vector<std::uint16_t>& ports);

// Packets of some kinds sent to every port of one host's first address (errors ignored), and sent
// again from after_read() once `resend_after` has passed since the last sending: a host flooded by
// others drops part of what it receives, so one lost datagram must not pass for an absent peer.
class HostSender {
 public:
  // Sends at once.
  HostSender(ProbeSocket& socket, ProbeNetwork& network, const LanPeer& local, std::string host,
             std::vector<std::uint16_t> ports, std::vector<std::string> kinds, std::chrono::milliseconds resend_after);
  // The host's addresses; none when it does not resolve (nothing is sent then).
  const std::vector<platform::Ipv4>& addresses() const { return addresses_; }
  bool is_address(platform::Ipv4 ip) const;
  // For listen_for_answers: after each read, whether it found something or not (a host spraying the
  // socket must not hold the sending back).
  void after_read();

 private:
  void send();

  ProbeSocket& socket_;
  ProbeNetwork& network_;
  const LanPeer& local_;
  std::string host_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::string> kinds_;
  std::chrono::milliseconds resend_after_;
  std::vector<platform::Ipv4> addresses_;
  platform::Clock::Monotonic sent_at_{};
};

// Reads datagrams until listen has passed since the call; on_datagram(bytes, datagram) returns
// true to stop early. after_read() runs after each other read, whether it found something or not.
template <class OnDatagram, class AfterRead = void (*)()>
void listen_for_answers(ProbeSocket& socket, const platform::Clock& clock, std::chrono::milliseconds listen,
                        OnDatagram&& on_datagram, AfterRead&& after_read = [] {}) {
  std::vector<std::uint8_t> buffer(4096);
  const auto started = clock.monotonic();
  while (clock.monotonic() - started < listen) {
    auto datagram = socket.receive(buffer);
    if (datagram) {
      const std::span<const std::uint8_t> bytes(buffer.data(), datagram->size);
      if (on_datagram(bytes, datagram.value())) return;
    }
    after_read();
  }
}

}  // namespace velto::discovery
