/*
 * Drives the server's half of pairing against a scripted UDP network and a manual clock, so
 * time-outs and challenge ages pass without waiting. Each test builds a Fixture, registers
 * responders that react to outgoing datagrams, then calls exchange_pair_request, request_pairing
 * or confirm_pairing. A request leaves the client's challenge in the held slot. A confirmation
 * uses that slot or asks again, hands an encoded packet to the recording sender, and then probes
 * the client to learn whether it took the pairing. Client, layout and slot are shared through the
 * Fixture, so changes a test makes between calls show up in the next call.
 */
#include <gtest/gtest.h>

#include "discovery/pairing_server.hpp"
#include "fake_probe_network.hpp"
#include "support/log_capture.hpp"

namespace velto::discovery {
namespace {

using platform::fake::FakeClock;
using test::FakeProbeNetwork;
using test::SentDatagram;

// Addresses are plain numbers with the first octet in the top byte. The second octet is 0 and left
// out, and the u suffix keeps 192 << 24 out of signed arithmetic.
constexpr platform::Ipv4 kClientIp = (192u << 24) | (2u << 8) | 20u;    // 192.0.2.20
constexpr platform::Ipv4 kAttackerIp = (192u << 24) | (2u << 8) | 66u;  // 192.0.2.66
constexpr const char* kNoChallenge =
    "no pairing challenge received from 192.0.2.20; make sure the client is running and reachable";

// An unpaired client: it asks for pairing and names no cluster. The ip is left unset, so an ip in
// a result must come from the address the datagram arrived from.
LanPeer client_peer() {
  LanPeer p;
  p.id = "peer-client";
  p.name = "Client";
  p.platform = "linux";
  p.machine_role = "client";
  p.pairing_required = true;
  p.host = "client";
  p.transport_public_key = "key-client";
  p.quic_port = 47900;
  p.app_version = "0.9.13-beta.99";
  return p;
}

layout::LayoutState server_layout() {
  layout::LayoutState layout;
  layout.machineRole = "server";
  layout.clusterId = "cluster-a";
  // Padded on purpose: the confirmation test expects the secret to go out as "secret-a".
  layout.pairSecret = " secret-a ";
  return layout;
}

// One call of the confirm sender: the QUIC peer it was aimed at and the decoded payload. The
// packet is empty if the payload did not decode, so tests assert it before reading it.
struct SentConfirm {
  transport::TransportPeer peer;
  std::optional<DiscoveryPacket> packet;
};

// Declaration order matters: network is built from clock, and env points at network. The
// responders and the sender capture this, so a Fixture has to stay where it was built.
struct Fixture {
  FakeClock clock;
  FakeProbeNetwork network{clock};
  ProbeEnvironment env{&network, {}};
  LocalFacts facts{"desk", "192.0.2.10", 0};
  layout::LayoutState layout = server_layout();
  // Reset this to model a server whose QUIC transport is not running.
  std::optional<AdvertisedTransport> transport = AdvertisedTransport{"key-server", 47834};
  LanPeer client = client_peer();
  std::vector<SentConfirm> confirms;
  // What the sender returns, that is, whether the encrypted delivery succeeded.
  Status confirm_answer = success();
  // False models a client that receives the confirmation but stays unpaired, which shows only in
  // its later replies.
  bool client_takes_pairing = true;
  // Carries the challenge from request_pairing to confirm(). Tests that skip the request start
  // with an empty slot.
  HeldChallengeSlot held;

  // Built anew on each call, so a changed layout or transport is picked up.
  LanPeer local() const { return local_peer_for_sending(layout, transport, facts); }

  // The client answers pair requests with a challenge and probes with a reply.
  void client_answers() {
    // Reads client when a datagram goes out, not when the responder is registered. Once sender()
    // has changed client, the next probe is answered with the paired state.
    network.responders.push_back([this](const SentDatagram& sent) {
      if (sent.target.ip != kClientIp) return;
      if (sent.kind == "pair-request") network.deliver_packet({kClientIp, sent.target.port}, "pair-challenge", client);
      if (sent.kind == "probe") network.deliver_packet({kClientIp, sent.target.port}, "reply", client);
    });
  }
  // A third machine that answers every pair request for the client, faster than the client.
  void attacker_answers(const std::string& kind = "pair-challenge") {
    // Put at the front so that the impostor's packet comes before the client's, whichever of the
    // two helpers a test calls first.
    network.responders.insert(network.responders.begin(), [this, kind](const SentDatagram& sent) {
      if (sent.target.ip != kClientIp || sent.kind != "pair-request") return;
      auto impostor = client_peer();
      impostor.id = "peer-impostor";
      impostor.transport_public_key = "key-attacker";
      network.deliver_packet({kAttackerIp, 47833}, kind, impostor);
    });
  }

