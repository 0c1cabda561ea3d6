/*
 * Turns discovery packets, peers and screens into MessagePack and back. Reading is driven by
 * tables: a decode call ends in the read_value overload for its type, which hands read_record a
 * spec built from a field table, and nested records have tables of their own. Writing is done by
 * hand, the outer record calling the inner one's writer. Keys and their order therefore stand
 * twice, in table and writer, and a change to one needs the same change in the other.
 */
#include "protocol/discovery_packets.hpp"

#include "protocol/record_reader.hpp"

namespace velto::protocol {

// Declared ahead of the tables because the definitions need the finished specs, while the tables
// hold readers for members that are records themselves, such as `peer` and `screens`.
Status read_value(MsgpackReader& reader, LanPeerScreen& out);
Status read_value(MsgpackReader& reader, LanPeer& out);
Status read_value(MsgpackReader& reader, DiscoveryPacket& out);

namespace {

using enum Presence;

// No key has a default, so a screen must carry all of them. The positional form has no keys, so
// there an element's place in this order alone tells which field it is.
constexpr Field<LanPeerScreen> kScreenFields[] = {
    {"id", Required, &read_member<&LanPeerScreen::id>},
    {"name", Required, &read_member<&LanPeerScreen::name>},
    {"x", Required, &read_member<&LanPeerScreen::x>},
    {"y", Required, &read_member<&LanPeerScreen::y>},
    {"width", Required, &read_member<&LanPeerScreen::width>},
    {"height", Required, &read_member<&LanPeerScreen::height>},
    {"scale", Required, &read_member<&LanPeerScreen::scale>},
    {"isPrimary", Required, &read_member<&LanPeerScreen::is_primary>},
};
// The element count in the text is typed by hand, so a new field changes it along with the table,
// the map header and the writer.
constexpr RecordSpec<LanPeerScreen> kScreenSpec{"struct LanPeerScreen", "struct LanPeerScreen with 8 elements",
                                                kScreenFields};

// A Defaulted key may be missing, and the member then keeps its initialiser from the struct: no
// `transportPort` gives 47833, no `protocolVersion` gives 1. Members such as `answered_probe`,
// `saved` and the `said_` times have no entry here, so a sender cannot set them over the wire.
constexpr Field<LanPeer> kPeerFields[] = {
    {"id", Required, &read_member<&LanPeer::id>},
    {"name", Required, &read_member<&LanPeer::name>},
    {"platform", Required, &read_member<&LanPeer::platform>},
    {"machineRole", Defaulted, &read_member<&LanPeer::machine_role>},
    {"clusterId", Defaulted, &read_member<&LanPeer::cluster_id>},
    {"pairingRequired", Defaulted, &read_member<&LanPeer::pairing_required>},
    {"host", Required, &read_member<&LanPeer::host>},
    {"ip", Required, &read_member<&LanPeer::ip>},
    {"transportPort", Defaulted, &read_member<&LanPeer::transport_port>},
    {"quicPort", Defaulted, &read_member<&LanPeer::quic_port>},
    {"transportPublicKey", Defaulted, &read_member<&LanPeer::transport_public_key>},
    {"protocolVersion", Defaulted, &read_member<&LanPeer::protocol_version>},
    {"screenCount", Required, &read_member<&LanPeer::screen_count>},
    {"inputReady", Defaulted, &read_member<&LanPeer::input_ready>},
    {"upgrading", Defaulted, &read_member<&LanPeer::upgrading>},
    {"screens", Defaulted, &read_member<&LanPeer::screens>},
    {"appVersion", Required, &read_member<&LanPeer::app_version>},
    {"lastSeenMs", Required, &read_member<&LanPeer::last_seen_ms>},
    {"sharingStopped", Defaulted, &read_member<&LanPeer::sharing_stopped>},
};
constexpr RecordSpec<LanPeer> kPeerSpec{"struct LanPeer", "struct LanPeer with 19 elements", kPeerFields};

constexpr Field<DiscoveryPacket> kPacketFields[] = {
    {"protocol", Required, &read_member<&DiscoveryPacket::protocol>},
    {"kind", Required, &read_member<&DiscoveryPacket::kind>},
    {"peer", Required, &read_member<&DiscoveryPacket::peer>},
    {"pairingCode", Defaulted, &read_member<&DiscoveryPacket::pairing_code>},
    {"pairClusterId", Defaulted, &read_member<&DiscoveryPacket::pair_cluster_id>},
    {"pairSecret", Defaulted, &read_member<&DiscoveryPacket::pair_secret>},
    {"pairingError", Defaulted, &read_member<&DiscoveryPacket::pairing_error>},
};
constexpr RecordSpec<DiscoveryPacket> kPacketSpec{"struct DiscoveryPacket", "struct DiscoveryPacket with 7 elements",
                                                  kPacketFields};

// An absent value writes neither key nor nil, so the caller must leave it out of the map header's
// count too. Presence decides, not length: an empty string that is set still gets its entry.
void write_optional(MsgpackWriter& writer, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  writer.string(key);
  writer.string(*value);
}

}  // namespace

Status read_value(MsgpackReader& reader, LanPeerScreen& out) { return read_record(reader, kScreenSpec, out); }
Status read_value(MsgpackReader& reader, LanPeer& out) { return read_record(reader, kPeerSpec, out); }
Status read_value(MsgpackReader& reader, DiscoveryPacket& out) { return read_record(reader, kPacketSpec, out); }

void serialize_lan_peer_screen(const LanPeerScreen& screen, MsgpackWriter& writer) {
  // MessagePack states the number of pairs before the pairs themselves, so this must equal the
  // pairs written below; otherwise a reader would lose its place in the bytes that follow.
  writer.map_header(8);
  writer.string("id");
  writer.string(screen.id);
  writer.string("name");
  writer.string(screen.name);
  writer.string("x");
  writer.signed_integer(screen.x);
  writer.string("y");
  writer.signed_integer(screen.y);
  writer.string("width");
  writer.signed_integer(screen.width);
  writer.string("height");
  writer.signed_integer(screen.height);
  writer.string("scale");
  writer.float64(screen.scale);
  writer.string("isPrimary");
  writer.boolean(screen.is_primary);
}

void serialize_lan_peer(const LanPeer& peer, MsgpackWriter& writer) {
  writer.map_header(19);
  writer.string("id");
  writer.string(peer.id);
  writer.string("name");
  writer.string(peer.name);
  writer.string("platform");
  writer.string(peer.platform);
  writer.string("machineRole");
  writer.string(peer.machine_role);
  writer.string("clusterId");
  writer.string(peer.cluster_id);
  writer.string("pairingRequired");
  writer.boolean(peer.pairing_required);
  writer.string("host");
  writer.string(peer.host);
  writer.string("ip");
  writer.string(peer.ip);
  writer.string("transportPort");
  writer.unsigned_integer(peer.transport_port);
  writer.string("quicPort");
  writer.unsigned_integer(peer.quic_port);
  writer.string("transportPublicKey");
  writer.string(peer.transport_public_key);
  writer.string("protocolVersion");
  writer.unsigned_integer(peer.protocol_version);
  writer.string("screenCount");
  // Taken from its own member and not from screens.size(), so the count can differ from the length
  // of the array written below.
  writer.unsigned_integer(peer.screen_count);
  writer.string("inputReady");
  writer.boolean(peer.input_ready);
  writer.string("upgrading");
  writer.boolean(peer.upgrading);
  writer.string("screens");
  writer.array_header(static_cast<std::uint32_t>(peer.screens.size()));
  for (const auto& screen : peer.screens) {
    serialize_lan_peer_screen(screen, writer);
  }
  writer.string("appVersion");
  writer.string(peer.app_version);
  writer.string("lastSeenMs");
  writer.unsigned_integer(peer.last_seen_ms);
  writer.string("sharingStopped");
  writer.boolean(peer.sharing_stopped);
}

Status serialize_discovery_packet(const DiscoveryPacket& packet, MsgpackWriter& writer) {
  return guarded_write([&] {
    // Counted before anything is written because the header comes first. With only a pairing code
    // and a pair secret set this is 1 + 0 + 1 + 0 = 2, and the header says 5. A new optional field
    // needs a term here as well as its own write_optional call.
    const std::uint32_t optional_count = (packet.pairing_code ? 1 : 0) + (packet.pair_cluster_id ? 1 : 0) +
                                         (packet.pair_secret ? 1 : 0) + (packet.pairing_error ? 1 : 0);
    writer.map_header(3 + optional_count);
    writer.string("protocol");
    writer.string(packet.protocol);
    writer.string("kind");
    writer.string(packet.kind);
    writer.string("peer");
    serialize_lan_peer(packet.peer, writer);
    write_optional(writer, "pairingCode", packet.pairing_code);
    write_optional(writer, "pairClusterId", packet.pair_cluster_id);
    write_optional(writer, "pairSecret", packet.pair_secret);
    write_optional(writer, "pairingError", packet.pairing_error);
  });
}

Result<Bytes> encode(const DiscoveryPacket& packet) {
  Bytes out;
  MsgpackWriter writer(out);
  // A failed write may leave part of a packet in `out`; returning the failure drops that buffer,
  // so the caller gets whole packets or none.
  if (auto status = serialize_discovery_packet(packet, writer); !status) return status.failure();
  return out;
}

Result<DiscoveryPacket> deserialize_discovery_packet(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<DiscoveryPacket>(bytes, depth_limit);
}

Result<LanPeer> deserialize_lan_peer(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<LanPeer>(bytes, depth_limit);
}

Result<LanPeerScreen> deserialize_lan_peer_screen(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<LanPeerScreen>(bytes, depth_limit);
}

}  // namespace velto::protocol
