// Peer health, the answer check and the port candidates: pure logic, no sockets.
#include <gtest/gtest.h>

#include "platform/fake/clock.hpp"
#include "quic_transport/net_address.hpp"
#include "quic_transport/peer_health.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/log_capture.hpp"

namespace velto::test {
namespace {

using transport::PeerHealth;

// The clock stands before the health that takes it, because members are built in the order of
// their declaration. The tests move time by hand with advance_ms.
struct HealthFixture : ::testing::Test {
  platform::fake::FakeClock clock;
  PeerHealth health{clock};
  LogCapture logs;
};

// The first failure, the second and the third are logged in different words, and the third starts
// the mute. At 2999 ms the peer is still muted, at 3000 ms it is not. An expired window leaves the
// count in place, so the single failure e4 mutes the peer again at once.
TEST_F(HealthFixture, ThreeFailuresMuteForThreeSecondsAfterTheLatest) {
  const std::string peer = "192.0.2.7:47834";
  health.record_send_failure(peer, "e1");
  health.record_send_failure(peer, "e2");
  EXPECT_FALSE(health.is_peer_muted(peer));
  health.record_send_failure(peer, "e3");
  EXPECT_TRUE(logs.contains("QUIC send to 192.0.2.7:47834 failed: e1"));
  EXPECT_TRUE(logs.contains("QUIC send to 192.0.2.7:47834 still failing: e2"));
  EXPECT_TRUE(logs.contains("QUIC sends to 192.0.2.7:47834 keep failing; muting attempts to one probe per 3s: e3"));
  EXPECT_TRUE(health.is_peer_muted(peer));
  clock.advance_ms(2999);
  EXPECT_TRUE(health.is_peer_muted(peer));
  clock.advance_ms(1);
  EXPECT_FALSE(health.is_peer_muted(peer));  // probing: the next send goes ahead
  health.record_send_failure(peer, "e4");    // and a failure renews the window
  EXPECT_TRUE(logs.contains("QUIC send to 192.0.2.7:47834 still failing: e4"));
  EXPECT_TRUE(health.is_peer_muted(peer));
  clock.advance_ms(3000);
  // The entry has outlived its mute window, which is why this success can log a recovery before
  // the entry goes. The message checked last is built without an entry.
  health.record_send_success(peer);
  EXPECT_TRUE(logs.contains("QUIC sends to 192.0.2.7:47834 recovered"));
  EXPECT_FALSE(health.has_entry(peer));
  EXPECT_EQ(health.unreachable_message(peer), "QUIC peer 192.0.2.7:47834 unreachable (3+ consecutive failures)");
}

// Two failures stay one short of the mute, so the success removes the entry without logging a
// recovery.
TEST_F(HealthFixture, TwoFailuresThenSuccessLeaveNoTrace) {
  health.record_send_failure("a:1", "x");
  health.record_send_failure("a:1", "x");
  health.record_send_success("a:1");
  EXPECT_FALSE(health.has_entry("a:1"));
  EXPECT_FALSE(logs.contains("QUIC sends to a:1 recovered"));
}

TEST_F(HealthFixture, AddressesAreKeptExactlyAsGiven) {
  for (int i = 0; i < 3; ++i) health.record_send_failure("Host:1", "x");
  EXPECT_TRUE(health.is_peer_muted("Host:1"));
  EXPECT_FALSE(health.is_peer_muted("host:1"));
}

TEST_F(HealthFixture, SixtyFifthPeerEvictsTheOldestFailure) {
  for (int i = 0; i < 64; ++i) {
    // The 1 ms steps give the 64 peers distinct failure times, 0 to 63. peer0 fails again at 64,
    // so when the new peer comes at 65 the oldest failure is that of peer1, and the size stays 64.
    health.record_send_failure("peer" + std::to_string(i), "x");
    clock.advance_ms(1);
  }
  health.record_send_failure("peer0", "again");  // peer0 is now the most recent; peer1 the oldest
  clock.advance_ms(1);
  health.record_send_failure("new", "x");
  EXPECT_EQ(health.size(), 64u);
  EXPECT_TRUE(health.has_entry("peer0"));
  EXPECT_FALSE(health.has_entry("peer1"));
  EXPECT_TRUE(health.has_entry("new"));
}

TEST(StreamAck, OnlyExactlyOkIsSuccess) {
  struct Case {
    std::vector<std::uint8_t> answer;
    std::string error;
  };
  // The byte 0xff cannot occur in UTF-8 and comes out as U+FFFD (EF BF BD), while C3 A9 is a valid
  // character and passes unchanged. The literal is split before the b, which would otherwise be
  // read as one more hex digit.
  const std::vector<Case> cases = {
      {{'o', 'k'}, ""},
      {{'r', 'e', 'j', 'e', 'c', 't'}, "QUIC stream receiver rejected payload: reject"},
      {{}, "QUIC stream receiver rejected payload: "},
      {{'O', 'K'}, "QUIC stream receiver rejected payload: OK"},
      {{'o', 'k', '\n'}, "QUIC stream receiver rejected payload: ok\n"},
      {{'a', 0xff, 'b'}, "QUIC stream receiver rejected payload: a\xEF\xBF\xBD" "b"},
      {{0xc3, 0xa9}, "QUIC stream receiver rejected payload: \xC3\xA9"},
  };
  for (const auto& c : cases) {
    Status st = transport::check_stream_ack(c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// The list is up to 64 ports in a row and a closing 0, with which the system picks a free port. 80
// is raised to 1024 and gives 1024 to 1087, 65 entries with the 0; from 65500 the row ends at
// 65535, so 36 ports and the 0.
TEST(PortCandidates, RaisedToTheFirstUnprivilegedPortAndEndingWithAnyPort) {
  auto low = transport::port_candidates(80);
  ASSERT_EQ(low.size(), 65u);
  EXPECT_EQ(low.front(), 1024);
  EXPECT_EQ(low[63], 1087);
  EXPECT_EQ(low.back(), 0);
  auto high = transport::port_candidates(65500);
  ASSERT_EQ(high.size(), 37u);
  EXPECT_EQ(high[35], 65535);
  EXPECT_EQ(high.back(), 0);
  auto usual = transport::port_candidates(47834);
  EXPECT_EQ(usual.front(), 47834);
  EXPECT_EQ(usual[63], 47897);
}

TEST(PeerAddress, SocketAddressTexts) {
  EXPECT_EQ((transport::PeerSocketAddress{"192.0.2.1", 5000}.to_string()), "192.0.2.1:5000");
  EXPECT_EQ((transport::PeerSocketAddress{"::1", 5000}.to_string()), "[::1]:5000");
  auto v6 = transport::resolve_peer_address({"[::1]:47834", "key", 1});
  ASSERT_TRUE(v6.ok()) << v6.error();
  EXPECT_EQ(v6->address.to_string(), "[::1]:47834");
  EXPECT_EQ(v6->transport_public_key, "key");
  auto bad = transport::resolve_peer_address({"192.0.2.1:notaport", "key", 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid peer QUIC address 192.0.2.1:notaport: invalid port number");
}

}  // namespace
}  // namespace velto::test