  PairConfirmSender sender() {
    return [this](const transport::TransportPeer& peer, std::vector<std::uint8_t> payload) {
      confirms.push_back({peer, decode_discovery_packet(payload)});
      // The client turns paired only if delivery succeeded and it accepts. The confirming probe
      // then gets a reply with pairing_required false and cluster-a, which confirm_pairing takes
      // as success.
      if (confirm_answer && client_takes_pairing) {
        client.pairing_required = false;
        client.cluster_id = "cluster-a";
      }
      return confirm_answer;
    };
  }

  // The default code is padded, so a plain confirm() also exercises trimming. Layout, transport
  // and facts are passed as they stand at the call.
  Result<LanPeer> confirm(const std::string& host = "192.0.2.20", const std::string& code = " 123456 ") {
    return confirm_pairing(layout, transport, host, code, sender(), facts, held, env);
  }

  std::size_t sent_of_kind(const std::string& kind) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& sent : network.sent) n += sent.kind == kind;
    return n;
  }
};

// One answer the client might give, and whether the server should take it as a challenge.
struct ChallengeCase {
  const char* name;
  std::string kind;
  std::string role;
  bool pairing_required;
  std::string cluster;
  std::string key;
  bool taken;
};

class ChallengeFilter : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeFilter, TakesOnlyAClientsChallenge) {
  const auto& c = GetParam();
  Fixture f;
  f.client.machine_role = c.role;
  f.client.pairing_required = c.pairing_required;
  f.client.cluster_id = c.cluster;
  f.client.transport_public_key = c.key;
  // Answers with the kind from the case instead of a fixed one, so that a plain reply to a pair
  // request can be tried too.
  f.network.responders.push_back([&](const SentDatagram& sent) {
    if (sent.kind == "pair-request") f.network.deliver_packet({kClientIp, sent.target.port}, c.kind, f.client);
  });
  // Calls the exchange directly, below request_pairing, so neither the server role check nor the
  // held slot plays a part.
  auto result = exchange_pair_request(f.local(), "192.0.2.20", 47833, f.env);
  EXPECT_EQ(result.ok(), c.taken);
  if (!c.taken) {
    // A client that answers but sends no challenge may be refusing requests under a flood.
    EXPECT_EQ(result.error(), c.kind == "reply" ? std::string("no pairing challenge received from 192.0.2.20; ") +
                                                      kClientAnswersWithoutChallenge
                                                : kNoChallenge);
  }
}

