// The local peer record, received packets, the peer table, the reply rules and the merge.
#include <gtest/gtest.h>

#include <cmath>

#include "discovery/directed_probe.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/merge.hpp"
#include "discovery/peer_table.hpp"
#include "discovery/responder.hpp"
#include "platform/fake/clock.hpp"
#include "protocol/msgpack_reader.hpp"
#include "support/log_capture.hpp"

namespace velto::discovery {
namespace {

using layout::Device;
using layout::LayoutState;
using layout::PairedController;

// Ages in the tests are offsets from this millisecond time, so kNow - 90'001 is an entry last
// heard 90'001 ms ago on a clock started here. It is signed, while last_seen_ms is unsigned, hence
// the casts in the comparisons.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The local device is the sole entry, at index 0, so a device a test pushes afterwards is
// devices[1]. Its screen spans x 0 to 1920; the placement numbers in the merge tests depend on
// that width.
LayoutState local_layout() {
  LayoutState layout;
  layout.clusterId = "cluster-a";
  Device local;
  local.id = "local-device";
  local.role = "local";
  local.name = "Studio PC";
  local.transportPublicKey = "LOCALKEY";
  local.screens.push_back(layout::Screen{"local-display-1", "local-device", "Main", 0, 0, 1920, 1080, 1.5, true});
  layout.devices.push_back(local);
  return layout;
}

// These peers share one address and have no key, and the name repeats the id. A test about
// addresses, keys or names must set those fields itself, or two peers will look alike there.
LanPeer peer(std::string id, std::uint64_t last_seen = kNow) {
  LanPeer p;
  p.id = std::move(id);
  p.name = p.id;
  p.ip = "192.0.2.1";
  p.last_seen_ms = last_seen;
  return p;
}

TEST(LocalPeer, DescribesTheLocalDevice) {
  LanPeer local = describe_local_peer(local_layout(), LocalFacts{"Studio PC", "10.0.0.5", 42});
  EXPECT_EQ(local.id, "peer-studio-pc-10-0-0-5");
  EXPECT_EQ(local.name, "Studio PC");
  EXPECT_EQ(local.platform, "linux");
  EXPECT_EQ(local.host, "Studio PC");
  EXPECT_EQ(local.ip, "10.0.0.5");
  EXPECT_EQ(local.cluster_id, "cluster-a");
  EXPECT_FALSE(local.pairing_required);
  EXPECT_EQ(local.transport_public_key, "LOCALKEY");
  ASSERT_EQ(local.screens.size(), 1u);
  EXPECT_EQ(local.screens[0], (protocol::LanPeerScreen{"local-display-1", "Main", 0, 0, 1920, 1080, 1.5, true}));
  EXPECT_EQ(local.screen_count, 1u);
  EXPECT_EQ(local.app_version, "0.9.13-beta.99");
  EXPECT_EQ(local.last_seen_ms, 42u);

  LanPeer bare = describe_local_peer(LayoutState{}, LocalFacts{std::nullopt, std::nullopt, 0});
  EXPECT_EQ(bare.id, "peer-localhost-127-0-0-1");
  EXPECT_EQ(bare.name, "This device");
  EXPECT_EQ(bare.protocol_version, 1);
  EXPECT_TRUE(bare.transport_public_key.empty());
}

TEST(LocalPeer, BlankNameUnpairedClientAndQuicPorts) {
  LayoutState layout = local_layout();
  // A name of spaces counts as missing, so the name from the facts is used instead of announcing a
  // blank one.
  layout.devices[0].name = "   ";
  // A client with no paired controller asks for pairing and withholds its cluster, although the
  // layout still holds "cluster-a". Otherwise others could take it for a member already.
  layout.machineRole = "client";
  LanPeer local = describe_local_peer(layout, LocalFacts{"Desk", "10.0.0.5", 0});
  EXPECT_EQ(local.name, "Desk");
  EXPECT_TRUE(local.pairing_required);
  EXPECT_EQ(local.cluster_id, "");

  struct Case {
    std::uint16_t transport, quic, expected;
  };
  // A QUIC port of 0 is derived as the transport port plus one, 47833 giving 47834. 65535 has no
  // successor in 16 bits and stays as it is instead of wrapping to 0. A port that is set is raised
  // to at least 1024, so 80 becomes 1024 and 5000 is kept.
  for (const Case& c : {Case{47833, 0, 47834}, Case{65535, 0, 65535}, Case{47833, 80, 1024}, Case{47833, 5000, 5000}}) {
    layout.transportPort = c.transport;
    layout.quicPort = c.quic;
    EXPECT_EQ(describe_local_peer(layout, LocalFacts{}).quic_port, c.expected) << c.transport << "/" << c.quic;
  }
}

TEST(LocalPeer, AdvertisedRecordTakesTheTransportAndTheFlags) {
  struct Case {
    std::string role;
    std::string cluster;
    bool controllers, receive_only, expected_ready;
  };
  // Ready needs receive_only together with a role that can be used: a server with a cluster that
  // is not blank, or a client with a paired controller. A client's cluster alone is not enough, as
  // the fourth row shows.
  const std::vector<Case> cases = {
      {"server", "cluster-a", false, true, true},  {"server", "cluster-a", false, false, false},
      {"server", "  ", false, true, false},        {"client", "cluster-a", false, true, false},
      {"client", "cluster-a", true, true, true},
  };
  for (const auto& c : cases) {
    LayoutState layout = local_layout();
    layout.machineRole = c.role;
    layout.clusterId = c.cluster;
    if (c.controllers) layout.pairedControllers.push_back(PairedController{});
    // The running transport's key and port win over the layout, which holds LOCALKEY and would
    // otherwise have its port derived. Sharing is driven by the same column as receive_only, so
    // both values of sharing_stopped are met without a column of their own.
    LanPeer local = advertised_local_peer(layout, AdvertisedTransport{"KEY", 50001},
                                          AdvertisedFlags{.receive_only = c.receive_only, .upgrading = true, .sharing = c.receive_only},
                                          LocalFacts{});
    EXPECT_EQ(local.input_ready, c.expected_ready) << c.role << " " << c.cluster << " " << c.receive_only;
    EXPECT_EQ(local.transport_public_key, "KEY");
    EXPECT_EQ(local.quic_port, 50001);
    EXPECT_TRUE(local.upgrading);
    EXPECT_EQ(local.sharing_stopped, !c.receive_only);
  }
}

TEST(DiscoveryPackets, EncodeDecodeAndTheChannelCheck) {
  platform::fake::FakeClock clock(kNow);
  LanPeer local = describe_local_peer(local_layout(), LocalFacts{"Studio PC", "10.0.0.5", 1});
  auto announce = encode_discovery_packet("announce", local, {}, clock);
  ASSERT_TRUE(announce.ok());
  EXPECT_EQ(announce->front(), 0x83);  // a map of three entries
  auto confirm = encode_discovery_packet("pair-confirm", local, PairingFields{"123456", "cluster-a", "secret", {}}, clock);
  ASSERT_TRUE(confirm.ok());
  // The low four bits of this MessagePack byte count the map's entries: the three of an
  // announcement plus the three pairing fields that are filled. The fourth pairing field is empty
  // and adds no entry, so an absent value is left out instead of being sent as a blank.
  EXPECT_EQ(confirm->front(), 0x86);

  auto decoded = decode_discovery_packet(*announce);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->kind, "announce");
  // The record went in with a last_seen_ms of 1. Encoding puts the clock's time in its place, so
  // what is sent carries the moment of sending and not that of the description.
  EXPECT_EQ(decoded->peer.last_seen_ms, static_cast<std::uint64_t>(kNow));

