// Discovery and pairing messages ("velto.discovery.v1"): DiscoveryPacket, which describes its sender
// as a LanPeer with its LanPeerScreen entries, and their MessagePack writers and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace velto::protocol {

struct LanPeerScreen {
  std::string id;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
  bool is_primary = false;

  bool operator==(const LanPeerScreen&) const = default;
};

// Defaults are those a reader gives an absent key.
struct LanPeer {
  std::string id;
  std::string name;
  std::string platform;
  std::string machine_role;
  std::string cluster_id;
  bool pairing_required = false;
  std::string host;
  std::string ip;
  std::uint16_t transport_port = 47833;
  std::uint16_t quic_port = 0;
  std::string transport_public_key;
  std::uint16_t protocol_version = 1;
  std::uint64_t screen_count = 0;
  bool input_ready = false;
  bool upgrading = false;
  std::vector<LanPeerScreen> screens;
  std::string app_version;
  std::uint64_t last_seen_ms = 0;
  // Velto's own key, after the others: the sender's sharing is stopped (its runtime is). Peers that
  // do not know the key skip it; one that never sends it reads as sharing.
  bool sharing_stopped = false;
  // Not on the wire: heard in answer to a probe this machine sent, from this ip.
  bool answered_probe = false;
  // Not on the wire: the record names a saved device or controller by its id and carries its stored
  // key, from its ip or a proven one; a full peer table gives up such an entry last.
  bool saved = false;
  // Not on the wire: when (ms since 1970) a record of this peer last said that it takes input, that
  // it asks no pairing, that it shares, and that it speaks protocol version 1; 0: never. The peer
  // table keeps them.
  std::uint64_t said_ready_ms = 0;
  std::uint64_t said_paired_ms = 0;
  std::uint64_t said_sharing_ms = 0;
  std::uint64_t said_version_ms = 0;
  // Not on the wire: when a record last said the screens the entry holds.
  std::uint64_t said_screens_ms = 0;

  bool operator==(const LanPeer&) const = default;
};

// Kinds: "announce", "probe", "reply", "pair-request", "pair-challenge", "pair-confirm".
struct DiscoveryPacket {
  std::string protocol;
  std::string kind;
  LanPeer peer;
  std::optional<std::string> pairing_code;
  std::optional<std::string> pair_cluster_id;
  std::optional<std::string> pair_secret;
  std::optional<std::string> pairing_error;

  bool operator==(const DiscoveryPacket&) const = default;
};

// Writers: a map of 3 entries plus one per present pairing field (never nil); LanPeer always 19
// entries; LanPeerScreen always 8 with `scale` as float64.
Status serialize_discovery_packet(const DiscoveryPacket& packet, MsgpackWriter& writer);
void serialize_lan_peer(const LanPeer& peer, MsgpackWriter& writer);
void serialize_lan_peer_screen(const LanPeerScreen& screen, MsgpackWriter& writer);
Result<Bytes> encode(const DiscoveryPacket& packet);

// Readers (map or positional form); trailing bytes are ignored.
Result<DiscoveryPacket> deserialize_discovery_packet(std::span<const std::uint8_t> bytes,
                                                     std::size_t depth_limit = kDefaultDepthLimit);
Result<LanPeer> deserialize_lan_peer(std::span<const std::uint8_t> bytes,
                                     std::size_t depth_limit = kDefaultDepthLimit);
Result<LanPeerScreen> deserialize_lan_peer_screen(std::span<const std::uint8_t> bytes,
                                                  std::size_t depth_limit = kDefaultDepthLimit);

// An independent copy, screens included.
inline LanPeer clone_lan_peer(const LanPeer& peer) { return peer; }

}  // namespace velto::protocol