// The server is in cluster-a. A client that asks for pairing or shares the cluster passes even
// without a key, and a blank role from cluster-b passes with key "k". A key of one space counts as
// none, so that cluster-b client is refused. The server role is refused although it asks for
// pairing and has a key.
INSTANTIATE_TEST_SUITE_P(
    Pairing, ChallengeFilter,
    ::testing::Values(ChallengeCase{"unpaired_client", "pair-challenge", "client", true, "", "", true},
                      ChallengeCase{"blank_role_with_key", "pair-challenge", "", false, "cluster-b", "k", true},
                      ChallengeCase{"same_cluster", "pair-challenge", "client", false, "cluster-a", "", true},
                      ChallengeCase{"server_role", "pair-challenge", "server", true, "", "k", false},
                      ChallengeCase{"other_cluster_without_key", "pair-challenge", "client", false, "cluster-b", " ",
                                    false},
                      ChallengeCase{"a_reply_is_no_challenge", "reply", "client", true, "", "k", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PairRequest, GoesToTheExplicitPortOnlyAndAnswersTheStampedClient) {
  Fixture f;
  f.client_answers();
  auto result = request_pairing(f.layout, f.local(), "192.0.2.20:50000", f.held, f.env);
  ASSERT_TRUE(result) << result.error();
  // client_peer() sets no ip, so this value was stamped from the datagram's source address.
  EXPECT_EQ(result->ip, "192.0.2.20");
  ASSERT_EQ(f.network.sent.size(), 2u);  // with a probe beside it
  EXPECT_EQ(f.network.sent[0].target.port, 50000);
  EXPECT_EQ(f.network.sent[0].kind, "pair-request");
  EXPECT_EQ(f.network.sent[1].target.port, 50000);
  EXPECT_EQ(f.network.sent[1].kind, "probe");
}

// A client flooded by others drops part of what it receives: the request and its probe go again
// each time a read time-out has passed since they were sent, also while a host sprays the server's
// socket so that no read waits in vain, and the first request that gets through is answered; one
// that never does is asked for through the whole listen.
TEST(PairRequest, GoesAgainAfterEachReadTimeOutUntilAChallengeComes) {
  struct Case {
    int answered;  // the request the client answers, 0 for none
    bool sprayed;
  };
  for (const auto& c : {Case{3, false}, Case{3, true}, Case{0, false}}) {
    SCOPED_TRACE(c.sprayed ? "sprayed" : "quiet");
    Fixture f;
    if (c.sprayed) {
      // Strays every 100 ms arrive well inside the 250 ms read time-out, so resending has to go by
      // the time since the last send and not by a failed read.
      f.network.stray_every_ms = 100;
      f.network.stray_sender = {kAttackerIp, 47833};
    }
    int requests = 0;
    f.network.responders.push_back([&](const SentDatagram& sent) {
      if (sent.target.ip != kClientIp || sent.kind != "pair-request") return;
      // The count is 1 at the first request, so answered 0 matches none, and 3 leaves the first
      // two requests without a challenge.
      if (++requests == c.answered) f.network.deliver_packet({kClientIp, sent.target.port}, "pair-challenge", f.client);
    });
    const auto started = f.clock.monotonic();
    auto result = request_pairing(f.layout, f.local(), "192.0.2.20:50000", f.held, f.env);
    std::vector<std::string> kinds;
    for (const auto& sent : f.network.sent) {
      EXPECT_EQ(sent.target.port, 50000);
      kinds.push_back(sent.kind);
    }
    if (c.answered != 0) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(kinds, (std::vector<std::string>{"pair-request", "probe", "pair-request", "probe", "pair-request", "probe"}));
      // Two unanswered requests cost two read time-outs of 250 ms before the third goes out.
      EXPECT_GE(f.clock.monotonic() - started, std::chrono::milliseconds(500));
    } else {
      EXPECT_EQ(result.error(), kNoChallenge);
      // Integer division: 1800 / 250 gives 7, the least number of requests that fit into the whole
      // listen.
      EXPECT_GE(requests, 1'800 / 250);
      EXPECT_EQ(f.sent_of_kind("probe"), static_cast<std::size_t>(requests));
    }
  }
}

TEST(PairRequest, AChallengeFromAnotherAddressIsIgnoredAndLogged) {
  test::LogCapture logs;
  Fixture f;
  // The impostor's challenge arrives first. The exchange has to drop it and go on listening, or
  // the result below would carry peer-impostor and key-attacker.
  f.attacker_answers();
  f.client_answers();
  auto result = request_pairing(f.layout, f.local(), "192.0.2.20", f.held, f.env);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->id, "peer-client");
  EXPECT_EQ(result->transport_public_key, "key-client");
  EXPECT_TRUE(logs.contains(
      "ignoring pairing challenge from 192.0.2.66:47833 while pairing 192.0.2.20: not an address of that host"));
}

TEST(PairRequest, FailuresHaveTheirTextsAndAreLogged) {
  test::LogCapture logs;
  Fixture f;
  f.attacker_answers();  // only the attacker answers
  auto result = request_pairing(f.layout, f.local(), " 192.0.2.20 ", f.held, f.env);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoChallenge);
  // The log keeps the host as it was typed, spaces included, while the error text names it
  // trimmed.
  EXPECT_TRUE(logs.contains(std::string("LAN pairing request failed host= 192.0.2.20 : ") + kNoChallenge));

  f.layout.machineRole = "client";
  EXPECT_EQ(request_pairing(f.layout, f.local(), "192.0.2.20", f.held, f.env).error(), "只有服务端可以发起配对。");
  f.network.timeout_error = "Invalid argument";
  f.layout.machineRole = "server";
  EXPECT_EQ(request_pairing(f.layout, f.local(), "192.0.2.20", f.held, f.env).error(),
            "failed to set UDP pairing timeout: Invalid argument");
  // The time-out error is still set from above, so getting this text shows that the socket is
  // opened before its time-out is set.
  f.network.open_error = "Too many open files";
  EXPECT_EQ(request_pairing(f.layout, f.local(), "192.0.2.20", f.held, f.env).error(),
            "failed to open UDP pairing socket: Too many open files");
}

