// The bookkeeping of the handshakes that prove pair requests, against a prover the test answers.
#include "discovery/pair_request_proofs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "discovery/local_address.hpp"
#include "platform/fake/clock.hpp"

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;

class ScriptedProver final : public HandshakeProver {
 public:
  bool connection_open(const transport::TransportPeer& peer) override { return open.contains(key(peer)); }
  std::uint64_t start(const transport::TransportPeer& peer, std::chrono::milliseconds give_up) override {
    EXPECT_EQ(give_up, 1'000ms);
    const std::uint64_t id = ++last_id;
    started[id] = peer;
    states[id] = transport::ProofState::pending;
    return id;
  }
  transport::ProofState take(std::uint64_t id) override {
    const auto found = states.find(id);
    if (found == states.end()) return transport::ProofState::failed;
    const auto state = found->second;
    if (state != transport::ProofState::pending) states.erase(found);
    return state;
  }
  void abandon(std::uint64_t id) override {
    abandoned.insert(id);
    states.erase(id);
  }
  // The handshake running towards this address ("ip:port"), 0 when none.
  std::uint64_t running_to(const std::string& address) const {
    for (const auto& [id, state] : states) {
      if (state == transport::ProofState::pending && started.at(id).address == address) return id;
    }
    return 0;
  }
  static std::string key(const transport::TransportPeer& peer) { return peer.address + "|" + peer.transportPublicKey; }

  std::set<std::string> open;
  std::map<std::uint64_t, transport::TransportPeer> started;
  std::map<std::uint64_t, transport::ProofState> states;
  std::set<std::uint64_t> abandoned;
  std::uint64_t last_id = 0;
};

PairRequestToProve request(const std::string& ip, const std::string& key, const std::string& name = "server") {
  PairRequestToProve out;
  out.peer.id = "id-" + name;
  out.peer.name = name;
  out.peer.ip = ip;
  out.peer.quic_port = 47834;
  out.peer.transport_public_key = key;
  out.sender = {*parse_ipv4(ip), 47832};
  return out;
}

class PairRequestProofsTest : public ::testing::Test {
 protected:
  PairRequestProofsTest() { proofs.set_local_addresses({*parse_ipv4("192.0.2.10")}); }
  ScriptedProver prover;
  platform::fake::FakeClock clock;
  PairRequestProofs proofs{prover, clock};
};

TEST_F(PairRequestProofsTest, AProvenHandshakeHandsOverItsAddressesNewestRequest) {
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "K1", "first")), ProofOffer::started);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "K1", "renamed")), ProofOffer::joined);
  ASSERT_EQ(prover.started.size(), 1u);
  EXPECT_EQ(prover.started.begin()->second.address, "192.0.2.1:47834");
  EXPECT_EQ(prover.started.begin()->second.transportPublicKey, "K1");
  EXPECT_TRUE(proofs.take_proven().empty());

  prover.states[prover.running_to("192.0.2.1:47834")] = transport::ProofState::proven;
  const auto proven = proofs.take_proven();
  ASSERT_EQ(proven.size(), 1u);
  EXPECT_EQ(proven[0].peer.name, "renamed");
  EXPECT_FALSE(proofs.busy());

  // Copies of it (forged ones too, from other source ports) are answered at once for 2 s, so none
  // takes the place of another; then a new handshake proves them.
  auto copy = request("192.0.2.1", "K1", "copy");
  copy.sender.port = 47833;
  clock.advance_ms(1'999);
  EXPECT_EQ(proofs.offer(copy), ProofOffer::proven);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "K1", "second")), ProofOffer::proven);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "K2")), ProofOffer::started);
  clock.advance_ms(1);
  proofs.take_proven();
  EXPECT_EQ(proofs.offer(copy), ProofOffer::waiting);
  EXPECT_EQ(prover.started.size(), 2u);
}

