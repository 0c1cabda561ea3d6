/*
 * Checks when a saved controller counts as online, judged from its announcements and from the
 * connections that brought its input. Each row of the main test replays a list of heard and lost
 * calls into a fresh ControllerLinks, then passes its snapshot, the announced peers and a fixed
 * time to online_controllers. Time is always an argument, so nothing here waits on a clock. The
 * other tests cover the size limits of the table and the return value of lost.
 */
#include <gtest/gtest.h>

#include "runtime/controller_links.hpp"

namespace velto::runtime {
namespace {

constexpr int kInterval = 3'000;
// Ages are subtracted from this unsigned value, so it must exceed the largest one used, 40'000.
constexpr std::uint64_t kNow = 1'000'000;

layout::PairedController controller() {
  layout::PairedController saved;
  saved.id = "server-id";
  saved.ip = "192.0.2.10";
  saved.transportPublicKey = "server-key";
  return saved;
}

// The defaults describe the saved controller itself, so a case spells out only what differs. A
// larger age means an older announcement.
protocol::LanPeer announced(std::uint64_t age_ms, std::string ip = "192.0.2.10", std::string id = "server-id",
                            std::string key = "server-key") {
  protocol::LanPeer peer;
  peer.id = std::move(id);
  peer.ip = std::move(ip);
  peer.transport_public_key = std::move(key);
  peer.last_seen_ms = kNow - age_ms;
  return peer;
}

// One call to replay. The connection number is told together with the address, and the time is
// given as milliseconds before kNow.
struct Event {
  bool opened;  // heard, else lost
  std::string ip;
  std::uint64_t connection;
  std::uint64_t before_now_ms;
};

struct Case {
  const char* what;
  std::vector<protocol::LanPeer> peers;
  // Replayed in the order listed, which matters: a close followed by input is a different case
  // from input followed by a close.
  std::vector<Event> events;
  bool online;
};

TEST(ControllerLinks, AControllerIsOnlineWhileItsConnectionIsOpenOrItsAnnouncementsKeepComing) {
  const std::uint64_t lapse = announcement_lapse_ms(kInterval);
  // Pins the number that the ages below are chosen around; with another lapse, 9'000 or 30'000
  // could fall on the wrong side.
  ASSERT_EQ(lapse, 10'000u);
  // An age equal to the lapse already counts as lapsed, for announcements and for quiet
  // connections alike. The key identifies the machine: a new id with the saved key is online, the
  // saved id with another key is not. A close outweighs older announcements but not newer ones:
  // with a close 1'000 ago, an announcement from 2'000 ago leaves the controller offline and one
  // from 500 ago brings it back.
  const std::vector<Case> cases = {
      {"announcing, no connection", {announced(2'000)}, {}, true},
      {"two announcements missed", {announced(9'000)}, {}, true},
      {"three announcements missed", {announced(lapse)}, {}, false},
      {"never heard", {}, {}, false},
      {"another machine's announcement", {announced(1'000, "192.0.2.77", "other-id", "other-key")}, {}, false},
      {"its id with another key", {announced(1'000, "192.0.2.10", "server-id", "other-key")}, {}, false},
      {"its key under another id", {announced(1'000, "192.0.2.10", "renamed-id")}, {}, true},
      {"input on an open connection, announcements lost",
       {announced(30'000)},
       {{true, "192.0.2.10", 7, 40'000}, {true, "192.0.2.10", 7, 1'000}},
       true},
      {"input on an open connection, no entry at all", {}, {{true, "192.0.2.10", 7, 2'000}}, true},
      {"an open connection quiet for the lapse, announcements lost", {announced(30'000)},
       {{true, "192.0.2.10", 7, lapse}}, false},
      {"its connection closed after its last announcement",
       {announced(2'000)},
       {{true, "192.0.2.10", 7, 20'000}, {false, "192.0.2.10", 7, 1'000}},
       false},
      {"a connection that never brought input closed", {announced(2'000)}, {{false, "192.0.2.10", 4, 1'000}}, false},
      {"announcing again after the close",
       {announced(500)},
       {{true, "192.0.2.10", 7, 20'000}, {false, "192.0.2.10", 7, 1'000}},
       true},
      {"one of two connections closed",
       {announced(2'000)},
       {{true, "192.0.2.10", 7, 20'000}, {true, "192.0.2.10", 8, 9'000}, {false, "192.0.2.10", 7, 1'000}},
       true},
      {"input arriving after its connection closed opens nothing",
       {announced(2'000)},
       {{false, "192.0.2.10", 7, 1'000}, {true, "192.0.2.10", 7, 500}},
       false},
      {"announcing from a new address, the old one's connection closed",
       {announced(2'000, "192.0.2.11")},
       {{false, "192.0.2.10", 7, 1'000}},
       false},
      {"a connection open from the address it now announces from",
       {announced(30'000, "192.0.2.11")},
       {{true, "192.0.2.11", 3, 5'000}},
       true},
      {"a crash: input stopped, the last announcement lapsed, the connection not yet timed out",
       {announced(lapse)},
       {{true, "192.0.2.10", 7, lapse + 200}},
       false},
      {"another host's connection closing", {announced(2'000)}, {{false, "192.0.2.99", 1, 1'000}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table for each case, so connections closed in one row cannot affect the next.
    ControllerLinks links;
    for (const auto& event : c.events) {
      if (event.opened) links.heard(event.ip, event.connection, kNow - event.before_now_ms);
      else links.lost(event.ip, event.connection, kNow - event.before_now_ms);
    }
    const auto online = online_controllers({controller()}, c.peers, links.snapshot(), kNow, kInterval);
    // The result lists the saved id, even in the case where the peer announces itself under
    // another one.
    EXPECT_EQ(online, c.online ? std::vector<std::string>{"server-id"} : std::vector<std::string>{});
  }
}

TEST(ControllerLinks, ConnectionsFromManyAddressesKeepTheTableBounded) {
  ControllerLinks links;
  // Heard at time 1, while later calls use 100 and up, which makes this the oldest entry and the
  // one expected to be dropped.
  links.heard("192.0.2.10", 1, 1);
  for (std::uint64_t i = 0; i < 10 * ControllerLinks::kMaxAddresses; ++i) {
    const auto ip = "198.51.100." + std::to_string(i % 250) + "/" + std::to_string(i);
    links.lost(ip, i, 100 + i);
    // One address opens twice the allowed connections in each round. It is also heard again at the
    // latest time, which keeps it in the table while older addresses go.
    for (std::uint64_t connection = 0; connection < 2 * ControllerLinks::kMaxConnections; ++connection)
      links.heard("203.0.113.5", 1'000 * i + connection, 100 + i);
  }
  const auto snapshot = links.snapshot();
  EXPECT_LE(snapshot.size(), ControllerLinks::kMaxAddresses);
  // Must be an ASSERT, because at() below throws when the address is missing.
  ASSERT_TRUE(snapshot.contains("203.0.113.5"));
  EXPECT_LE(snapshot.at("203.0.113.5").open.size(), ControllerLinks::kMaxConnections);
  // The oldest entry went first.
  EXPECT_FALSE(snapshot.contains("192.0.2.10"));
}

// Only the end of a connection that brought accepted input says a controller went: the page is
// told then, and not for the connections of hosts that never proved themselves.
TEST(ControllerLinks, AnEndTellsWhetherTheConnectionHadBroughtInput) {
  ControllerLinks links;
  // Only connection 1 at this address has brought input, so of the closes below just the first one
  // for that pair returns true.
  links.heard("192.0.2.10", 1, 1);
  EXPECT_FALSE(links.lost("192.0.2.10", 2, 5)) << "a connection that never brought input";
  EXPECT_FALSE(links.lost("198.51.100.7", 1, 5)) << "an address never heard";
  EXPECT_TRUE(links.lost("192.0.2.10", 1, 6));
  EXPECT_FALSE(links.lost("192.0.2.10", 1, 7)) << "the same end told twice";
  // The ended connection is remembered, so this late input does not open it and the next close has
  // nothing to report.
  links.heard("192.0.2.10", 1, 8);
  EXPECT_FALSE(links.lost("192.0.2.10", 1, 9)) << "input after its end opens nothing again";
}

}  // namespace
}  // namespace velto::runtime