TEST(PairConfirm, SendsTheTrimmedCodeAndSecretPinnedToTheChallengersKeyThenProbes) {
  Fixture f;
  f.client_answers();
  auto result = f.confirm();
  ASSERT_TRUE(result) << result.error();
  // This state comes from the confirming probe's reply, since the challenge itself still asked for
  // pairing.
  EXPECT_FALSE(result->pairing_required);
  ASSERT_EQ(f.confirms.size(), 1u);
  const auto& sent = f.confirms[0];
  // Joins the address the challenge came from with the QUIC port the client advertised in it.
  EXPECT_EQ(sent.peer.address, "192.0.2.20:47900");
  EXPECT_EQ(sent.peer.transportPublicKey, "key-client");
  EXPECT_EQ(sent.peer.protocolVersion, 1);
  ASSERT_TRUE(sent.packet);
  EXPECT_EQ(sent.packet->kind, "pair-confirm");
  EXPECT_EQ(sent.packet->pairing_code, "123456");
  EXPECT_EQ(sent.packet->pair_cluster_id, "cluster-a");
  EXPECT_EQ(sent.packet->pair_secret, "secret-a");
  EXPECT_FALSE(sent.packet->pairing_error);
  // The packet describes the server itself, so the client learns the key and port of the machine
  // it is paired with.
  EXPECT_EQ(sent.packet->peer.transport_public_key, "key-server");
  EXPECT_EQ(sent.packet->peer.quic_port, 47834);
  // A host without a port is tried on 8 ports, so each round of probes counts 8.
  EXPECT_EQ(f.sent_of_kind("probe"), 8u + 8u);  // beside the request, then the confirming probe
}

TEST(PairConfirm, AnAttackerAnsweringInTheClientsPlaceNeverGetsTheSecret) {
  test::LogCapture logs;
  Fixture f;
  f.attacker_answers();
  auto result = f.confirm();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoChallenge);
  // The code and the secret leave through the sender alone, so no recorded call means that neither
  // was sent.
  EXPECT_TRUE(f.confirms.empty());
  EXPECT_TRUE(logs.contains(std::string("LAN pairing confirm failed host=192.0.2.20: ") + kNoChallenge));
}

// What the client advertises in its challenge, with one property per case that rules out a secured
// confirmation.
struct OldClientCase {
  const char* name;
  std::uint16_t protocol_version;
  std::uint16_t quic_port;
  std::string key;
};

class OldClient : public ::testing::TestWithParam<OldClientCase> {};

TEST_P(OldClient, IsRefusedBeforeAnythingGoesOverQuic) {
  const auto& c = GetParam();
  Fixture f;
  f.client.protocol_version = c.protocol_version;
  f.client.quic_port = c.quic_port;
  f.client.transport_port = c.quic_port;  // the stamp fills a missing QUIC port from it
  f.client.transport_public_key = c.key;
  f.client_answers();
  EXPECT_EQ(f.confirm().error(), "客户端暂不支持安全配对确认，请升级客户端后重试。");
  EXPECT_TRUE(f.confirms.empty());
}

