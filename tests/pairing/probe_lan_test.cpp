/*
 * Checks how a machine finds others on the LAN: which addresses a scan covers, which answers
 * count, and how probe_lan_host and scan_lan send, listen and fail. The acceptance rule is tested
 * first on encoded packets alone, then through whole probes and scans over a fake network. There,
 * responders registered with answer_from queue an answer for each matching datagram, and a manual
 * clock measures how long the listening lasts. A probe ends at the first accepted answer, while a
 * scan gathers peers into a list without repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "discovery/probe_lan.hpp"
#include "fake_probe_network.hpp"

namespace velto::discovery {
namespace {

using platform::fake::FakeClock;
using test::FakeProbeNetwork;
using test::SentDatagram;

// Puts the first octet in the top byte: ip(192, 0, 2, 30) is 0xC000021E. The last octet can then
// be read with & 0xff, as the scan test does.
constexpr platform::Ipv4 ip(int a, int b, int c, int d) {
  return static_cast<platform::Ipv4>((a << 24) | (b << 16) | (c << 8) | d);
}

// The id also serves as name and host and goes into the key, so peers with different ids differ in
// their keys too.
LanPeer peer(const std::string& id, const std::string& role, const std::string& cluster, bool pairing_required) {
  LanPeer p;
  p.id = id;
  p.name = id;
  p.platform = "linux";
  p.machine_role = role;
  p.cluster_id = cluster;
  p.pairing_required = pairing_required;
  p.host = id;
  p.ip = "198.51.100.1";  // what a peer claims; the receiver replaces it
  p.transport_public_key = "key-" + id;
  p.quic_port = 47834;
  p.app_version = "0.9.13-beta.99";
  return p;
}

// Network is built from clock and env points at network, so the declaration order has to stay. The
// local machine starts as a server already paired into cluster-a.
struct Fixture {
  FakeClock clock;
  FakeProbeNetwork network{clock};
  ProbeEnvironment env{&network, {}};
  LanPeer local = peer("peer-server", "server", "cluster-a", false);

  // Every datagram sent to the address is answered by the peer from that address and port.
  void answer_from(platform::Ipv4 address, const LanPeer& who, const std::string& kind = "reply") {
    // The address, peer and kind are captured by value, so callers may pass temporaries, and later
    // changes to their peer have no effect on the answers.
    network.responders.push_back([this, address, who, kind](const SentDatagram& sent) {
      if (sent.target.ip == address) network.deliver_packet({address, sent.target.port}, kind, who);
    });
  }
};

TEST(LanScanTargets, SkipTheOwnHostAndListEveryPortPerHost) {
  const auto targets = lan_scan_targets("192.0.2", 7, {47833, 47834});
  // Hosts 1 to 254 without the own host 7 leave 253, each listed once per port. The ports of one
  // host stand together, as the first two entries show.
  ASSERT_EQ(targets.size(), 253u * 2);
  EXPECT_EQ(targets[0], "192.0.2.1:47833");
  EXPECT_EQ(targets[1], "192.0.2.1:47834");
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "192.0.2.7:47833"), 0);
  EXPECT_EQ(targets.back(), "192.0.2.254:47834");
}

// The local role and cluster against what the peer claims, and whether its packet should be taken.
struct AcceptCase {
  const char* name;
  std::string local_role;
  std::string local_cluster;
  bool peer_pairing_required;
  std::string peer_cluster;
  bool accepted;
};

class AcceptRule : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptRule, DecidesByClusterAndRole) {
  const auto& c = GetParam();
  FakeClock clock;
  // The local machine never asks for pairing here, so the outcome rests on its role and the two
  // clusters.
  auto local = peer("peer-me", c.local_role, c.local_cluster, false);
  const auto answer = peer("peer-other", "client", c.peer_cluster, c.peer_pairing_required);
  auto bytes = encode_discovery_packet("reply", answer, {}, clock).value();
  const auto got = accept_lan_datagram(bytes, "192.0.2.20", local, clock);
  EXPECT_EQ(got.has_value(), c.accepted);
  if (got) {
    EXPECT_EQ(got->ip, "192.0.2.20");
  }
}

// Equal clusters match after trimming, but two blank ones do not count as the same cluster. A peer
// that asks for pairing is taken by a server alone: a client refuses it even when both name
// cluster-a.
INSTANTIATE_TEST_SUITE_P(
    Pairing, AcceptRule,
    ::testing::Values(AcceptCase{"same_cluster", "client", "cluster-a", false, "cluster-a", true},
                      AcceptCase{"trimmed_local_cluster", "client", " cluster-a ", false, "cluster-a", true},
                      AcceptCase{"other_cluster", "server", "cluster-a", false, "cluster-b", false},
                      AcceptCase{"blank_local_cluster", "client", "  ", false, "  ", false},
                      AcceptCase{"pairing_required_to_server", "server", "", true, "", true},
                      AcceptCase{"pairing_required_to_client", "client", "cluster-a", true, "cluster-a", false},
                      AcceptCase{"pairing_required_to_unset", "unset", "", true, "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AcceptRule, NeverTakesThisMachinesOwnPacketOrNoise) {
  FakeClock clock;
  const auto local = peer("peer-me", "server", "cluster-a", false);
  // Sender and receiver share cluster-a here, so the cluster rule alone would accept this packet.
  // It has to be dropped because it describes this machine.
  auto own = encode_discovery_packet("announce", local, {}, clock).value();
  EXPECT_FALSE(accept_lan_datagram(own, "192.0.2.5", local, clock));
  const std::vector<std::uint8_t> noise{0x93, 0x01, 0x02};
  EXPECT_FALSE(accept_lan_datagram(noise, "192.0.2.5", local, clock));
}

// The ports are those of one round, in the order they are expected to be sent.
struct ProbeCase {
  const char* name;
  std::string host;
  std::vector<std::uint16_t> ports;
  std::string error;
};

class ProbeWithoutAnswer : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeWithoutAnswer, SendsToThePortsAndNamesThemInTheError) {
  const auto& c = GetParam();
  Fixture f;
  // Lets the first case resolve its host name to the address the second case gives directly.
  f.network.names["pc"] = {ip(192, 0, 2, 30)};
  const auto started = f.clock.monotonic();
  auto result = probe_lan_host(f.local, c.host, 47833, f.env);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error);
  std::vector<std::uint16_t> ports;
  for (const auto& sent : f.network.sent) {
    EXPECT_EQ(sent.kind, "probe");
    EXPECT_EQ(sent.target.ip, ip(192, 0, 2, 30));
    ports.push_back(sent.target.port);
  }
  // Each read that waited its 250 ms in vain sends the probe to every port again: a flooded host
  // drops part of what it receives.
  ASSERT_FALSE(ports.empty());
  // Rounds must be complete: a probe may not stop halfway through the port list.
  ASSERT_EQ(ports.size() % c.ports.size(), 0u);
  // The index wraps around at the end of each round. With 8 ports, ports[8] has to be 47833 again.
  for (std::size_t n = 0; n < ports.size(); ++n) EXPECT_EQ(ports[n], c.ports[n % c.ports.size()]);
  // 1800 / 250 rounds down to 7, so at least 7 rounds fit into the listen.
  EXPECT_GE(ports.size() / c.ports.size(), 1'800u / 250u);
  EXPECT_GE(f.clock.monotonic() - started, std::chrono::milliseconds(1'800));
  // The last read may start just before the 1800 ms are over and then wait its full 250 ms.
  EXPECT_LT(f.clock.monotonic() - started, std::chrono::milliseconds(1'800 + 250 + 1));
  // The read time-out is set once per socket and not again for each round.
  EXPECT_EQ(f.network.timeouts_set, std::vector<int>{250});
}

// The error names the trimmed host without its port. A single port appears by itself, and the
// default ports appear as a range.
INSTANTIATE_TEST_SUITE_P(
    Pairing, ProbeWithoutAnswer,
    ::testing::Values(
        ProbeCase{"explicit_port",
                  " pc:50000 ",
                  {50000},
                  "no velto peer answered at pc (UDP 50000); make sure velto is running on that device and UDP is "
                  "allowed"},
        ProbeCase{"default_ports",
                  "192.0.2.30",
                  {47833, 47834, 47835, 47836, 47837, 47838, 47839, 47840},
                  "no velto peer answered at 192.0.2.30 (UDP 47833-47840); make sure velto is running on that device "
                  "and UDP is allowed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Probe, IgnoresAnotherClusterAndKeepsListening) {
  Fixture f;
  // This peer neither shares the cluster nor asks for pairing, so its answers are dropped and must
  // not end the listen early.
  f.answer_from(ip(192, 0, 2, 30), peer("peer-stranger", "client", "cluster-b", false));
  const auto started = f.clock.monotonic();
  auto result = probe_lan_host(f.local, "192.0.2.30", 47833, f.env);
  EXPECT_FALSE(result);
  EXPECT_GE(f.clock.monotonic() - started, std::chrono::milliseconds(1'800));
}

TEST(Probe, FirstAcceptedAnswerEndsIt) {
  Fixture f;
  f.answer_from(ip(192, 0, 2, 30), peer("peer-client", "client", "cluster-a", false));
  auto result = probe_lan_host(f.local, "192.0.2.30:47833", 47833, f.env);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->id, "peer-client");
  EXPECT_EQ(result->ip, "192.0.2.30");
  // The fake clock starts at 1,000,000 ms, so the answer must end the probe within 100 ms, well
  // before a single read time-out.
  EXPECT_LT(f.clock.monotonic().time_since_epoch(), std::chrono::milliseconds(1'000'000 + 100));
}

TEST(Probe, AnAnswerFromAnotherAddressDoesNotCount) {
  Fixture f;
  f.network.responders.push_back([&](const SentDatagram& sent) {
    if (sent.target.ip == ip(192, 0, 2, 30))
      f.network.deliver_packet({ip(192, 0, 2, 66), 47833}, "reply", peer("peer-impostor", "client", "", true));
  });
  f.answer_from(ip(192, 0, 2, 30), peer("peer-client", "client", "cluster-a", false));
  auto result = probe_lan_host(f.local, "192.0.2.30", 47833, f.env);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->id, "peer-client");
}

TEST(Probe, SocketErrorsHaveTheirTexts) {
  Fixture f;
  f.network.timeout_error = "Invalid argument";
  EXPECT_EQ(probe_lan_host(f.local, "pc", 47833, f.env).error(), "failed to set UDP probe timeout: Invalid argument");
  // The time-out error stays set, so this text also shows that opening comes before setting the
  // time-out.
  f.network.open_error = "Too many open files";
  EXPECT_EQ(probe_lan_host(f.local, "pc", 47833, f.env).error(), "failed to open UDP probe socket: Too many open files");
}

// The errors are added from the last step back to the first and none is cleared. Each new text
// therefore proves the order: open the socket, enable broadcast, set the time-out.
TEST(Scan, SocketErrorsHaveTheirTexts) {
  Fixture f;
  f.network.timeout_error = "Invalid argument";
  EXPECT_EQ(scan_lan(f.local, 47833, f.env).error(), "failed to set UDP scan timeout: Invalid argument");
  f.network.broadcast_error = "Permission denied";
  EXPECT_EQ(scan_lan(f.local, 47833, f.env).error(), "failed to enable UDP broadcast: Permission denied");
  f.network.open_error = "Too many open files";
  EXPECT_EQ(scan_lan(f.local, 47833, f.env).error(), "failed to open UDP scan socket: Too many open files");
}

TEST(Scan, AnnouncesToBroadcastsAndEveryHostOnceAndListsEachPeerOnce) {
  Fixture f;
  // Two addresses in one /24: each leaves out only itself, so both are among the targets.
  f.network.addresses = {ip(192, 0, 2, 5), ip(192, 0, 2, 9)};
  f.answer_from(ip(192, 0, 2, 40), peer("peer-client", "client", "cluster-a", false));
  f.answer_from(ip(192, 0, 2, 41), peer("peer-unpaired", "client", "", true));
  f.answer_from(ip(192, 0, 2, 42), peer("peer-stranger", "client", "cluster-b", false));
  auto result = scan_lan(f.local, 47833, f.env);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(f.network.broadcast_enabled);
  EXPECT_EQ(f.network.timeouts_set, std::vector<int>{250});

  std::set<std::pair<platform::Ipv4, std::uint16_t>> targets;
  std::size_t broadcasts = 0;
  for (const auto& sent : f.network.sent) {
    EXPECT_EQ(sent.kind, "announce");
    // A last octet of 255 marks a broadcast address, since host targets end in 1 to 254.
    if ((sent.target.ip & 0xffu) == 255) ++broadcasts;
    targets.insert({sent.target.ip, sent.target.port});
  }
  EXPECT_EQ(broadcasts, 16u);  // 255.255.255.255 and 192.0.2.255, each on 8 ports
  // Each local address leaves out itself but covers the other, so together they reach all 254
  // hosts: 16 + 2032 = 2048 datagrams.
  EXPECT_EQ(f.network.sent.size(), 16u + 254u * 8u);
  // The set drops repeated address and port pairs, so equal sizes mean that nothing was sent twice
  // although both addresses share one /24.
  EXPECT_EQ(targets.size(), f.network.sent.size());
  EXPECT_TRUE(targets.contains({ip(192, 0, 2, 5), 47840}));
  EXPECT_TRUE(targets.contains({ip(192, 0, 2, 9), 47833}));

  ASSERT_EQ(result->size(), 2u);  // answered on all 8 ports, held once; the stranger left out
  // Compared as a set, so the order in which the peers were found does not matter.
  std::set<std::string> ids{(*result)[0].id, (*result)[1].id};
  EXPECT_EQ(ids, (std::set<std::string>{"peer-client", "peer-unpaired"}));
}

// Both answers fail for different reasons. The server's blank cluster does not match the equally
// blank local one, and a peer asking for pairing is of use to a server only.
TEST(Scan, OnAnUnpairedClientAcceptsNobody) {
  Fixture f;
  f.local = peer("peer-me", "client", "", true);
  f.network.addresses = {ip(192, 0, 2, 5)};
  f.answer_from(ip(192, 0, 2, 40), peer("peer-server", "server", "", false));
  f.answer_from(ip(192, 0, 2, 41), peer("peer-unpaired", "client", "", true));
  auto result = scan_lan(f.local, 47833, f.env);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace velto::discovery
