/*
 * Pins the MessagePack form of discovery packets and of the peer and screen records nested in
 * them. The expected bytes are nested the same way: kScreen sits inside the bytes of a peer, and a
 * peer sits inside each packet. Golden checks compare the writers' output with these bytes, and
 * the remaining tests feed the readers shortened, positional or nil forms to fix which fields are
 * required, which have defaults and what each error says. Keeping the form stable matters because
 * other programs on the network write and read the same records.
 */
#include <gtest/gtest.h>

#include "protocol/discovery_packets.hpp"
#include "sample_records.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::hex;
using test::sample_peer;
using test::sample_screen;
using test::wire;

// 88 opens a map of eight pairs. d1 f8 80 is a signed 16-bit integer, -1920, so this screen lies
// left of the origin. The scale 1.0 is written as a full float64.
const Bytes kScreen = wire({"88", "a2 'id", "a9 'display-1", "a4 'name", "a4 'Main", "a1 'x", "d1 f8 80", "a1 'y",
                            "00", "a5 'width", "cd 07 80", "a6 'height", "cd 04 38", "a5 'scale",
                            "cb 3f f0 00 00 00 00 00 00", "a9 'isPrimary", "c3"});

// A peer with every key the Windows and macOS peers write; Velto's writer adds one of its own last.
Bytes peer_bytes(const char* head, const Bytes& tail) {
  // The head carries the number of pairs, so it must agree with the tail: the fixed part holds 18
  // (de 00 12), and each pair in the tail adds one. The de form is needed because the one-byte map
  // header stops at 15. The closing 91 opens a list of one screen, which kScreen fills. The port
  // bytes ba d9 are 47833.
  return concat({wire({head, "a2 'id", "bb 'peer-office-pc-192-168-1-20", "a4 'name", "a9 'Office PC", "a8 'platform",
                       "a7 'windows", "ab 'machineRole", "a6 'server", "a9 'clusterId", "a0", "af 'pairingRequired",
                       "c2", "a4 'host", "a9 'Office PC", "a2 'ip", "ac '192.168.1.20", "ad 'transportPort",
                       "cd ba d9", "a8 'quicPort", "cd ba da", "b2 'transportPublicKey", "a3 'key",
                       "af 'protocolVersion", "01", "ab 'screenCount", "01", "aa 'inputReady", "c3", "a9 'upgrading",
                       "c2", "a7 'screens", "91"}),
                 kScreen,
                 wire({"aa 'appVersion", "ae '0.9.13-beta.99", "aa 'lastSeenMs", "cf 00 00 01 8b cf e5 68 00"}),
                 tail});
}
const Bytes kCommonPeer = peer_bytes("de 00 12", {});
// Nineteen pairs, 0x13: the eighteen common ones and sharingStopped set to false. This is what
// Velto's own writer must produce.
const Bytes kPeer = peer_bytes("de 00 13", wire({"ae 'sharingStopped", "c2"}));

const std::string kClusterId = "cluster-0123456789abcdef0123456789abcdef";
const std::string kPairSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(DiscoveryPackets, WritesTheGoldenForms) {
  Bytes screen;
  MsgpackWriter screen_writer(screen);
  // The record is written without a packet around it, so a mistake in the screen shows here before
  // it surfaces inside the larger forms below.
  serialize_lan_peer_screen(sample_screen(), screen_writer);
  EXPECT_EQ(hex(screen), hex(kScreen));

  Bytes peer;
  MsgpackWriter peer_writer(peer);
  serialize_lan_peer(sample_peer(), peer_writer);
  EXPECT_EQ(hex(peer), hex(kPeer));

  DiscoveryPacket announce;
  announce.protocol = "velto.discovery.v1";
  announce.kind = "announce";
  announce.peer = sample_peer();
  // 83 is three pairs: the pairing fields are unset, so their keys are left out instead of being
  // written as nil.
  const Bytes announce_bytes =
      concat({wire({"83 a8 'protocol", "b2 'velto.discovery.v1", "a4 'kind", "a8 'announce", "a4 'peer"}), kPeer});
  EXPECT_EQ(hex(encode(announce).value()), hex(announce_bytes));

  DiscoveryPacket confirm = announce;
  confirm.kind = "pair-confirm";
  confirm.pairing_code = "123456";
  confirm.pair_cluster_id = kClusterId;
  confirm.pair_secret = kPairSecret;
  // The three pairing fields raise the count to six. The cluster id has 40 characters (0x28) and
  // the secret 64 (0x40); both are past the 31 that a one-byte string header can count, so each
  // takes d9 and a length byte.
  const Bytes confirm_bytes = concat(
      {wire({"86 a8 'protocol", "b2 'velto.discovery.v1", "a4 'kind", "ac 'pair-confirm", "a4 'peer"}), kPeer,
       wire({"ab 'pairingCode", "a6 '123456", "ad 'pairClusterId", "d9 28", "'" + kClusterId, "aa 'pairSecret",
             "d9 40", "'" + kPairSecret})});
  EXPECT_EQ(hex(encode(confirm).value()), hex(confirm_bytes));

  EXPECT_EQ(deserialize_discovery_packet(confirm_bytes).value(), confirm);
  EXPECT_EQ(deserialize_discovery_packet(announce_bytes).value(), announce);
}