  // This packet is well formed and differs in its protocol name, so its refusal comes from the
  // channel check and not from the decoder, unlike the garbage below.
  protocol::DiscoveryPacket other;
  other.protocol = "velto.discovery.v2";
  other.kind = "announce";
  other.peer = local;
  EXPECT_FALSE(decode_discovery_packet(protocol::encode(other).value()).has_value());
  // MessagePack never uses 0xc1 as a first byte, so decoding fails at once. The result is an empty
  // optional, the same as for a foreign protocol, and callers need not tell the two apart.
  const std::vector<std::uint8_t> garbage = {0xc1, 0x00, 0x01};
  EXPECT_FALSE(decode_discovery_packet(garbage).has_value());
}

TEST(StampReceivedPeer, TableOfReceivedPeers) {
  platform::fake::FakeClock clock(kNow);
  struct Case {
    std::string key;
    std::uint16_t version, quic, transport;
    bool ready;
    std::uint16_t expected_version, expected_quic;
    bool expected_ready;
  };
  // Version 0 is read as 1, while version 2 is kept but clears input_ready. A QUIC port of 0 takes
  // the transport port itself, 47900 giving 47900, not one more as for the local record. A blank
  // key also clears input_ready, whatever the peer claimed.
  const std::vector<Case> cases = {
      {"KEY", 0, 5000, 47833, true, 1, 5000, true},   {"KEY", 2, 5000, 47833, true, 2, 5000, false},
      {"KEY", 1, 0, 47900, true, 1, 47900, true},     {"  ", 1, 5000, 47833, true, 1, 5000, false},
  };
  for (const auto& c : cases) {
    protocol::DiscoveryPacket packet;
    packet.protocol = "velto.discovery.v1";
    packet.kind = "announce";
    packet.peer = peer("peer-x", 5);
    packet.peer.ip = "10.9.9.9";
    packet.peer.transport_public_key = c.key;
    packet.peer.protocol_version = c.version;
    packet.peer.quic_port = c.quic;
    packet.peer.transport_port = c.transport;
    packet.peer.input_ready = c.ready;
    packet.pairing_error = "ignored";
    auto stamped = stamp_received_peer(packet, "192.0.2.77", "peer-local", clock);
    ASSERT_TRUE(stamped.has_value());
    EXPECT_EQ(stamped->peer.ip, "192.0.2.77");
    EXPECT_EQ(stamped->peer.protocol_version, c.expected_version);
    EXPECT_EQ(stamped->peer.quic_port, c.expected_quic);
    EXPECT_EQ(stamped->peer.input_ready, c.expected_ready) << c.key << " v" << c.version;
    EXPECT_EQ(stamped->peer.last_seen_ms, static_cast<std::uint64_t>(kNow));
  }
  // A packet under this machine's own id yields nothing, whatever address it came from; otherwise
  // the machine would list itself as a peer.
  protocol::DiscoveryPacket own;
  own.peer = peer("peer-local");
  EXPECT_FALSE(stamp_received_peer(own, "192.0.2.1", "peer-local", clock).has_value());
}

TEST(PeerTable, AnEntryExactlyAtTheTtlIsFreshOneMoreMillisecondIsStale) {
  platform::fake::FakeClock clock(kNow);
  test::LogCapture logs;
  // The two entries sit on either side of the limit: an age of 90'000 ms is still within it,
  // 90'001 is not. The comparison is inclusive, and the dropped entry leaves a log line with its
  // exact age.
  PeerTable table(std::vector<LanPeer>{peer("fresh", kNow - 90'000), peer("stale", kNow - 90'001)});
  auto current = current_lan_peers(table, clock);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].id, "fresh");
  EXPECT_TRUE(logs.contains("discovery peer stale id=stale name=stale ip=192.0.2.1 last_seen_age_ms=90001 ttl_ms=90000"));
  std::vector<std::string> fresh_ids;
  // The first peer was seen 5 ms after now. It must count as fresh: a plain unsigned subtraction
  // would wrap to a huge age and drop it. The peer under this machine's own id is left out though
  // it is fresh, and the order of the rest is kept.
  for (const LanPeer& p : fresh_discovered_peers({peer("a", kNow + 5), peer("me"), peer("at-ttl", kNow - 90'000),
                                                  peer("old", kNow - 90'001)},
                                                 "me", kNow)) {
    fresh_ids.push_back(p.id);
  }
  EXPECT_EQ(fresh_ids, (std::vector<std::string>{"a", "at-ttl"}));
}

TEST(PeerTable, ReplacesInPlaceAndLogsOnlyRealChanges) {
  platform::fake::FakeClock clock(kNow);
  test::LogCapture logs;
  std::vector<LanPeer> list = {peer("a"), peer("b"), peer("c")};
  LanPeer same = peer("b");
  same.name = "renamed";
  // A new name is stored in the same slot without an update line, while the changed port further
  // down is logged. Peers repeat their records every few seconds, so the log must stay quiet
  // unless something that matters for reaching them changed.
  record_peer_seen(list, same, clock);
  EXPECT_EQ(list[1].name, "renamed");
  EXPECT_FALSE(logs.contains_prefix("discovery peer updated"));
  LanPeer moved = peer("b");
  moved.quic_port = 50000;
  record_peer_seen(list, moved, clock);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].quic_port, 50000);
  EXPECT_TRUE(logs.contains("discovery peer updated id=b name=b ip=192.0.2.1 discovery_port=47833 quic_port=50000 "
                            "input_ready=false pairing_required=false"));
}