// Each row spoils one value of an otherwise acceptable client: version 2 instead of 1, port 0, or
// a key of two spaces. A refusal can therefore be traced to that value.
INSTANTIATE_TEST_SUITE_P(Pairing, OldClient,
                         ::testing::Values(OldClientCase{"protocol_2", 2, 47900, "key-client"},
                                           OldClientCase{"no_quic_port", 1, 0, "key-client"},
                                           OldClientCase{"no_key", 1, 47900, "  "}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PairConfirm, ARejectedConfirmationFailsWithoutASecondProbe) {
  Fixture f;
  f.client_answers();
  f.confirm_answer = fail("QUIC stream receiver rejected payload: reject");
  EXPECT_EQ(f.confirm().error(),
            "failed to send encrypted pairing confirmation: QUIC stream receiver rejected payload: reject");
  // A failed delivery ends the confirmation at once. Another 8 here would mean that the client was
  // probed although it had refused.
  EXPECT_EQ(f.sent_of_kind("probe"), 8u);  // only those beside the request
}

TEST(PairConfirm, AClientStillAskingForPairingIsNotPaired) {
  Fixture f;
  f.client_answers();
  // Delivery succeeds, yet the reply to the confirming probe still has pairing_required set, and
  // that reply decides the outcome.
  f.client_takes_pairing = false;
  EXPECT_EQ(f.confirm().error(), "配对未被客户端接受，请检查验证码后重试。");
}

// The dialog's challenge serves every confirmation while it is younger than 60 s: no new challenge
// is asked for, so the client's code stays the one the user reads. Its age counts from the request
// that asked for it: a client that answered only a later copy may have opened its challenge at the
// first, so it expires no later on the client than in the dialog.
struct HeldCase {
  const char* name;
  const char* requested_host;  // "" when the dialog was not opened by a request
  std::int64_t wait_ms;        // after the request returned
  const char* confirm_host;
  std::string error;           // of the confirmation, "" for success
  std::size_t pair_requests;   // sent by the confirmation
  std::size_t confirms;
  std::size_t answered_from = 1;  // the first pair request the client answers, counting all sent
};

class HeldChallenges : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldChallenges, DecideWhetherToAskAgain) {
  const auto& c = GetParam();
  Fixture f;
  // Runs on through both the request and the confirmation, so answered_from counts every copy sent
  // in the test.
  std::size_t requests = 0;
  f.network.responders.push_back([&](const SentDatagram& sent) {
    if (sent.target.ip != kClientIp) return;
    if (sent.kind == "probe") f.network.deliver_packet({kClientIp, sent.target.port}, "reply", f.client);
    if (sent.kind == "pair-request" && ++requests >= c.answered_from)
      f.network.deliver_packet({kClientIp, sent.target.port}, "pair-challenge", f.client);
  });
  if (*c.requested_host != '\0') {
    ASSERT_TRUE(request_pairing(f.layout, f.local(), c.requested_host, f.held, f.env));
  }
  // The client's key changes after the request: only a new challenge would carry the new key.
  const auto held_key = f.client.transport_public_key;
  f.client.transport_public_key = "key-client-new";
  // Taken before the confirmation so that the dialog's own requests are not counted against it.
  const auto requests_before = f.sent_of_kind("pair-request");
  f.clock.advance_ms(c.wait_ms);
  const auto result = f.confirm(c.confirm_host);
  EXPECT_EQ(result ? std::string() : result.error(), c.error);
  EXPECT_EQ(f.sent_of_kind("pair-request") - requests_before, c.pair_requests);
  ASSERT_EQ(f.confirms.size(), c.confirms);
  if (c.confirms == 1) {
    // The key tells which challenge was used: the old key means the held one, the new key one
    // fetched during the confirmation.
    EXPECT_EQ(f.confirms[0].peer.transportPublicKey, c.pair_requests == 0 ? held_key : "key-client-new");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, HeldChallenges,
    ::testing::Values(HeldCase{"fresh_challenge_is_used", "192.0.2.20", 55'000, " 192.0.2.20 ", "", 0, 1},
                      HeldCase{"old_challenge_asks_again_and_sends_nothing", "192.0.2.20", 60'000, "192.0.2.20",
                               kPairingCodeExpired, 8, 0},
                      HeldCase{"no_dialog_asks_and_sends", "", 0, "192.0.2.20", "", 8, 1},
                      HeldCase{"another_host_text_asks_and_sends", "192.0.2.20:47833", 0, "192.0.2.20", "", 8, 1},
                      HeldCase{"challenge_to_a_later_copy_ages_from_the_first", "192.0.2.20:47833", 59'600,
                               "192.0.2.20:47833", kPairingCodeExpired, 1, 0, 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PairConfirm, AWrongCodeKeepsTheChallengeForTheNextTryAndARightOneEndsIt) {
  Fixture f;
  f.client_answers();
  ASSERT_TRUE(request_pairing(f.layout, f.local(), "192.0.2.20", f.held, f.env));
  const auto requests = f.sent_of_kind("pair-request");
  f.confirm_answer = fail("QUIC stream receiver rejected payload: reject");
  // The rejected code must leave the slot filled. Otherwise the next try would send new pair
  // requests and the count below would grow.
  EXPECT_FALSE(f.confirm("192.0.2.20", "111111"));
  f.confirm_answer = success();
  ASSERT_TRUE(f.confirm("192.0.2.20", "123456"));
  EXPECT_EQ(f.confirms.size(), 2u);
  EXPECT_EQ(f.sent_of_kind("pair-request"), requests);
  // Success empties the slot, so a later confirmation cannot reuse a spent challenge.
  EXPECT_FALSE(f.held.copy());
}

TEST(PairConfirm, OnlyARunningServerConfirms) {
  Fixture f;
  f.client_answers();
  f.transport.reset();
  EXPECT_EQ(f.confirm().error(), "QUIC 传输未启动，无法安全确认配对。");
  // The transport is still missing here, so this text shows that the role is checked first.
  f.layout.machineRole = "unset";
  EXPECT_EQ(f.confirm().error(), "只有服务端可以确认配对。");
  // Both refusals come before any datagram goes out.
  EXPECT_TRUE(f.network.sent.empty());
}

}  // namespace
}  // namespace velto::discovery
