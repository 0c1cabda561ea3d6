/*
 * Sends discovery packets on a short-lived socket and collects the answers that arrive within a
 * fixed time. The scan fires one sweep and then listens for the whole period, merging answers by
 * peer id; the host probe repeats its packets while it listens and ends at the first accepted
 * answer. Both pass what they receive through accept_lan_datagram, so a change there affects both.
 * Send errors are ignored throughout: an unreachable target shows only as a missing answer, while
 * failing to open or set up the socket is reported.
 */
#include "discovery/probe_lan.hpp"

#include <algorithm>

#include <spdlog/fmt/fmt.h>

#include "discovery/directed_probe.hpp"
#include "discovery/host_text.hpp"
#include "discovery/peer_table.hpp"
#include "discovery/ports.hpp"
#include "discovery/targets.hpp"

namespace velto::discovery {
namespace {

// "a.b.c.d:p" as a socket address; none for host names.
std::optional<SocketAddress> numeric_target(const std::string& target) {
  const auto split = split_host_and_port(target);
  // A target without a port is skipped by the sender, so target lists must carry the port in the
  // text.
  if (!split.port) return std::nullopt;
  const auto ip = parse_ipv4(split.host);
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, *split.port};
}

void send_to_targets(ProbeSocket& socket, const protocol::Bytes& bytes, const std::vector<std::string>& targets) {
  for (const auto& target : targets) {
    const auto address = numeric_target(target);
    if (!address) continue;
    (void)socket.send_to(bytes, *address);
  }
}

std::vector<std::uint16_t> ports_for(const HostAndPort& split, std::uint16_t discovery_port) {
  if (split.port) return {*split.port};
  return candidate_discovery_ports(discovery_port);
}

}  // namespace

LanPeer local_peer_for_sending(const layout::LayoutState& layout, const std::optional<AdvertisedTransport>& transport,
                               const LocalFacts& facts) {
  auto peer = describe_local_peer(layout, facts);
  if (transport) {
    peer.transport_public_key = transport->transport_public_key;
    peer.quic_port = transport->quic_port;
    peer.protocol_version = 1;
  }
  return peer;
}

std::uint16_t discovery_port_for_sending(const layout::LayoutState& layout) {
  if (layout.transportPortMode == "auto") return kDefaultDiscoveryPort;
  return std::max(layout.transportPort, kLowestUsablePort);
}

std::vector<std::string> lan_scan_targets(std::string_view first_three_octets, int own_last_octet,
                                          const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> targets;
  targets.reserve(254 * ports.size());
  // Leaves out 0 and 255, the network and broadcast addresses of a /24. With 8 ports and an own
  // octet in range this gives 253 * 8 = 2024 targets.
  for (int n = 1; n <= 254; ++n) {
    if (n == own_last_octet) continue;
    for (auto port : ports) targets.push_back(fmt::format("{}.{}:{}", first_three_octets, n, port));
  }
  return targets;
}

std::optional<LanPeer> accept_lan_datagram(std::span<const std::uint8_t> bytes, const std::string& sender_ip,
                                           const LanPeer& local, const platform::Clock& clock) {
  auto packet = decode_discovery_packet(bytes);
  if (!packet) return std::nullopt;
  auto received = stamp_received_peer(std::move(*packet), sender_ip, local.id, clock);
  if (!received || !accepts_discovery_answer(local, received->peer)) return std::nullopt;
  // Set only after the answer rule has passed. record_peer_seen carries this mark over to later
  // announcements as long as they come from the same ip.
  received->peer.answered_probe = true;
  return std::move(received->peer);
}

Result<std::vector<LanPeer>> scan_lan(const LanPeer& local, std::uint16_t port, const ProbeEnvironment& env) {
  auto& network = *env.network;
  const auto& clock = network.clock();
  auto opened = network.open_socket();
  if (!opened) return fail("failed to open UDP scan socket: " + opened.error());
  auto& socket = *opened.value();
  // Needed before the first send: the system refuses datagrams to broadcast addresses on a socket
  // without this option, and the ignored send errors would hide that.
  if (auto status = socket.enable_broadcast(); !status) return fail("failed to enable UDP broadcast: " + status.error());
  if (auto status = socket.set_read_timeout_ms(env.timings.scan_receive_timeout_ms); !status)
    return fail("failed to set UDP scan timeout: " + status.error());

  const auto addresses = network.local_addresses();
  const auto ports = candidate_discovery_ports(port);
  for (const auto& target : broadcast_targets(port, addresses)) {
    auto bytes = encode_discovery_packet("announce", local, {}, clock);
    if (!bytes) continue;
    send_to_targets(socket, *bytes, {target});
  }

  // Every host of each local /24, whatever the real netmask.
  std::vector<std::string> hosts;
  for (auto address : addresses) {
    const auto text = ipv4_text(address);
    const auto prefix = text.substr(0, text.rfind('.'));
    const auto own = lan_scan_targets(prefix, static_cast<int>(address & 0xffu), ports);
    hosts.insert(hosts.end(), own.begin(), own.end());
  }
  sort_targets(hosts);
  // All sending is done before the first read. Early answers wait in the socket's receive buffer,
  // and the listening time starts only after the last send.
  if (auto bytes = encode_discovery_packet("announce", local, {}, clock)) send_to_targets(socket, *bytes, hosts);

  // A private list with the default table settings: a later answer replaces an earlier one of the
  // same id, but one with another key under that id is ignored while the first is held.
  std::vector<LanPeer> heard;
  listen_for_answers(socket, clock, env.timings.scan_listen, [&](auto bytes, const Datagram& datagram) {
    if (auto peer = accept_lan_datagram(bytes, datagram.sender.ip_text(), local, clock))
      record_peer_seen(heard, std::move(*peer), clock);
    // Never stops early, since further peers may still answer.
    return false;
  });
  return heard;
}