TEST(PeerTable, AFullTableEvictsTheOldestByMovingTheLastIntoItsSlot) {
  platform::fake::FakeClock clock(kNow);
  std::vector<LanPeer> list;
  for (int i = 0; i < 128; ++i) list.push_back(peer("p" + std::to_string(i), kNow - 1000));
  // Two entries tie as the oldest, and the first found is the one to go. With 128 entries the
  // table is full, so recording "new" must free a place: p127 moves into slot 10, p20 stays, and
  // "new" goes to the end. Indexes into the table are therefore not stable across a record.
  list[10].last_seen_ms = kNow - 5000;
  list[20].last_seen_ms = kNow - 5000;
  record_peer_seen(list, peer("new"), clock);
  ASSERT_EQ(list.size(), 128u);
  EXPECT_EQ(list[10].id, "p127");
  EXPECT_EQ(list[20].id, "p20");
  EXPECT_EQ(list.back().id, "new");
}

// Any host can announce as many strangers as the table holds, from as many sources: a full table
// gives up the oldest of them before a saved device's or controller's entry, however old it is.
TEST(PeerTable, AFullTableGivesUpStrangersBeforeASavedEntry) {
  platform::fake::FakeClock clock(kNow);
  std::vector<LanPeer> list;
  // This entry is older than each stranger and sits in the first slot, so choosing by age alone
  // would remove it first. One saved entry and 200 strangers make 201 for 128 places, which forces
  // 73 evictions, and it must survive each of them.
  LanPeer saved = peer("client", kNow - 5000);
  saved.saved = true;
  list.push_back(saved);
  for (int i = 0; i < 200; ++i) {
    record_peer_seen(list, peer("stranger" + std::to_string(i)), clock);
    clock.advance_ms(1);
  }
  ASSERT_EQ(list.size(), 128u);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const LanPeer& p) { return p.id == "client"; }), 1);
  EXPECT_EQ(list.back().id, "stranger199");
}

// Each flag whose word removes an edge or changes what a page says, as a record says it.
struct HeldFlag {
  const char* name;
  // The callers speak of live or not live, and the row turns that into its field. For
  // pairing_required and sharing_stopped, live means false, and for protocol_version it means 1
  // against 2. One timeline can thus test rows whose fields have opposite senses. The rows are
  // plain function pointers, so their lambdas cannot capture.
  void (*say)(LanPeer&, bool live);  // live: takes input, asks no pairing, shares
  bool (*shown_live)(const LanPeer&);
};
const HeldFlag kHeldFlags[] = {
    {"inputReady", [](LanPeer& p, bool live) { p.input_ready = live; }, [](const LanPeer& p) { return p.input_ready; }},
    {"pairingRequired", [](LanPeer& p, bool live) { p.pairing_required = !live; },
     [](const LanPeer& p) { return !p.pairing_required; }},
    {"sharingStopped", [](LanPeer& p, bool live) { p.sharing_stopped = !live; },
     [](const LanPeer& p) { return !p.sharing_stopped; }},
    {"protocolVersion", [](LanPeer& p, bool live) { p.protocol_version = live ? 1 : 2; },
     [](const LanPeer& p) { return p.protocol_version == 1; }},
};

// Records of one peer in a table: from `from_ms` to `to_ms`, every `every_ms`, saying `live`.
struct Saying {
  // Both ends are included, and records fall on from_ms plus multiples of every_ms: {1, 30'000,
  // 100} speaks at 1, 101 and so on up to 29'901. A single record is written with equal ends and a
  // step of 1; the step is a divisor and must not be 0.
  int from_ms, to_ms, every_ms;
  bool live;
};

