// Announcements forged in the client's name with the client's own address as source, which the server
// cannot tell from the client's own, ten a second: asking to be paired, or saying only that the
// client takes no input. Every crossing the user makes meanwhile reaches the client. And ICMP
// "port unreachable" answers forged in the client's name: the client keeps control.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "discovery/local_address.hpp"
#include "discovery/local_peer.hpp"
#include "e2e/e2e_pair.hpp"
#include "support/lan_peer_json.hpp"
#include "support/skip.hpp"
#include "support/spoofing_sender.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

TEST(ForgedAnnouncements, EveryCrossingReachesTheClientWhileItsOwnAddressSaysItTakesNoInput) {
  E2ePair pair(E2ePairOptions{.hosts = 3});
  if (!pair.unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair.unavailable());
  ASSERT_TRUE(pair.ready()) << pair.failure();
  protocol::LanPeer unpaired = lan_peer_from(pair.client_record());
  unpaired.pairing_required = true;
  unpaired.cluster_id = "";
  unpaired.input_ready = false;
  protocol::LanPeer not_ready = lan_peer_from(pair.client_record());
  not_ready.input_ready = false;
  const std::vector<std::vector<std::uint8_t>> forged = {
      discovery::encode_discovery_packet("announce", unpaired).value(),
      discovery::encode_discovery_packet("announce", not_ready).value()};
  const auto client = *discovery::parse_ipv4(pair.address(E2ePair::kClient));
  const auto server = *discovery::parse_ipv4(pair.address(E2ePair::kServer));

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread forging([&] {
    pair.lab().run_inside(E2ePair::kThird, [&] {
      SpoofingSender sender;
      for (int n = 0; sender.ready() && !done; ++n) {
        if (sender.send(client, server, 47833, forged[static_cast<std::size_t>(n % 2)])) ++sent;
        std::this_thread::sleep_for(100ms);
      }
    });
  });
  // Three crossings spread over 13 s of forgery (twice the time the server holds a peer's word),
  // each given 3 s.
  const auto start = std::chrono::steady_clock::now();
  int reached = 0;
  for (int crossing = 0; crossing < 3; ++crossing) {
    std::this_thread::sleep_until(start + std::chrono::seconds(1 + 5 * crossing));
    if (pair.cross_at(540, 3s)) ++reached;
    EXPECT_TRUE(pair.push_back()) << "control did not come back after crossing " << crossing;
  }
  done = true;
  forging.join();
  EXPECT_GE(sent.load(), 100) << "the forger sent too little";
  EXPECT_EQ(reached, 3) << "crossings that reached the client during the forgery";
  if (reached != 3) pair.print_logs();
}

// Another host of the LAN forges, 20 times a second for 2 s, the client's "port unreachable" for
// the server's datagrams to it while the client has control and the user moves on there: control
// stays with the client, and the server neither takes it for gone nor replaces its connection (whose
// end would let go of what the client holds).
TEST(ForgedPortUnreachable, TheClientInControlKeepsItAndStaysOnline) {
  E2ePair pair(E2ePairOptions{.hosts = 3, .environment = {"VELTO_INSTANCE_INFO=1"}});
  if (!pair.unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair.unavailable());
  ASSERT_TRUE(pair.ready()) << pair.failure();
  ASSERT_TRUE(pair.cross_to_stay(400));
  const auto client = *discovery::parse_ipv4(pair.address(E2ePair::kClient));
  const auto server = *discovery::parse_ipv4(pair.address(E2ePair::kServer));
  const auto server_port = static_cast<std::uint16_t>(pair.server_quic_port());
  const auto client_port = static_cast<std::uint16_t>(pair.client_quic_port());
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread forging([&] {
    pair.lab().run_inside(E2ePair::kThird, [&] {
      SpoofingSender sender;
      for (int n = 0; sender.ready() && n < 40; ++n) {
        if (sender.send_port_unreachable(client, server, server, server_port, client, client_port)) ++sent;
        std::this_thread::sleep_for(50ms);
      }
    });
    done = true;
  });
  // The connections the server opened to the client so far, by its log.
  const std::string opened = "QUIC connection to " + pair.address(E2ePair::kClient) + ":" +
                             std::to_string(client_port) + " open";
  auto opened_count = [&] {
    pair.server().drain(300ms);
    int count = 0;
    for (const auto& line : pair.server().seen("log")) count += line["message"].get<std::string>() == opened ? 1 : 0;
    return count;
  };
  const int before = opened_count();
  // The user moves on the client meanwhile (each probe is a pixel's move there and back).
  while (!done) (void)pair.parked();
  forging.join();
  EXPECT_EQ(sent.load(), 40) << "the forger sent too little";
  const bool returned = pair.server().await_log("controlled peer ", 500ms);
  EXPECT_FALSE(returned) << "control came back while the client was there";
  EXPECT_EQ(opened_count(), before) << "the server's connection to the client was replaced";
  EXPECT_TRUE(eventually([&] { return pair.parked(); }, 2s));
  if (returned) pair.print_logs();
}

}  // namespace
}  // namespace velto::test
