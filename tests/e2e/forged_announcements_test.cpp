// Announcements forged in the client's name with the client's own address as source, which the server
// cannot tell from the client's own, ten a second, each word in turn: asking to be paired, saying only
// that the client takes no input, listening on another QUIC port, or showing another screen, each
// also speaking another protocol version. Every crossing the user makes meanwhile reaches the client.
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

TEST(ForgedAnnouncements, EveryCrossingReachesTheClientWhileItsOwnAddressIsForged) {
  E2ePair pair(E2ePairOptions{.hosts = 3});
  if (!pair.unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair.unavailable());
  ASSERT_TRUE(pair.ready()) << pair.failure();
  protocol::LanPeer forged_base = lan_peer_from(pair.client_record());
  forged_base.protocol_version = 2;
  protocol::LanPeer unpaired = forged_base;
  unpaired.pairing_required = true;
  unpaired.cluster_id = "";
  unpaired.input_ready = false;
  protocol::LanPeer not_ready = forged_base;
  not_ready.input_ready = false;
  protocol::LanPeer other_port = forged_base;
  other_port.quic_port = static_cast<std::uint16_t>(other_port.quic_port + 7);
  protocol::LanPeer other_screen = forged_base;
  other_screen.screens = {protocol::LanPeerScreen{"forged", "Forged", 0, 0, 100, 100, 1.0, true}};
  const std::vector<std::vector<std::uint8_t>> forged = {
      discovery::encode_discovery_packet("announce", unpaired).value(),
      discovery::encode_discovery_packet("announce", not_ready).value(),
      discovery::encode_discovery_packet("announce", other_port).value(),
      discovery::encode_discovery_packet("announce", other_screen).value()};
  const auto client = *discovery::parse_ipv4(pair.address(E2ePair::kClient));
  const auto server = *discovery::parse_ipv4(pair.address(E2ePair::kServer));

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread forging([&] {
    pair.lab().run_inside(E2ePair::kThird, [&] {
      SpoofingSender sender;
      for (int n = 0; sender.ready() && !done; ++n) {
        if (sender.send(client, server, 47833, forged[static_cast<std::size_t>(n) % forged.size()])) ++sent;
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

}  // namespace
}  // namespace velto::test
