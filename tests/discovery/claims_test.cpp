// Announcements are claims: which peers are recorded and prewarmed, whose entry an announced key
// may replace, how many look-ups a host text makes, and that host names never hold up the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "discovery/host_text.hpp"
#include "discovery/name_resolver.hpp"
#include "discovery/peer_table.hpp"
#include "discovery/responder.hpp"
#include "layout/ids.hpp"
#include "platform/fake/clock.hpp"

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;

// Runs announced peers against one saved layout and checks each decision in turn: admission,
// prewarming, the proof a moved key needs and the entry kept in the peer table. These checks are
// plain calls on values, with a fake clock where time matters. The resolver test differs: it uses
// real threads and a look-up that blocks until the test releases it, so it can observe what
// callers get in the meantime.
layout::LayoutState server_layout() {
  layout::LayoutState layout;
  layout.machineRole = "server";
  layout.clusterId = "cluster-a";
  layout::Device local;
  local.id = "local-device";
  local.role = "local";
  layout.devices.push_back(local);
  layout::Device desk;
  desk.id = "peer-desk";
  desk.host = "192.0.2.21";
  desk.transportPort = 47833;
  desk.quicPort = 47834;
  desk.transportPublicKey = "DESKKEY";
  layout.devices.push_back(desk);
  // This device has no stored key, so nothing an announcement carries can be checked against it.
  layout::Device blank;
  blank.id = "peer-blank";
  blank.host = "192.0.2.22";
  layout.devices.push_back(blank);
  layout.pairedControllers.push_back({"peer-boss", "Boss", "boss", "192.0.2.30", "BOSSKEY", 1, "cluster-a", 7});
  return layout;
}

// The default address and the fixed ports are those stored for peer-desk. With the id peer-desk
// and DESKKEY a claim therefore agrees with the saved device in full, and a test states just what
// differs.
LanPeer claim(std::string id, std::string key, std::string ip = "192.0.2.21", bool input_ready = true) {
  LanPeer peer;
  peer.id = std::move(id);
  peer.cluster_id = "cluster-a";
  peer.transport_public_key = std::move(key);
  peer.ip = std::move(ip);
  peer.transport_port = 47833;
  peer.quic_port = 47834;
  peer.input_ready = input_ready;
  return peer;
}

TEST(Claims, WhichPeersAreRecordedAndPrewarmed) {
  struct Case {
    const char* name;
    LanPeer peer;
    PeerAdmission admission;
    bool prewarmed;
  };
  LanPeer stranger = claim("peer-x", "XKEY");
  stranger.cluster_id = "cluster-other";
  const std::vector<Case> cases = {
      {"not our cluster", stranger, PeerAdmission::refused, false},
      {"unknown id, random key", claim("peer-random", "RANDOMKEY"), PeerAdmission::recorded, false},
      {"saved id, another key", claim("peer-desk", "EVILKEY", "192.0.2.66"), PeerAdmission::refused, false},
      {"saved id, stored key, stored address", claim("peer-desk", "DESKKEY"), PeerAdmission::recorded_keyed, true},
      {"stored key, not carrying input, stored address", claim("peer-desk", "DESKKEY", "192.0.2.21", false),
       PeerAdmission::recorded_keyed, false},
      {"stored key from another address: proven first", claim("peer-desk", "DESKKEY", "192.0.2.66", false),
       PeerAdmission::recorded_keyed, true},
      {"blank-key device's id", claim("peer-blank", "ANYKEY", "192.0.2.22"), PeerAdmission::recorded, false},
      {"controller's key from elsewhere", claim("peer-other", "BOSSKEY", "192.0.2.66", false),
       PeerAdmission::recorded, true},
      {"controller's key at its address", claim("peer-boss", "BOSSKEY", "192.0.2.30", false),
       PeerAdmission::recorded, false},
  };
  const auto layout = server_layout();
  for (const auto& c : cases) {
    EXPECT_EQ(admit_discovered_peer(layout, c.peer), c.admission) << c.name;
    EXPECT_EQ(prewarm_target(layout, c.peer).has_value(), c.prewarmed) << c.name;
  }
  // The target has to name the key as well, not merely exist.
  EXPECT_EQ(prewarm_target(layout, claim("peer-desk", "DESKKEY"))->key, "DESKKEY");
}

// The key is public: a saved device's or controller's key from another ip is recorded only once a
// connection pinned to it has succeeded there.
TEST(Claims, AStoredKeyFromAnotherIpWaitsForAProofThere) {
  struct Case {
    const char* name;
    LanPeer peer;
    bool unproven;
  };
  LanPeer moved_port = claim("peer-desk", "DESKKEY");
  // The stored QUIC port is 47834. A new port at the same ip is not a move, so it needs no proof.
  moved_port.quic_port = 47900;
  const std::vector<Case> cases = {
      {"stored key at the stored address", claim("peer-desk", "DESKKEY"), false},
      {"stored key at the stored ip, another QUIC port", moved_port, false},
      {"stored key from another ip", claim("peer-desk", "DESKKEY", "192.0.2.66"), true},
      {"stored key under another id from another ip", claim("peer-new-id", "DESKKEY", "192.0.2.66"), true},
      {"controller's key from another ip", claim("peer-boss", "BOSSKEY", "192.0.2.66"), true},
      {"controller's key at its ip", claim("peer-boss", "BOSSKEY", "192.0.2.30"), false},
      {"a key nobody stored, from anywhere", claim("peer-x", "XKEY", "192.0.2.66"), false},
  };
  const auto layout = server_layout();
  for (const auto& c : cases) {
    // With an empty proof function nothing can be proven, so a stored key from another ip stays
    // unproven whichever id it comes under.
    EXPECT_EQ(unproven_move(layout, c.peer, {}), c.unproven) << c.name;
    std::vector<std::string> asked;
    // Accepts each question and notes it, so the test can see which address and key were asked
    // about.
    const AddressProof proven = [&](const LanPeer& peer, const std::string& key) {
      asked.push_back(peer.ip + " " + key);
      return true;
    };
    EXPECT_FALSE(unproven_move(layout, c.peer, proven)) << c.name << ", proven";
    if (c.unproven) {
      // The proof is asked for once, with the announced ip and key. A proof for some other address
      // would say nothing about this one.
      EXPECT_EQ(asked, std::vector<std::string>{c.peer.ip + " " + c.peer.transport_public_key}) << c.name;
    }
  }
}