// Plays the sayings on one table with a clock, reading the judged entry every 50 ms: the times at
// which it read not live.
std::vector<int> times_read_not_live(const HeldFlag& flag, const std::vector<Saying>& sayings, int until_ms,
                                     bool first_live = true) {
  platform::fake::FakeClock clock(kNow);
  PeerTable table;
  LanPeer first = peer("client");
  // The records on the timeline carry this same key, so a forger here is one that copies the
  // public key as well. With another key its word would be set aside for that reason and the hold
  // would not be tested.
  first.transport_public_key = "CKEY";
  flag.say(first, first_live);
  record_discovered_peer(table, first, clock);
  std::vector<int> not_live;
  // The clock moves one millisecond per pass, so it stands at kNow + at throughout. Records are
  // applied before the reading of the same millisecond: one at 7'000 already shows in the reading
  // at 7'000.
  for (int at = 0; at <= until_ms; ++at) {
    for (const auto& saying : sayings) {
      if (at < saying.from_ms || at > saying.to_ms || (at - saying.from_ms) % saying.every_ms != 0) continue;
      LanPeer record = peer("client", static_cast<std::uint64_t>(kNow + at));
      record.transport_public_key = "CKEY";
      flag.say(record, saying.live);
      record_discovered_peer(table, record, clock);
    }
    if (at % 50 == 0) {
      const auto current = current_lan_peers(table, clock);
      // A missing entry counts as not live too. An empty result therefore proves both that the
      // peer stayed in the table and that its value held at each reading.
      if (current.size() != 1 || !flag.shown_live(current[0])) not_live.push_back(at);
    }
    clock.advance_ms(1);
  }
  return not_live;
}