// Velto says whether its sharing is stopped in a key of its own: a peer that never writes it reads
// as sharing, and the key is the writer's last, so a reader that skips unknown keys loses nothing.
TEST(DiscoveryPackets, SharingStoppedIsVeltosOwnLastKeyAndAbsentMeansSharing) {
  // The bytes lack sharingStopped, yet the result must equal the sample peer, whose own form
  // carries the key as false.
  const auto common = deserialize_lan_peer(kCommonPeer);
  ASSERT_TRUE(common) << common.error();
  EXPECT_EQ(*common, sample_peer());
  EXPECT_FALSE(common->sharing_stopped);

  LanPeer stopped = sample_peer();
  stopped.sharing_stopped = true;
  Bytes out;
  MsgpackWriter writer(out);
  serialize_lan_peer(stopped, writer);
  // Only the last byte differs from kPeer: c3 for true instead of c2.
  EXPECT_EQ(hex(out), hex(peer_bytes("de 00 13", wire({"ae 'sharingStopped", "c3"}))));
  EXPECT_EQ(deserialize_lan_peer(out).value(), stopped);
}

TEST(DiscoveryPackets, WholeScaleIsFloat64AndReadsFromAnInteger) {
  LanPeerScreen screen = sample_screen();
  // A whole number tempts a writer to use the short integer form. The test demands cb and eight
  // bytes, so the type of the field does not change with its value.
  screen.scale = 2.0;
  Bytes out;
  MsgpackWriter writer(out);
  serialize_lan_peer_screen(screen, writer);
  // The searched text is a5 and the letters of scale in hex, followed at once by the float64 for
  // 2.0. It depends on hex printing lowercase pairs with single spaces between them.
  EXPECT_NE(hex(out).find("a5 73 63 61 6c 65 cb 40 00 00 00 00 00 00 00"), std::string::npos);

  // Readers are more lenient than the writer: the scale arrives here as the integer 02 and must
  // still give 2.0.
  const Bytes integer_scale = wire({"88", "a2 'id", "a1 'a", "a4 'name", "a0", "a1 'x", "00", "a1 'y", "00",
                                    "a5 'width", "10", "a6 'height", "10", "a5 'scale", "02", "a9 'isPrimary", "c2"});
  EXPECT_EQ(deserialize_lan_peer_screen(integer_scale).value().scale, 2.0);
}

TEST(DiscoveryPackets, AbsentPeerFieldsTakeTheirDefaults) {
  // These eight keys are the required ones; the test after this one drops each in turn.
  const Bytes minimal = wire({"88", "a2 'id", "a1 'p", "a4 'name", "a1 'n", "a8 'platform", "a7 'windows", "a4 'host",
                              "a1 'h", "a2 'ip", "a1 'i", "ab 'screenCount", "00", "aa 'appVersion", "a1 'v",
                              "aa 'lastSeenMs", "00"});
  const auto peer = deserialize_lan_peer(minimal);
  ASSERT_TRUE(peer) << peer.error();
  // The default transport port is a real port number, while a missing quicPort reads as 0.
  EXPECT_EQ(peer->transport_port, 47833);
  EXPECT_EQ(peer->quic_port, 0);
  EXPECT_EQ(peer->protocol_version, 1);
  EXPECT_TRUE(peer->screens.empty());
  EXPECT_FALSE(peer->pairing_required);
}