TEST_F(PairRequestProofsTest, EachKeyOfAnAddressWaitsInItsOwnPlaceAndStartsWhenTheFirstFails) {
  ASSERT_EQ(proofs.offer(request("192.0.2.1", "FORGED")), ProofOffer::started);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "OTHER")), ProofOffer::waiting);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "REAL")), ProofOffer::waiting);
  EXPECT_EQ(proofs.waiting(), 2u);
  EXPECT_EQ(prover.started.size(), 1u);

  // Oldest first: neither waiting key displaced the other.
  for (const std::string key : {"OTHER", "REAL"}) {
    prover.states[prover.running_to("192.0.2.1:47834")] = transport::ProofState::failed;
    EXPECT_TRUE(proofs.take_proven().empty());
    EXPECT_EQ(prover.started.rbegin()->second.transportPublicKey, key);
  }
  prover.states[prover.running_to("192.0.2.1:47834")] = transport::ProofState::proven;
  const auto proven = proofs.take_proven();
  ASSERT_EQ(proven.size(), 1u);
  EXPECT_EQ(proven[0].peer.transport_public_key, "REAL");
  std::vector<UnprovenReason> reasons;
  for (const auto& unproven : proofs.take_unproven()) reasons.push_back(unproven.reason);
  EXPECT_EQ(reasons, (std::vector<UnprovenReason>{UnprovenReason::no_answer, UnprovenReason::no_answer}));
}

// The key an address has announced goes before the keys it has not: it takes the place of the
// running handshake of another key, and of the last place of a full queue.
TEST_F(PairRequestProofsTest, TheAnnouncedKeyOfAnAddressGoesFirst) {
  proofs.heard_announcement(request("192.0.2.1", "REAL").peer);
  ASSERT_EQ(proofs.offer(request("192.0.2.1", "FORGED-0")), ProofOffer::started);
  for (int n = 1; n < 100; ++n) proofs.offer(request("192.0.2.1", "FORGED-" + std::to_string(n)));
  EXPECT_EQ(proofs.waiting(), 64u);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "REAL")), ProofOffer::started);
  EXPECT_EQ(prover.abandoned, std::set<std::uint64_t>{1});
  EXPECT_EQ(prover.started.rbegin()->second.transportPublicKey, "REAL");
  // The key announced at another port, or announced from another address, is not this claim.
  auto other_port = request("192.0.2.3", "KEY");
  other_port.peer.quic_port = 47833;
  proofs.heard_announcement(other_port.peer);
  proofs.heard_announcement(request("192.0.2.4", "KEY").peer);
  ASSERT_EQ(proofs.offer(request("192.0.2.3", "FIRST")), ProofOffer::started);
  EXPECT_EQ(proofs.offer(request("192.0.2.3", "KEY")), ProofOffer::waiting);
}

