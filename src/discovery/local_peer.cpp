/*
 * Builds the record that presents this machine to its peers, packs records into discovery packets,
 * sends them over UDP and reads the ones that arrive. On the way out, the layout and the local
 * facts become a LanPeer, advertised_local_peer lays the running transport and flags over it, and
 * the encoder stamps the time before the socket gets the bytes. On the way in,
 * decode_discovery_packet filters the bytes and stamp_received_peer replaces the sender's address
 * and time with what this machine observed. Nothing here keeps state between calls.
 */
#include "discovery/local_peer.hpp"

#include <algorithm>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "discovery/host_text.hpp"
#include "discovery/local_address.hpp"
#include "layout/ids.hpp"
#include "layout/normalize.hpp"
#include "protocol/channels.hpp"

namespace velto::discovery {
namespace {

// Without a device in the "local" role the first one stands in, so null means the layout has no
// devices at all. The pointer leads into the layout and is good only while its device list stays
// unchanged.
const layout::Device* local_device(const layout::LayoutState& layout) {
  for (const auto& device : layout.devices) {
    if (device.role == "local") return &device;
  }
  return layout.devices.empty() ? nullptr : &layout.devices.front();
}

// Never yields a port below 1024: a result of 0 or 443 goes out as 1024, while 47000 stays. The
// template argument is needed because the port and the literal differ in type.
std::uint16_t effective_quic_port(std::uint16_t transport_port, std::uint16_t quic_port) {
  return std::max<std::uint16_t>(layout::reachable_quic_port(quic_port, transport_port), 1024);
}

}  // namespace

// The given clock sets only now_ms. The address comes from the process-wide cache, which runs on
// the system's clock, so it can be a few seconds older than now_ms.
LocalFacts system_local_facts(const platform::Clock& clock) {
  return LocalFacts{layout::cached_machine_name(), detect_local_address(), layout::now_ms(clock)};
}

bool is_unpaired_client(const layout::LayoutState& layout) {
  return layout.machineRole == "client" && layout.pairedControllers.empty();
}

LanPeer describe_local_peer(const layout::LayoutState& layout, const LocalFacts& facts) {
  const layout::Device* device = local_device(layout);
  const bool unpaired = is_unpaired_client(layout);
  LanPeer peer;
  peer.host = facts.machine_name.value_or("localhost");
  peer.ip = facts.local_address.value_or("127.0.0.1");
  const std::string slug = layout::make_slug(peer.host + "-" + peer.ip);
  peer.id = slug.empty() ? "peer-local" : "peer-" + slug;
  // Falls back on the raw machine name and not on peer.host, so a machine without a name is shown
  // as "This device" instead of "localhost".
  peer.name = (device && !layout::is_blank(device->name)) ? device->name : default_device_name(facts.machine_name);
  peer.platform = kLocalPlatform;
  peer.machine_role = layout.machineRole;
  // Tied to the same flag as pairing_required, so a record never names a cluster while it asks to
  // be paired.
  peer.cluster_id = unpaired ? std::string() : layout.clusterId;
  peer.pairing_required = unpaired;
  peer.transport_port = layout.transportPort;
  peer.quic_port = effective_quic_port(layout.transportPort, layout.quicPort);
  peer.transport_public_key = device ? device->transportPublicKey : std::string();
  peer.protocol_version = device ? device->protocolVersion : 1;
  if (device) {
    for (const auto& screen : device->screens) {
      peer.screens.push_back(protocol::LanPeerScreen{screen.id, screen.name, screen.x, screen.y, screen.width,
                                                     screen.height, screen.scale, screen.isPrimary});
    }
  }
  // Counted from the copied list, so count and list agree; without a device both are empty.
  peer.screen_count = peer.screens.size();
  // The layout cannot tell whether input or an upgrade is running; advertised_local_peer fills
  // both flags in from the runtime.
  peer.input_ready = false;
  peer.upgrading = false;
  peer.app_version = kAppVersion;
  peer.last_seen_ms = facts.now_ms;
  return peer;
}

LanPeer describe_local_peer(const layout::LayoutState& layout) { return describe_local_peer(layout, system_local_facts()); }

LanPeer advertised_local_peer(const layout::LayoutState& layout, const AdvertisedTransport& transport,
                              const AdvertisedFlags& flags, const LocalFacts& facts) {
  LanPeer peer = describe_local_peer(layout, facts);
  // The running transport's port goes out as it is, without the floor of 1024 applied to the
  // layout's port.
  peer.quic_port = transport.quic_port;
  peer.transport_public_key = transport.transport_public_key;
  peer.protocol_version = 1;
  // All three conditions must hold: a client in receive mode that has no paired controller, or
  // whose cluster is blank, still advertises false.
  peer.input_ready = flags.receive_only && !is_unpaired_client(layout) && !layout::is_blank(layout.clusterId);
  peer.upgrading = flags.upgrading;
  peer.sharing_stopped = !flags.sharing;
  return peer;
}

Result<protocol::Bytes> encode_discovery_packet(const std::string& kind, const LanPeer& peer,
                                                const PairingFields& pairing, const platform::Clock& clock) {
  DiscoveryPacket packet;
  packet.protocol = std::string(protocol::kDiscoveryChannel);
  packet.kind = kind;
  packet.peer = peer;
  // Stamped on the packet's own copy at each encoding, so a record built earlier goes out with a
  // fresh time and the caller's peer is unchanged.
  packet.peer.last_seen_ms = layout::now_ms(clock);
  packet.pairing_code = pairing.pairing_code;
  packet.pair_cluster_id = pairing.pair_cluster_id;
  packet.pair_secret = pairing.pair_secret;
  packet.pairing_error = pairing.pairing_error;
  auto bytes = protocol::encode(packet);
  if (!bytes) return fail_with("failed to encode discovery packet: ", bytes.error());
  return bytes;
}

Result<SocketAddress> resolve_target(const std::string& target) {
  auto split = split_host_and_port(target);
  if (!split.port) return fail("invalid socket address");
  // A literal address returns here and never reaches getaddrinfo, which may block on the network.
  if (auto literal = parse_ipv4(split.host)) return SocketAddress{*literal, *split.port};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type is asked for, since getaddrinfo may otherwise list the same address once per
  // type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  int error = getaddrinfo(split.host.c_str(), nullptr, &hints, &results);
  if (error != 0) return fail(gai_strerror(error));
  std::optional<SocketAddress> first;
  for (addrinfo* entry = results; entry != nullptr && !first; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    sockaddr_in in{};
    // Copied instead of cast, which avoids reading the generic sockaddr through a pointer to
    // another type.
    std::memcpy(&in, entry->ai_addr, sizeof in);
    first = SocketAddress{SocketAddress::from_sockaddr(in).ip, *split.port};
  }
  // The list is released before either return; first holds a copy and does not point into it.
  freeaddrinfo(results);
  if (!first) return fail("no addresses to send data to");
  return *first;
}

// The empty braces leave the pairing fields unset, so these packets carry no code or secret.
Status send_discovery_packet(UdpSocket& socket, const std::string& kind, const LanPeer& peer,
                             const SocketAddress& target, const platform::Clock& clock) {
  auto bytes = encode_discovery_packet(kind, peer, {}, clock);
  if (!bytes) return bytes.failure();
  if (auto sent = socket.send_to(*bytes, target); !sent) return fail_with("failed to send discovery packet: ", sent.error());
  return success();
}

Status send_discovery_packet(UdpSocket& socket, const std::string& kind, const LanPeer& peer,
                             const std::string& target, const platform::Clock& clock) {
  // Encoding comes first, so a packet that cannot be encoded costs no name look-up. The look-up
  // itself runs on the calling thread and can hold it up.
  auto bytes = encode_discovery_packet(kind, peer, {}, clock);
  if (!bytes) return bytes.failure();
  auto address = resolve_target(target);
  if (!address) return fail_with("failed to send discovery packet: ", address.error());
  if (auto sent = socket.send_to(*bytes, *address); !sent) return fail_with("failed to send discovery packet: ", sent.error());
  return success();
}

// Malformed bytes, nesting beyond the depth limit and a packet of another protocol all give
// nullopt; the caller cannot tell them apart.
std::optional<DiscoveryPacket> decode_discovery_packet(std::span<const std::uint8_t> bytes) {
  auto packet = protocol::deserialize_discovery_packet(bytes, protocol::kDefaultDepthLimit);
  if (!packet) return std::nullopt;
  if (packet->protocol != protocol::kDiscoveryChannel) return std::nullopt;
  return std::move(packet).value();
}

std::optional<ReceivedPacket> stamp_received_peer(DiscoveryPacket packet, const std::string& sender_ip,
                                                  const std::string& local_id, const platform::Clock& clock) {
  if (packet.peer.id == local_id) return std::nullopt;
  LanPeer& peer = packet.peer;
  // The address the datagram came from replaces whatever address the sender wrote into its record.
  peer.ip = sender_ip;
  // Port 0 means none was announced: with a transport port of 47000 the QUIC port becomes 47000
  // too.
  if (peer.quic_port == 0) peer.quic_port = peer.transport_port;
  const std::uint16_t sent_version = peer.protocol_version;
  if (peer.protocol_version == 0) peer.protocol_version = 1;
  // With a key present, a sent version of 0 or 1 keeps the announced flag and 2 clears it.
  if (layout::is_blank(peer.transport_public_key) || sent_version >= 2) peer.input_ready = false;
  // The receiver's clock replaces the sender's, so the ages of peers are comparable even when
  // their clocks differ.
  peer.last_seen_ms = layout::now_ms(clock);
  return ReceivedPacket{std::move(packet.kind), std::move(packet.peer), std::move(packet.pairing_code),
                        std::move(packet.pair_cluster_id), std::move(packet.pair_secret)};
}

}  // namespace velto::discovery