TEST(PeerTable, AForgerCannotHoldAWordThatRemovesAnEdgeWhileThePeerAnnounces) {
  for (const auto& flag : kHeldFlags) {
    SCOPED_TRACE(flag.name);
    // 10 a second for 30 s against a peer whose records come every announce pass (3 s, up to 4.2 s
    // with its probe's listening time), or only every 5.9 s: never read.
    for (int every : {3'000, 4'200, 5'900}) {
      // The forger starts at 1 ms, so it speaks right after the peer and has the last word at
      // nearly each reading. The slowest peer still passes because 5'900 is below the hold of
      // 6'000: just before its next record, its live word is 5'899 ms old.
      EXPECT_EQ(times_read_not_live(flag, {{0, 30'000, every, true}, {1, 30'000, 100, false}}, 30'000),
                std::vector<int>{})
          << "peer every " << every << " ms";
    }
    // A peer silent beyond the hold: the forger's word counts from the hold on, until the peer's
    // next record.
    const auto silent = times_read_not_live(flag, {{0, 0, 1, true}, {7'000, 7'000, 1, true}, {1, 9'000, 100, false}},
                                            9'000);
    ASSERT_FALSE(silent.empty());
    // The live word of time 0 holds through 5'999, so the first reading to turn is at 6'000. The
    // peer speaks again at 7'000, which makes 6'950 the last one, though the forger goes on to
    // 9'000.
    EXPECT_EQ(silent.front(), 6'000);
    EXPECT_EQ(silent.back(), 6'950);
  }
}

TEST(PeerTable, APeersOwnWordCountsOnceItKeepsSayingItAndTheOtherWayAtOnce) {
  for (const auto& flag : kHeldFlags) {
    SCOPED_TRACE(flag.name);
    // Live every 3 s up to 9 s, then not live every 3 s: read not live from 6 s after the last
    // live record (the page then follows within its 2 s poll).
    const auto turned = times_read_not_live(flag, {{0, 9'000, 3'000, true}, {10'000, 30'000, 3'000, false}}, 20'000);
    ASSERT_FALSE(turned.empty());
    // The last live record is at 9'000 and the hold lasts 6'000, so 15'000 is the first reading
    // that turns, although the peer has said otherwise since 10'000.
    EXPECT_EQ(turned.front(), 15'000);
    // From 15'000 to 20'000 in steps of 50 there are 101 readings. Matching the count shows that
    // the value does not flip back once it has turned.
    EXPECT_EQ(turned.size(), static_cast<std::size_t>((20'000 - 15'000) / 50 + 1));
    // And back: one live record counts at once.
    const auto back = times_read_not_live(flag, {{0, 0, 1, true}, {100, 10'000, 1'000, false}, {10'500, 10'500, 1, true}},
                                          12'000);
    ASSERT_FALSE(back.empty());
    // The live record at 10'500 shows in that same reading, leaving 10'450 as the last not live.
    // The hold works in one direction: it delays a word that takes something away, never one that
    // restores it.
    EXPECT_EQ(back.back(), 10'450);
    // A peer first heard not live reads so at once: nothing ever said otherwise.
    EXPECT_EQ(times_read_not_live(flag, {}, 100, false).front(), 0);
  }
}

// The screens a peer's records say, "live" being the ones it has said from the start.
const HeldFlag kHeldScreens = {
    "screens",
    [](LanPeer& p, bool live) {
      // The id is what tells the two sets apart when read back; the differing width makes the
      // forged set a real change of layout as well.
      p.screens = {protocol::LanPeerScreen{live ? "main" : "forged", "", 0, 0, live ? 1920 : 100, 1080, 1.0, true}};
    },
    [](const LanPeer& p) { return p.screens.size() == 1 && p.screens[0].id == "main"; }};

TEST(PeerTable, AForgerCannotMoveAPeersScreensWhileItAnnouncesAndItsOwnNewScreensCountAfterTheHold) {
  for (int every : {3'000, 4'200, 5'900}) {
    EXPECT_EQ(times_read_not_live(kHeldScreens, {{0, 30'000, every, true}, {1, 30'000, 100, false}}, 30'000),
              std::vector<int>{})
        << "peer every " << every << " ms";
  }
  // The peer's own new screens, every 3 s from 12 s on after its last old ones at 9 s: they count
  // from its record at 15 s.
  const auto moved = times_read_not_live(kHeldScreens, {{0, 9'000, 3'000, true}, {12'000, 30'000, 3'000, false}}, 20'000);
  ASSERT_FALSE(moved.empty());
  // The new screens heard at 12'000 come 3'000 ms after the last old ones and are held back. The
  // record at 15'000 comes exactly 6'000 after them, which is enough.
  EXPECT_EQ(moved.front(), 15'000);
  EXPECT_EQ(moved.size(), static_cast<std::size_t>((20'000 - 15'000) / 50 + 1));
}

TEST(PeerTable, WhatAnotherKeySaidCountsForNothing) {
  platform::fake::FakeClock clock(kNow);
  std::vector<LanPeer> list;
  LanPeer other = peer("client");
  other.transport_public_key = "OTHERKEY";
  other.input_ready = true;
  record_peer_seen(list, other, clock);
  LanPeer stored = peer("client");
  stored.transport_public_key = "CKEY";
  stored.input_ready = false;
  // The second record has the same id and the same time but another key. The first one's ready
  // word is 0 ms old, well within the hold, so reading ready here would mean that a word had been
  // carried over from one key to another.
  record_peer_seen(list, stored, clock, {}, HeldKey::replaced);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(judged_peer(list[0], static_cast<std::uint64_t>(kNow)).input_ready);
}

// A word said "later" than now (the clock was set back) holds nothing, or it could hold for as long
// as the clock's step; within the hold, it holds.
TEST(PeerTable, ATimeAheadOfAClockSetBackHoldsNothing) {
  LanPeer entry = peer("client");
  entry.input_ready = false;
  entry.said_ready_ms = static_cast<std::uint64_t>(kNow) + 3'600'000;
  EXPECT_FALSE(judged_peer(entry, static_cast<std::uint64_t>(kNow)).input_ready);
  // The hold is strict at its end: a ready word 5'999 ms old still overrides the false flag, and
  // at 6'000 the flag itself counts. The judgement takes the time as an argument, so no clock has
  // to be moved.
  entry.said_ready_ms = static_cast<std::uint64_t>(kNow) - 5'999;
  EXPECT_TRUE(judged_peer(entry, static_cast<std::uint64_t>(kNow)).input_ready);
  entry.said_ready_ms = static_cast<std::uint64_t>(kNow) - 6'000;
  EXPECT_FALSE(judged_peer(entry, static_cast<std::uint64_t>(kNow)).input_ready);
}

// A peer this machine found gone is forgotten with everything heard from its address, and only
// there: discovery shows it again once it is heard anew.
TEST(PeerTable, ForgetsEveryEntryHeardFromAnAddressAndNoOther) {
  auto at = [](std::string id, std::string ip) {
    LanPeer p = peer(std::move(id));
    p.ip = std::move(ip);
    return p;
  };
  PeerTable table(std::vector<LanPeer>{at("peer-a", "192.0.2.11"), at("peer-b", "192.0.2.12"), at("peer-c", "192.0.2.11")});
  forget_peers_at(table, "192.0.2.11");
  // A blank address must match nothing. It comes after the real call, so the entry that is left
  // shows that it does not clear the table.
  forget_peers_at(table, " ");
  // The lambda returns the list by value, so the checks below work on a copy and not on a
  // reference into the table.
  const auto left = table.read([](const std::vector<LanPeer>& peers) { return peers; });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "peer-b");
}

TEST(ReplyRules, TableOfRolesClustersAndControllers) {
  struct Case {
    std::string name;
    std::string local_role, local_cluster;
    std::vector<PairedController> controllers;
    std::string peer_role, peer_cluster;
    bool peer_pairing_required;
    bool reply, recorded;
  };
  PairedController boss{"peer-boss", "Boss", "boss", "192.0.2.30", "BOSSKEY", 1, "cluster-a", 1};
  // Replying and recording are separate answers. A client without controllers replies to any
  // server but records none from another cluster. A paired client records a server of its own
  // cluster that uses the wrong key, yet does not reply to it. A cluster of spaces equals nothing,
  // even another cluster of spaces.
  const std::vector<Case> cases = {
      {"server answers a pairing client", "server", "cluster-a", {}, "client", "", true, true, true},
      {"server answers its cluster", "server", "cluster-a", {}, "client", "cluster-a", false, true, true},
      {"server ignores another cluster", "server", "cluster-a", {}, "client", "cluster-b", false, false, false},
      {"unset answers only its cluster", "unset", "cluster-a", {}, "server", "cluster-b", false, false, false},
      {"unset ignores a pairing peer", "unset", "cluster-a", {}, "client", "", true, false, false},
      {"lonely client answers any server", "client", "cluster-a", {}, "server", "cluster-b", false, true, false},
      {"lonely client ignores a client", "client", "cluster-a", {}, "client", "cluster-b", false, false, false},
      {"paired client answers its controller", "client", "cluster-z", {boss}, "server", "cluster-q", false, true, false},
      {"paired client ignores its controller's id with another key", "client", "cluster-z", {boss}, "server",
       "cluster-q", false, false, false},
      {"paired client ignores its controller's id with another key of its cluster", "client", "cluster-z", {boss},
       "server", "cluster-z", false, false, true},
      {"paired client ignores another server", "client", "cluster-z", {boss}, "server", "cluster-q", false, false, false},
      {"client ignores a pairing client", "client", "cluster-a", {}, "client", "", true, false, false},
      {"blank cluster matches nobody", "server", "  ", {}, "client", "  ", false, false, false},
  };
  for (const auto& c : cases) {
    LayoutState layout;
    layout.machineRole = c.local_role;
    layout.clusterId = c.local_cluster;
    layout.pairedControllers = c.controllers;
    // The case's name chooses the peer's id here and its key below, so renaming a row can change
    // what it tests. Both rows about the controller's id with another key share this prefix;
    // BOSSKEY goes to the one row whose name matches in full.
    LanPeer p = peer(c.name.starts_with("paired client answers its controller") ||
                             c.name.starts_with("paired client ignores its controller's id")
                         ? "peer-boss"
                         : "peer-other");
    p.transport_public_key = c.name == "paired client answers its controller" ? "BOSSKEY" : "OTHERKEY";
    p.machine_role = c.peer_role;
    p.cluster_id = c.peer_cluster;
    p.pairing_required = c.peer_pairing_required;
    EXPECT_EQ(is_peer_authorized(layout, p), c.reply) << c.name;
    EXPECT_EQ(is_peer_recorded(layout, p), c.recorded) << c.name;
  }
}

// What a pair request is shown against: anything that may be the controller wanting to re-pair.
TEST(ControllerMatching, APairRequestMayBeTheControllersByIdDeviceIdKeyNameHostOrIp) {
  PairedController controller{"office-pc", "Office", "office / 10.0.0.4", "10.0.0.4", "CKEY", 1, "c", 0};
  LanPeer by_slug = peer("Office PC");
  // With the name emptied, the match has to come from the id: "Office PC" reduces to office-pc,
  // the controller's id.
  by_slug.name = "";
  EXPECT_TRUE(controller_matches_peer(controller, by_slug));
  LanPeer by_key = peer("x");
  by_key.transport_public_key = "CKEY";
  EXPECT_TRUE(controller_matches_peer(controller, by_key));
  LanPeer by_name = peer("x");
  by_name.name = " office";
  // A name that agrees once spaces and case are ignored is too weak to identify the controller,
  // but enough to show that a request may come from it. The two functions differ on purpose, and
  // neither can stand in for the other.
  EXPECT_FALSE(controller_matches_peer(controller, by_name));
  EXPECT_TRUE(may_be_paired_controller(controller, by_name));
  LanPeer by_host = peer("x");
  by_host.name = "";
  by_host.host = "OFFICE";
  EXPECT_TRUE(may_be_paired_controller(controller, by_host));
  LanPeer nothing = peer("x");
  nothing.ip = "10.0.0.5";
  EXPECT_FALSE(may_be_paired_controller(controller, nothing));
}

class Merge : public ::testing::Test {
 protected:
  // An empty key means the device is not pinned, which decides how it may be matched and moved.
  // The source "detected" lets an announced name replace "Stored"; a manual device keeps its own.
  Device remote(std::string id, std::string host, std::string key = "") {
    Device device;
    device.id = std::move(id);
    device.host = std::move(host);
    device.transportPublicKey = std::move(key);
    device.source = "detected";
    device.name = "Stored";
    return device;
  }
  LanPeer announced(std::string id, std::string key) {
    LanPeer p = peer(std::move(id));
    p.name = "Announced";
    p.ip = "192.0.2.20";
    p.host = "desk";
    p.cluster_id = "cluster-a";
    p.transport_public_key = std::move(key);
    p.transport_port = 47900;
    p.quic_port = 47901;
    p.platform = "MacOS";
    p.answered_probe = true;  // as this machine's own probe hears it
    return p;
  }
  LayoutState layout = local_layout();
};

TEST_F(Merge, RefreshesAMatchedDevice) {
  layout.transportPort = 47833;
  layout.quicPort = 47834;
  layout.devices.push_back(remote("office-pc", "old", ""));
  LanPeer p = announced("Office PC", "NEWKEY");
  // The values are bad on purpose: a scale that is not a number, a negative scale, a width of 0
  // and a height of -5. They come from the network and must be repaired before the layout stores
  // them.
  p.screens = {{"Left", "", -1920, 0, 1920, 1080, std::nan(""), false}, {"", "", 0, 0, 0, -5, -2.0, true}};
  merge_peers(layout, {p}, kNow);
  const Device& device = layout.devices[1];
  EXPECT_TRUE(device.online);
  EXPECT_EQ(device.host, "192.0.2.20");
  EXPECT_EQ(device.transportPort, 47900);
  EXPECT_EQ(device.quicPort, 47901);
  EXPECT_EQ(device.transportPublicKey, "");  // an announced key is never stored
  EXPECT_EQ(device.platform, "macos");
  EXPECT_EQ(device.name, "Announced");
  ASSERT_EQ(device.screens.size(), 2u);
  // The device's id goes in front of the screen's, lowercased, so that two devices that both
  // announce "Left" do not end up with the same screen id.
  EXPECT_EQ(device.screens[0].id, "office-pc-left");
  // Shifted to lie from 0, then right of this machine's screen, which they would cover.
  EXPECT_EQ(device.screens[0].x, 1920);
  // The screens are announced at -1920 and 0. Adding 1920 brings them to 0 and 1920, where the
  // first would cover the local screen; adding its width of 1920 gives 1920 and 3840. They move
  // together, so their arrangement is kept.
  EXPECT_EQ(device.screens[1].x, 3840);
  EXPECT_EQ(device.screens[0].scale, 1.0);  // not a number: sanitised
  EXPECT_EQ(device.screens[1].scale, 1.0);
  EXPECT_EQ(device.screens[1].height, 1);
  EXPECT_EQ(device.screens[1].width, 1);
  const Device& local = layout.devices[0];
  EXPECT_TRUE(local.online);
  // The local device takes its port from the layout and not from the peer, which announced 47901.
  EXPECT_EQ(local.quicPort, 47834);
}

TEST_F(Merge, MatchRulesAndFieldRules) {
  struct Case {
    std::string name;
    Device device;
    LanPeer peer;
    std::string layout_cluster;
    bool online;
  };
  LanPeer pairing = announced("peer-other", "K");
  pairing.pairing_required = true;
  Device keyed_here = remote("desk-1", "192.0.2.20", "K");  // at the address the peer announces
  // The host and both ports equal what announced() says, so the key is heard from where the device
  // is already stored and needs no proof. The second row has the same key without an address and
  // stays offline.
  keyed_here.transportPort = 47900;
  keyed_here.quicPort = 47901;
  const std::vector<Case> cases = {
      {"by stored key", keyed_here, announced("peer-other", "K"), "cluster-a", true},
      {"by stored key elsewhere, unproven", remote("desk-1", "", "K"), announced("peer-other", "K"), "cluster-a", false},
      {"by host in cluster", remote("desk-1", "Desk / 192.0.2.99"), announced("peer-other", "K"), "cluster-a", true},
      {"by address in cluster", remote("desk-1", "x / 192.0.2.20"), announced("peer-other", "K"), "cluster-a", true},
      {"by host needs a cluster", remote("desk-1", "Desk"), announced("peer-other", "K"), "  ", false},
      {"by host not for a pairing peer", remote("desk-1", "Desk"), pairing, "cluster-a", false},
      {"no match", remote("desk-1", "elsewhere"), announced("peer-other", "K"), "cluster-a", false},
  };
  for (const auto& c : cases) {
    LayoutState l = local_layout();
    l.clusterId = c.layout_cluster;
    l.devices.push_back(c.device);
    merge_peers(l, {c.peer}, kNow);
    EXPECT_EQ(l.devices[1].online, c.online) << c.name;
  }
}

TEST_F(Merge, AStoredKeyPinsTheDeviceAgainstAnotherKeysClaims) {
  layout.devices.push_back(remote("office-pc", "192.0.2.21", "GOODKEY"));
  LanPeer forged = announced("Office PC", "EVILKEY");
  forged.ip = "192.0.2.66";
  // The id matches and the key does not, and the key decides: the device is neither moved nor
  // shown online. Going by the id would let any host take the device's place by announcing its
  // name.
  merge_peers(layout, {forged}, kNow);
  EXPECT_EQ(layout.devices[1].transportPublicKey, "GOODKEY");
  EXPECT_EQ(layout.devices[1].host, "192.0.2.21");
  EXPECT_FALSE(layout.devices[1].online);

  // The real key is public: from a new address it moves the device only once a connection pinned
  // to that key has succeeded there.
  LanPeer genuine = announced("peer-office-new-address", "GOODKEY");
  genuine.ip = "192.0.2.22";
  merge_peers(layout, {forged, genuine}, kNow);
  EXPECT_EQ(layout.devices[1].host, "192.0.2.21");
  EXPECT_FALSE(layout.devices[1].online);
  // The proof is asked with the peer and the key, and it is true for one pair of address and key.
  // Without this argument, as in the merge above, no new address counts as proven.
  const AddressProof proven_at_22 = [](const LanPeer& p, const std::string& key) {
    return p.ip == "192.0.2.22" && key == "GOODKEY";
  };
  // The forged peer stays in the list, ahead of the genuine one, to show that its place in the
  // order gains it nothing.
  merge_peers(layout, {forged, genuine}, kNow, {}, proven_at_22);
  EXPECT_EQ(layout.devices[1].transportPublicKey, "GOODKEY");
  EXPECT_EQ(layout.devices[1].host, "192.0.2.22");
  EXPECT_TRUE(layout.devices[1].online);
}

TEST_F(Merge, ADeviceWithoutAKeyFollowsOnlyThisMachinesProbes) {
  layout.devices.push_back(remote("office-pc", "192.0.2.21"));
  LanPeer probed = announced("Office PC", "");
  probed.ip = "192.0.2.21";
  merge_peers(layout, {probed}, kNow);
  EXPECT_TRUE(layout.devices[1].online);

  // Anyone can announce in the device's name: the announcement neither moves it nor keeps it online.
  LanPeer forged = announced("Office PC", "EVILKEY");
  forged.ip = "192.0.2.66";
  forged.answered_probe = false;
  merge_peers(layout, {forged}, kNow);
  EXPECT_EQ(layout.devices[1].host, "192.0.2.21");
  EXPECT_FALSE(layout.devices[1].online);
  EXPECT_EQ(layout.devices[1].transportPublicKey, "");

  // The table keeps the probe's standing for announcements from the address that answered it only.
  std::vector<LanPeer> table;
  platform::fake::FakeClock clock;
  // This clock does not start at kNow, so the records take their time from it; otherwise their age
  // would have no relation to the clock handed to the table.
  probed.last_seen_ms = static_cast<std::uint64_t>(clock.now_ms());
  forged.last_seen_ms = probed.last_seen_ms;
  record_peer_seen(table, probed, clock);
  LanPeer again = probed;
  again.answered_probe = false;
  record_peer_seen(table, again, clock);
  EXPECT_TRUE(table.at(0).answered_probe);
  // The forged record has the same id but comes from another address, so the standing gained by
  // the probe is lost with it. Were it kept, one answered probe would vouch for any later sender
  // using that id.
  record_peer_seen(table, forged, clock);
  EXPECT_FALSE(table.at(0).answered_probe);
}

// A controller is matched by its key only, and the key is public: a record refreshes it only from
// the controller's address, or once a pinned connection proved the new one.
TEST_F(Merge, OnlyTheControllersKeyFromItsAddressOrAProvenOneRefreshesIt) {
  layout.pairedControllers.push_back(PairedController{"peer-boss", "Boss", "boss", "192.0.2.30", "BOSSKEY", 1, "c", 7});
  // The name and the address are the controller's and the key is not. Nothing is taken from the
  // record, not even its protocol version, so a peer at the controller's address cannot make it
  // look incompatible.
  LanPeer claim = announced("peer-mallory", "EVILKEY");
  claim.name = "boss";
  claim.ip = "192.0.2.30";
  claim.protocol_version = 2;
  merge_peers(layout, {claim}, kNow);
  const PairedController& controller = layout.pairedControllers[0];
  EXPECT_EQ(controller.id, "peer-boss");
  EXPECT_EQ(controller.transportPublicKey, "BOSSKEY");
  EXPECT_EQ(controller.name, "Boss");
  EXPECT_EQ(controller.protocolVersion, 1);
  EXPECT_EQ(controller.pairedAtMs, 7u);

  LanPeer moved = announced("peer-boss-192-0-2-31", "BOSSKEY");
  moved.name = "Moved";
  moved.protocol_version = 2;
  merge_peers(layout, {moved}, kNow);
  EXPECT_EQ(layout.pairedControllers[0].id, "peer-boss");  // the key alone, elsewhere, changes nothing
  EXPECT_EQ(layout.pairedControllers[0].ip, "192.0.2.30");
  EXPECT_EQ(layout.pairedControllers[0].name, "Boss");
  EXPECT_EQ(layout.pairedControllers[0].protocolVersion, 1);
  merge_peers(layout, {moved}, kNow, {}, [](const LanPeer&, const std::string& key) { return key == "BOSSKEY"; });
  EXPECT_EQ(layout.pairedControllers[0].id, "peer-boss-192-0-2-31");
  EXPECT_EQ(layout.pairedControllers[0].ip, "192.0.2.20");
  EXPECT_EQ(layout.pairedControllers[0].name, "Moved");
  EXPECT_EQ(layout.pairedControllers[0].transportPublicKey, "BOSSKEY");

  LanPeer renamed = announced("peer-boss", "BOSSKEY");  // from its own (new) address
  renamed.name = "Renamed";
  merge_peers(layout, {renamed}, kNow);
  EXPECT_EQ(layout.pairedControllers[0].name, "Renamed");
}

TEST_F(Merge, UpgradeStateOutlivesThePeerUntilItsDeadline) {
  layout.devices.push_back(remote("office-pc", ""));
  LanPeer p = announced("Office PC", "K");
  p.upgrading = true;
  merge_peers(layout, {p}, kNow);
  EXPECT_EQ(layout.devices[1].upgradingUntilMs, static_cast<std::uint64_t>(kNow + 120'000));
  // A second record a second later does not push the deadline back: it stays 120'000 ms after the
  // first. Otherwise a peer that kept saying it was upgrading would be shown so without end.
  merge_peers(layout, {p}, kNow + 1000);
  EXPECT_EQ(layout.devices[1].upgradingUntilMs, static_cast<std::uint64_t>(kNow + 120'000));
  // The peer is gone and the device offline, yet it still counts as upgrading at the deadline
  // itself; one millisecond later it does not. This lets a restart during an upgrade look
  // different from a lost device.
  merge_peers(layout, {}, kNow + 120'000);
  EXPECT_FALSE(layout.devices[1].online);
  EXPECT_TRUE(layout.devices[1].upgrading);
  merge_peers(layout, {}, kNow + 120'001);
  EXPECT_FALSE(layout.devices[1].upgrading);
}

TEST_F(Merge, ThePlatformAPeerAnnouncesIsOneOfFourNames) {
  layout.devices.push_back(remote("office-pc", ""));
  const std::pair<const char*, const char*> cases[] = {
      {"MacOS", "macos"}, {"windows", "windows"}, {"Linux", "linux"}, {"linux", "linux"}, {"BeOS", "unknown"}};
  for (const auto& [announced_text, stored] : cases) {
    LanPeer p = announced("Office PC", "K");
    p.platform = announced_text;
    // The cases share one layout, so each merge must overwrite the platform left by the one
    // before. The match ignores case, and a name outside the known ones is stored as "unknown"
    // instead of as announced.
    merge_peers(layout, {p}, kNow);
    EXPECT_EQ(layout.devices[1].platform, stored) << announced_text;
  }
}

TEST_F(Merge, KeepsTheNameOfAManualDeviceAndAnUnknownPlatform) {
  Device manual = remote("office-pc", "");
  manual.source = "manual";
  manual.platform = "windows";
  layout.devices.push_back(manual);
  LanPeer p = announced("Office PC", "K");
  p.platform = "BeOS";
  merge_peers(layout, {p}, kNow);
  EXPECT_EQ(layout.devices[1].name, "Stored");
  EXPECT_EQ(layout.devices[1].platform, "unknown");
  p.platform = " ";
  // The merge above left "unknown" here, so the value is set again. A blank platform says nothing
  // and keeps what is stored, whereas an unrecognised one replaces it.
  layout.devices[1].platform = "windows";
  merge_peers(layout, {p}, kNow);
  EXPECT_EQ(layout.devices[1].platform, "windows");
}

TEST(DirectedProbeAnswers, AcceptanceRule) {
  LanPeer server = peer("me");
  server.machine_role = "server";
  // The spaces around the cluster are ignored in the comparison, so this server accepts the peer
  // that says "cluster-a".
  server.cluster_id = " cluster-a ";
  LanPeer same = peer("x");
  same.cluster_id = "cluster-a";
  LanPeer pairing = peer("y");
  pairing.pairing_required = true;
  EXPECT_TRUE(accepts_discovery_answer(server, same));
  EXPECT_TRUE(accepts_discovery_answer(server, pairing));
  // The same pairing peer is refused once this machine is a client. That peer has no matching
  // cluster, so being a server was the sole ground for accepting it.
  server.machine_role = "client";
  EXPECT_FALSE(accepts_discovery_answer(server, pairing));
}

}  // namespace
}  // namespace velto::discovery