TEST(Claims, AnotherKeyDoesNotReplaceTheEntryHeldForAnId) {
  platform::fake::FakeClock clock;
  std::vector<LanPeer> table;
  // Stamps a claim with the current fake time. The clock is never advanced, so no entry ages and a
  // replacement below cannot come from expiry.
  auto seen = [&](LanPeer peer) {
    peer.last_seen_ms = layout::now_ms(clock);
    return peer;
  };
  record_peer_seen(table, seen(claim("peer-desk", "DESKKEY")), clock);
  // The entry holds DESKKEY, so this claim changes neither its key nor its address and adds no
  // second entry.
  record_peer_seen(table, seen(claim("peer-desk", "EVILKEY", "192.0.2.66")), clock);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].transport_public_key, "DESKKEY");
  EXPECT_EQ(table[0].ip, "192.0.2.21");
  // The same key from a new address updates the entry (the layout still waits for a proof).
  record_peer_seen(table, seen(claim("peer-desk", "DESKKEY", "192.0.2.23")), clock);
  EXPECT_EQ(table[0].ip, "192.0.2.23");
  // A squatter's key gives way to the key the layout stores for that id.
  record_peer_seen(table, seen(claim("peer-blank", "SQUATKEY", "192.0.2.66")), clock);
  // HeldKey::replaced lets the new key take over the entry. Without it SQUATKEY would stay, as
  // DESKKEY did above.
  record_peer_seen(table, seen(claim("peer-blank", "REALKEY", "192.0.2.22")), clock, {}, HeldKey::replaced);
  // The table held one entry before peer-blank was recorded, so its entry is the second.
  EXPECT_EQ(table[1].transport_public_key, "REALKEY");
}

TEST(Claims, AHostTextGivesAtMostEightCandidates) {
  std::string text;
  // Twenty different names, so the limit shortens the list and not the removal of duplicates. The
  // separator at the end adds only a blank segment, which does not count.
  for (int i = 0; i < 20; ++i) text += "slow-" + std::to_string(i) + ".invalid / ";
  EXPECT_EQ(host_candidates(text).size(), kMaxHostCandidates);
}

// A resolver whose look-ups block until released, counting how many ran. The look-up threads hold
// it, since they may outlive the test.
struct StuckLookup : std::enable_shared_from_this<StuckLookup> {
  // Guards released, which the waiting look-ups read and release() sets.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // Atomic because look-up threads raise it before taking the mutex, while the test reads it
  // without the mutex.
  std::atomic<int> started{0};
  // The returned function holds a shared pointer to this object, so the object has to be owned by
  // a shared pointer already; otherwise shared_from_this() throws.
  NameResolver::Lookup lookup() {
    return [self = shared_from_this()](const std::string&) -> std::optional<Ipv4> {
      ++self->started;
      std::unique_lock lock(self->mutex);
      // The condition is tested before waiting, so a release that came first is not missed, and a
      // spurious wake-up goes back to waiting.
      self->released_cv.wait(lock, [&self] { return self->released; });
      return parse_ipv4("192.0.2.77");
    };
  }
  // The release is permanent: look-ups that start later return at once.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
};

TEST(Claims, HostNamesAreLookedUpOnceInTheBackgroundAndNeverWaitedFor) {
  auto stuck = std::make_shared<StuckLookup>();
  {
    NameResolver resolver({std::chrono::milliseconds(1000), std::chrono::milliseconds(60'000)}, stuck->lookup());
    const std::vector<std::string> targets = {"192.0.2.5:47833", "slow.invalid:47833", "slow.invalid:47834"};
    for (int pass = 0; pass < 3; ++pass) {
      // While the name is unresolved its targets are left out and only the literal address is
      // returned. Three passes with two ports each ask for the same name six times, and all of
      // them must share one look-up.
      EXPECT_EQ(resolver.literal_targets(targets), std::vector<std::string>{"192.0.2.5:47833"});
    }
    while (stuck->started == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stuck->started.load(), 1);
    stuck->release();
    std::vector<std::string> resolved;
    // The answer arrives on another thread, so the test polls for it: at most 500 tries with 2 ms
    // between them, ending once all three targets are there.
    for (int i = 0; i < 500 && resolved.size() < 3; ++i) {
      resolved = resolver.literal_targets(targets);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(resolved, (std::vector<std::string>{"192.0.2.5:47833", "192.0.2.77:47833", "192.0.2.77:47834"}));
    // Still one: the answer was kept and served both ports and the repeated calls.
    EXPECT_EQ(stuck->started.load(), 1);
  }
  // A resolver dropped while a look-up is stuck does not wait for it.
  auto stuck_again = std::make_shared<StuckLookup>();
  {
    // The look-up is released only after this scope ends, so a destructor that waited for it would
    // hang the test here.
    NameResolver resolver({}, stuck_again->lookup());
    EXPECT_FALSE(resolver.cached("never.invalid").has_value());
  }
  // Lets the thread left behind finish. It holds its own reference to the look-up.
  stuck_again->release();
}

}  // namespace
}  // namespace velto::discovery