// Forged requests from the server's own address, a fresh key each and the port of its discovery
// socket (which answers no handshake), 100 a second while the real server announces every 3 s: the
// real request starts its handshake at once every time it comes, and the forged ones stay bounded.
TEST_F(PairRequestProofsTest, ForgedKeysFromTheServersAddressNeverHoldBackItsAnnouncedKey) {
  int real_started = 0;
  for (int tick = 0; tick < 10'000; ++tick) {  // 10 s in ms
    if (tick % 3'000 == 0) proofs.heard_announcement(request("192.0.2.1", "REAL").peer);
    if (tick % 10 == 0) {
      auto forged = request("192.0.2.1", "FORGED-" + std::to_string(tick));
      forged.peer.quic_port = 47833;
      proofs.offer(forged);
    }
    if (tick % 2'500 == 1'000) {
      EXPECT_EQ(proofs.offer(request("192.0.2.1", "REAL")), ProofOffer::started) << tick;
      prover.states[prover.running_to("192.0.2.1:47834")] = transport::ProofState::proven;
      ++real_started;
    }
    EXPECT_LE(proofs.waiting(), 64u);
    clock.advance_ms(1);
    const auto proven = proofs.take_proven();
    for (const auto& done : proven) EXPECT_EQ(done.peer.transport_public_key, "REAL");
  }
  EXPECT_EQ(real_started, 4);
  EXPECT_LE(prover.started.size(), 4u + 10u + 4u);  // one forged handshake at a time, 1 s each
}

// Forged requests from random addresses of this machine's /24, 300 a second: a real server that
// has announced for a while starts its handshake at its first request, every time, though the
// forged requests spend the /24's budget.
TEST_F(PairRequestProofsTest, AFloodFromThisNetworkLeavesTheAnnouncedServerItsHandshake) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> host(20, 250);
  int real_started = 0;
  for (int tick = 0; tick < 10'000; ++tick) {
    if (tick % 3'000 == 0) proofs.heard_announcement(request("192.0.2.2", "REAL").peer);
    if (tick % 10 < 3) proofs.offer(request("192.0.2." + std::to_string(host(random)), "FORGED-" + std::to_string(tick)));
    if (tick % 2'500 == 1'500) {
      const auto offered = proofs.offer(request("192.0.2.2", "REAL"));
      EXPECT_TRUE(offered == ProofOffer::started || offered == ProofOffer::waiting) << tick;
    }
    clock.advance_ms(1);
    proofs.take_proven();
    if (const auto id = prover.running_to("192.0.2.2:47834"); id != 0 && prover.states[id] == transport::ProofState::pending &&
                                                             prover.started[id].transportPublicKey == "REAL") {
      prover.states[id] = transport::ProofState::proven;
      ++real_started;
    }
  }
  EXPECT_EQ(real_started, 4);
  EXPECT_LE(prover.started.size(), 16u + 16u * 10u);
  EXPECT_GE(prover.started.size(), 16u * 10u);
}

// Forged announcements that fill the table before the real server starts, from other networks or
// from other addresses of this machine's /24 (refreshed as a real server would), then forged
// requests from this /24, 300 a second: the real server's announcements still give its request its
// handshake at the first attempt, every time. When the forger also asks with its planted claims,
// each of them gets one handshake before the real server, no more: once they are spent (200 of them
// at the /24's 16 a second), the real request starts every time. (Its requests come 2.5 s apart: one within 2 s of
// its proof is proven at once.)
TEST(PairRequestProofsPlanted, AnnouncementsPlantedBeforeTheServerLeaveItsRequestItsHandshake) {
  struct Planting {
    std::string network;
    bool asks_with_them;
    int first_real_started;  // the attempt from which each real request starts
  };
  for (const auto& planting : {Planting{"198.51.100.", false, 0}, Planting{"192.0.2.", false, 0},
                               Planting{"192.0.2.", true, 5}}) {
    SCOPED_TRACE(planting.network + (planting.asks_with_them ? " asking" : ""));
    ScriptedProver prover;
    platform::fake::FakeClock clock;
    PairRequestProofs proofs{prover, clock};
    proofs.set_local_addresses({*parse_ipv4("192.0.2.10")});
    const auto planted = [&](int n) { return request(planting.network + std::to_string(20 + n), "PLANTED-" + std::to_string(n)); };
    const auto plant = [&] {
      for (int n = 0; n < 200; ++n) proofs.heard_announcement(planted(n).peer);
    };
    plant();
    clock.advance_ms(1'000);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> host(20, 250);
    std::vector<bool> real_started;
    for (int tick = 0; tick < 20'000; ++tick) {
      if (tick % 3'000 == 0) {
        plant();
        proofs.heard_announcement(request("192.0.2.2", "REAL").peer);
      }
      if (tick % 10 < 3)
        proofs.offer(request("192.0.2." + std::to_string(host(random)), "FORGED-" + std::to_string(tick)));
      if (planting.asks_with_them && tick % 33 == 0) proofs.offer(planted(tick / 33 % 200));
      if (tick % 2'500 == 1'500) {
        proofs.offer(request("192.0.2.2", "REAL"));
        real_started.push_back(false);
      }
      clock.advance_ms(1);
      proofs.take_proven();
      if (const auto id = prover.running_to("192.0.2.2:47834");
          id != 0 && prover.states[id] == transport::ProofState::pending &&
          prover.started[id].transportPublicKey == "REAL") {
        prover.states[id] = transport::ProofState::proven;
        real_started.back() = true;
      }
    }
    for (std::size_t attempt = 0; attempt < real_started.size(); ++attempt) {
      if (static_cast<int>(attempt) >= planting.first_real_started) {
        EXPECT_TRUE(real_started[attempt]) << attempt;
      }
    }
  }
}

// The bounds of the announcements remembered, beyond them: ever new claims from other networks
// keep 64 places, those of this /24 one per address, and other keys from the real server's address
// take not its place; a "no answer" on its key (as when forged while the server was away) costs it
// only what it had announced.
TEST_F(PairRequestProofsTest, ForgedAnnouncementsBeyondTheTableAndAPlantedNoAnswerPassQuickly) {
  proofs.heard_announcement(request("192.0.2.1", "REAL").peer);
  for (int n = 0; n < 500; ++n) {
    proofs.heard_announcement(request("198.51.100." + std::to_string(1 + n % 250), "FORGED-" + std::to_string(n)).peer);
    proofs.heard_announcement(request("192.0.2." + std::to_string(20 + n % 200), "FORGED-" + std::to_string(n)).peer);
    proofs.heard_announcement(request("192.0.2.1", "FORGED-" + std::to_string(n)).peer);
    clock.advance_ms(5);
  }
  EXPECT_EQ(proofs.announcers(), 64u + 200u + 1u);
  proofs.heard_announcement(request("192.0.2.1", "REAL").peer);
  ASSERT_EQ(proofs.offer(request("192.0.2.1", "FORGED-X")), ProofOffer::started);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "REAL")), ProofOffer::started);

  // Its key did not answer: announced again, it goes before the keys its address never announced.
  clock.advance_ms(1'000);
  proofs.take_proven();
  ASSERT_EQ(proofs.offer(request("192.0.2.1", "FORGED-Y")), ProofOffer::started);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "REAL")), ProofOffer::waiting);
  proofs.heard_announcement(request("192.0.2.1", "REAL").peer);
  clock.advance_ms(1);
  proofs.take_proven();
  EXPECT_EQ(prover.started.at(prover.running_to("192.0.2.1:47834")).transportPublicKey, "REAL");
}