// Keeps references to the socket, the network and the local peer, so all three must outlive this
// object. The host is resolved once, here, and resends reuse the result.
HostSender::HostSender(ProbeSocket& socket, ProbeNetwork& network, const LanPeer& local, std::string host,
                       std::vector<std::uint16_t> ports, std::vector<std::string> kinds,
                       std::chrono::milliseconds resend_after)
    : socket_(socket),
      network_(network),
      local_(local),
      host_(std::move(host)),
      ports_(std::move(ports)),
      kinds_(std::move(kinds)),
      resend_after_(resend_after) {
  // A failed lookup is not reported. The address list stays empty, so nothing is sent and
  // is_address rejects every sender; a probe then listens its full time and ends with the "no
  // velto peer answered" error.
  if (auto addresses = network_.resolve(host_)) addresses_ = std::move(addresses.value());
  send();
}

bool HostSender::is_address(platform::Ipv4 ip) const {
  // Compares with all resolved addresses although packets go only to the first, because a host
  // with several may answer from another one.
  return std::find(addresses_.begin(), addresses_.end(), ip) != addresses_.end();
}

void HostSender::after_read() {
  if (network_.clock().monotonic() - sent_at_ >= resend_after_) send();
}

void HostSender::send() {
  // Taken before the packets go out, so the resend interval runs from the start of one round to
  // the start of the next.
  sent_at_ = network_.clock().monotonic();
  if (addresses_.empty()) return;
  for (const auto& kind : kinds_) {
    for (auto port : ports_) {
      auto bytes = encode_discovery_packet(kind, local_, {}, network_.clock());
      if (!bytes) continue;
      (void)socket_.send_to(*bytes, SocketAddress{addresses_.front(), port});
    }
  }
}

std::string udp_port_text(const std::vector<std::uint16_t>& ports) {
  if (ports.size() == 1) return fmt::format("UDP {}", ports.front());
  if (ports.empty()) return "UDP";
  // Reads as a range, so the ports must be consecutive and ascending, as candidate_discovery_ports
  // returns them: 47833 to 47840 gives "UDP 47833-47840".
  return fmt::format("UDP {}-{}", ports.front(), ports.back());
}

Result<LanPeer> probe_lan_host(const LanPeer& local, std::string_view host_text, std::uint16_t port,
                               const ProbeEnvironment& env) {
  auto& network = *env.network;
  const auto split = split_host_and_port(trim(host_text));
  const auto ports = ports_for(split, port);
  auto opened = network.open_socket();
  if (!opened) return fail("failed to open UDP probe socket: " + opened.error());
  // `opened` owns the socket; it has to live as long as this reference and the sender built on it.
  auto& socket = *opened.value();
  if (auto status = socket.set_read_timeout_ms(env.timings.probe_receive_timeout_ms); !status)
    return fail("failed to set UDP probe timeout: " + status.error());

  // The resend interval equals the read time-out, so a quiet socket leads to a new round about
  // every 250 ms by default.
  HostSender sending(socket, network, local, split.host, ports, {"probe"},
                     std::chrono::milliseconds(env.timings.probe_receive_timeout_ms));
  std::optional<LanPeer> answer;
  listen_for_answers(
      socket, network.clock(), env.timings.probe_listen,
      [&](auto bytes, const Datagram& datagram) {
        // Only the probed host answers for itself.
        if (!sending.is_address(datagram.sender.ip)) return false;
        // Cannot overwrite a good answer with an empty one: the first accepted datagram ends the
        // listening.
        answer = accept_lan_datagram(bytes, datagram.sender.ip_text(), local, network.clock());
        return answer.has_value();
      },
      [&] { sending.after_read(); });
  if (answer) return std::move(*answer);
  return fail(fmt::format(
      "no velto peer answered at {} ({}); make sure velto is running on that device and UDP is allowed", split.host,
      udp_port_text(ports)));
}

}  // namespace velto::discovery
