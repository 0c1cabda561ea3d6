// This machine as its peers see it, and the discovery datagrams that carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "common/version.hpp"
#include "discovery/udp_socket.hpp"
#include "layout/records.hpp"
#include "platform/clock.hpp"
#include "protocol/discovery_packets.hpp"

namespace velto::discovery {

using protocol::DiscoveryPacket;
using protocol::LanPeer;

inline constexpr const char* kLocalPlatform = "linux";
inline constexpr const char* kAppVersion = kVersion;

// What describe_local_peer needs of the machine beside the layout.
struct LocalFacts {
  std::optional<std::string> machine_name;   // the cached machine name
  std::optional<std::string> local_address;  // detect_local_address
  std::uint64_t now_ms = 0;
};
LocalFacts system_local_facts(const platform::Clock& clock = platform::system_clock());

// The layout's local device described as a LanPeer; its id is "peer-" and the slug of host-ip.
LanPeer describe_local_peer(const layout::LayoutState& layout, const LocalFacts& facts);
LanPeer describe_local_peer(const layout::LayoutState& layout);

// What this machine sends: the record with the running transport's key and port and the flags.
struct AdvertisedTransport {
  std::string transport_public_key;
  std::uint16_t quic_port = 0;
};
struct AdvertisedFlags {
  bool receive_only = false;  // the input runtime runs in the "receive" input mode
  bool upgrading = false;
  bool sharing = false;  // the runtime is started

  bool operator==(const AdvertisedFlags&) const = default;
};
LanPeer advertised_local_peer(const layout::LayoutState& layout, const AdvertisedTransport& transport,
                              const AdvertisedFlags& flags, const LocalFacts& facts);

// A client without paired controllers: it asks to be paired and advertises no cluster.
bool is_unpaired_client(const layout::LayoutState& layout);

struct PairingFields {
  std::optional<std::string> pairing_code;
  std::optional<std::string> pair_cluster_id;
  std::optional<std::string> pair_secret;
  std::optional<std::string> pairing_error;
};

// "failed to encode discovery packet: {}".
Result<protocol::Bytes> encode_discovery_packet(const std::string& kind, const LanPeer& peer,
                                                const PairingFields& pairing = {},
                                                const platform::Clock& clock = platform::system_clock());
// "failed to send discovery packet: {}"; a target text is resolved at every send.
Status send_discovery_packet(UdpSocket& socket, const std::string& kind, const LanPeer& peer,
                             const std::string& target, const platform::Clock& clock = platform::system_clock());
Status send_discovery_packet(UdpSocket& socket, const std::string& kind, const LanPeer& peer,
                             const SocketAddress& target, const platform::Clock& clock = platform::system_clock());
// Resolves "host:port" to its first IPv4 address; the cause on failure.
Result<SocketAddress> resolve_target(const std::string& target);

std::optional<DiscoveryPacket> decode_discovery_packet(std::span<const std::uint8_t> bytes);

struct ReceivedPacket {
  std::string kind;
  LanPeer peer;
  std::optional<std::string> pairing_code;
  std::optional<std::string> pair_cluster_id;
  std::optional<std::string> pair_secret;
};
// None for this machine's own packet; otherwise the peer with the sender's address as ip, its QUIC
// port filled, inputReady cleared without a key or for protocol 2 and later, and the receive time.
std::optional<ReceivedPacket> stamp_received_peer(DiscoveryPacket packet, const std::string& sender_ip,
                                                  const std::string& local_id,
                                                  const platform::Clock& clock = platform::system_clock());

}  // namespace velto::discovery