TEST(DiscoveryPackets, RequiredPeerAndScreenFieldsAreEnforced) {
  // Rebuilds the minimal peer without one key.
  const std::vector<std::pair<std::string, Bytes>> entries = {
      {"id", wire({"a2 'id", "a1 'p"})},          {"name", wire({"a4 'name", "a1 'n"})},
      {"platform", wire({"a8 'platform", "a0"})}, {"host", wire({"a4 'host", "a1 'h"})},
      {"ip", wire({"a2 'ip", "a1 'i"})},          {"screenCount", wire({"ab 'screenCount", "00"})},
      {"appVersion", wire({"aa 'appVersion", "a0"})}, {"lastSeenMs", wire({"aa 'lastSeenMs", "00"})},
  };
  for (const auto& [dropped, unused] : entries) {
    // A one-byte map header is 0x80 plus the number of pairs, here 0x80 + 8 - 1 = 0x87. This holds
    // only up to 15 pairs, so a much longer list of entries would need another header.
    Bytes map = {static_cast<std::uint8_t>(0x80 + entries.size() - 1)};
    for (const auto& [key, entry] : entries) {
      if (key != dropped) map.insert(map.end(), entry.begin(), entry.end());
    }
    const auto peer = deserialize_lan_peer(map);
    ASSERT_FALSE(peer) << dropped;
    // The error must name the dropped key, which also shows that the seven keys left in were
    // accepted.
    EXPECT_EQ(peer.error(), "missing field `" + dropped + "`");

    // The same broken peer is placed in an otherwise complete packet: its failure must fail the
    // whole packet and not leave an empty peer.
    const Bytes packet = concat({wire({"83 a8 'protocol", "b2 'velto.discovery.v1", "a4 'kind", "a5 'probe",
                                       "a4 'peer"}),
                                 map});
    EXPECT_FALSE(deserialize_discovery_packet(packet)) << dropped;
  }
  // Seven of the eight screen keys. The scale is again an integer, which is accepted, so the
  // missing isPrimary is the only thing to report.
  const Bytes screen_without_primary = wire({"87", "a2 'id", "a1 'a", "a4 'name", "a0", "a1 'x", "00", "a1 'y", "00",
                                             "a5 'width", "10", "a6 'height", "10", "a5 'scale", "01"});
  EXPECT_EQ(deserialize_lan_peer_screen(screen_without_primary).error(), "missing field `isPrimary`");
}

TEST(DiscoveryPackets, PositionalFormsAndNilPairingFields) {
  // An array carries the fields by position. Protocol, kind and peer are enough, and the fields
  // after them read as unset.
  const Bytes three = concat({wire({"93", "b2 'velto.discovery.v1", "a5 'probe"}), kPeer});
  const auto packet = deserialize_discovery_packet(three);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_FALSE(packet->pairing_code);

  // Two elements stop before the peer, which has no default. The message names the full length of
  // 7, although three would do.
  EXPECT_EQ(deserialize_discovery_packet(wire({"92", "b2 'velto.discovery.v1", "a5 'probe"})).error(),
            "invalid length 2, expected struct DiscoveryPacket with 7 elements");

  // Three fields, four nils and one string make eight. The first seven read well, so the error is
  // about the leftover element and differs in wording from the one for a short array.
  const Bytes eight = concat({wire({"98", "b2 'velto.discovery.v1", "a5 'probe"}), kPeer,
                              wire({"c0 c0 c0 c0 a1 'x"})});
  EXPECT_EQ(deserialize_discovery_packet(eight).error(), "array had incorrect length, expected 7");

  // A nil pairing code is accepted and reads the same as a missing key.
  const Bytes nil_code = concat({wire({"84 a8 'protocol", "b2 'velto.discovery.v1", "a4 'kind", "a5 'probe",
                                       "a4 'peer"}),
                                 kPeer, wire({"ab 'pairingCode", "c0"})});
  const auto with_nil = deserialize_discovery_packet(nil_code);
  ASSERT_TRUE(with_nil) << with_nil.error();
  EXPECT_FALSE(with_nil->pairing_code);
}

}  // namespace
}  // namespace velto::protocol