TEST_F(PairRequestProofsTest, RequestsLeftUnprovenSayWhy) {
  auto no_key = request("192.0.2.1", "");
  EXPECT_EQ(proofs.offer(no_key), ProofOffer::refused);
  ASSERT_EQ(proofs.offer(request("192.0.2.2", "K")), ProofOffer::started);
  ASSERT_EQ(proofs.offer(request("192.0.2.2", "L")), ProofOffer::waiting);
  clock.advance_ms(1'000);
  proofs.take_proven();  // K gave up, L started
  clock.advance_ms(1'000);
  proofs.take_proven();  // L gave up
  for (int n = 0; n < 66; ++n) proofs.offer(request("192.0.2.3", "M-" + std::to_string(n)));
  clock.advance_ms(2'000);
  proofs.take_proven();
  std::map<UnprovenReason, int> reasons;
  for (const auto& unproven : proofs.take_unproven()) ++reasons[unproven.reason];
  EXPECT_EQ(reasons[UnprovenReason::no_key], 1);
  EXPECT_EQ(reasons[UnprovenReason::no_answer], 3);  // K, L and the first M
  EXPECT_EQ(reasons[UnprovenReason::too_many], 65);  // one found no place, 64 waited too long
  EXPECT_TRUE(proofs.take_unproven().empty());
}

TEST_F(PairRequestProofsTest, AHandshakeIsAbandonedAfterASecondAndItsWaitingRequestStarts) {
  ASSERT_EQ(proofs.offer(request("192.0.2.1", "FORGED")), ProofOffer::started);
  ASSERT_EQ(proofs.offer(request("192.0.2.1", "REAL")), ProofOffer::waiting);
  clock.advance_ms(999);
  proofs.take_proven();
  EXPECT_TRUE(prover.abandoned.empty());
  clock.advance_ms(1);
  proofs.take_proven();
  EXPECT_EQ(prover.abandoned, std::set<std::uint64_t>{1});
  EXPECT_EQ(prover.running_to("192.0.2.1:47834"), 2u);
  EXPECT_EQ(prover.started.at(2).transportPublicKey, "REAL");
}

TEST_F(PairRequestProofsTest, ALiveConnectionPinnedToTheKeyProvesAtOnce) {
  prover.open.insert("192.0.2.1:47834|REAL");
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "REAL")), ProofOffer::proven);
  EXPECT_EQ(proofs.offer(request("192.0.2.1", "FORGED")), ProofOffer::started);
  EXPECT_EQ(prover.started.size(), 1u);
}

TEST_F(PairRequestProofsTest, RequestsThatCannotBeProvenStartNothing) {
  auto no_key = request("192.0.2.1", "");
  auto no_port = request("192.0.2.2", "K");
  no_port.peer.quic_port = 0;
  auto other_protocol = request("192.0.2.3", "K");
  other_protocol.peer.protocol_version = 2;
  for (const auto& refused : {no_key, no_port, other_protocol}) {
    EXPECT_EQ(proofs.offer(refused), ProofOffer::refused) << refused.peer.ip;
  }
  EXPECT_TRUE(prover.started.empty());
}

// Forged requests from ever new addresses: never more than 32 handshakes at once (the oldest goes),
// never more than 16 a second towards this machine's /24 and 8 a second towards the rest (a
// neighbouring /24 of the same /16 included); forged requests from outside this network leave a
// request a second from this network's server its handshake.
TEST_F(PairRequestProofsTest, AFloodOfAddressesIsBoundedAndLeavesRoomForThisNetwork) {
  std::size_t real_started = 0;
  for (int tick = 0; tick < 10'000; ++tick) {  // 10 s, a forged request each ms
    const int n = tick;
    const std::string other = (n % 2 == 0 ? "192.0." + std::to_string(3 + n / 250 % 250) : "198.51." + std::to_string(n / 250 % 250)) +
                              "." + std::to_string(1 + n % 250);
    proofs.offer(request(other, "FORGED-" + std::to_string(n)));
    if (tick % 1'000 == 500 && proofs.offer(request("192.0.2.2", "REAL")) == ProofOffer::started) ++real_started;
    EXPECT_LE(proofs.in_flight(), 32u);
    clock.advance_ms(1);
    proofs.take_proven();
  }
  EXPECT_EQ(real_started, 10u);
  EXPECT_LE(prover.started.size() - real_started, 8u + 8u * 10u);  // a full bucket at the start, then the rate
  EXPECT_GE(prover.started.size() - real_started, 8u * 10u);

  const std::size_t before = prover.started.size();
  clock.advance_ms(2'000);
  proofs.take_proven();  // what waited has given up
  const std::size_t waited = prover.started.size() - before;
  EXPECT_LE(waited, 8u + 8u * 2u);
  for (int tick = 0; tick < 10'000; ++tick) {
    proofs.offer(request("192.0.2." + std::to_string(20 + tick % 200), "FORGED-" + std::to_string(tick)));
    EXPECT_LE(proofs.in_flight(), 32u);
    clock.advance_ms(1);
    proofs.take_proven();
  }
  const std::size_t local_started = prover.started.size() - before - waited;
  EXPECT_LE(local_started, 16u + 16u * 10u);
  EXPECT_GE(local_started, 16u * 10u);
}

// A request that waits for its network's budget starts once that budget has room again, while none of
// the other network waits.
TEST_F(PairRequestProofsTest, AWaitingRequestStartsWhenItsOwnNetworksBudgetRefills) {
  struct Case {
    const char* name;
    std::string prefix;  // of the waiting request's network
    int budget;          // its handshakes a second
  };
  for (const auto& c : {Case{"this network", "192.0.2.", 16}, Case{"another network", "198.51.100.", 8}}) {
    SCOPED_TRACE(c.name);
    PairRequestProofs fresh{prover, clock};
    fresh.set_local_addresses({*parse_ipv4("192.0.2.10")});
    for (int n = 1; n <= c.budget; ++n)
      ASSERT_EQ(fresh.offer(request(c.prefix + std::to_string(n), "SPENT")), ProofOffer::started);
    ASSERT_EQ(fresh.offer(request(c.prefix + "200", "WAITS")), ProofOffer::waiting);
    clock.advance_ms(1'000 / c.budget + 1);
    fresh.take_proven();
    EXPECT_EQ(fresh.waiting(), 0u);
    EXPECT_NE(prover.running_to(c.prefix + "200:47834"), 0u);
  }
}

TEST_F(PairRequestProofsTest, WhenFullTheOldestHandshakeIsAbandoned) {
  PairProofSettings settings;
  settings.local_per_second = 1'000;
  PairRequestProofs fast{prover, clock, settings};
  fast.set_local_addresses({*parse_ipv4("192.0.2.10")});
  for (int n = 1; n <= 33; ++n) {
    ASSERT_EQ(fast.offer(request("192.0.2." + std::to_string(n), "K")), ProofOffer::started);
    clock.advance_ms(1);
  }
  EXPECT_EQ(fast.in_flight(), 32u);
  EXPECT_EQ(prover.abandoned, std::set<std::uint64_t>{1});
  EXPECT_EQ(prover.started.at(1).address, "192.0.2.1:47834");
}

}  // namespace
}  // namespace velto::discovery
