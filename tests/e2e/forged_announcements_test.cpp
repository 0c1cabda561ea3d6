// Announcements forged in the client's name with the client's own address as source, which the server
// cannot tell from the client's own, ten a second, each word in turn: asking to be paired, saying only
// that the client takes no input, listening on another QUIC port, or showing another screen, each
// also speaking another protocol version. Every crossing the user makes meanwhile reaches the client. And ICMP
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

// The forger in the third host: the client's record with each word in turn, ten a second, with the
// client's address as source, from its start until it is dropped.
class Forger {
 public:
  explicit Forger(E2ePair& pair) {
    protocol::LanPeer base = lan_peer_from(pair.client_record());
    base.protocol_version = 2;
    protocol::LanPeer unpaired = base;
    unpaired.pairing_required = true;
    unpaired.cluster_id = "";
    unpaired.input_ready = false;
    protocol::LanPeer not_ready = base;
    not_ready.input_ready = false;
    protocol::LanPeer other_port = base;
    other_port.quic_port = static_cast<std::uint16_t>(other_port.quic_port + 7);
    protocol::LanPeer other_screen = base;
    other_screen.screens = {protocol::LanPeerScreen{"forged", "Forged", 0, 0, 100, 100, 1.0, true}};
    std::vector<std::vector<std::uint8_t>> forged;
    for (const auto& record : {unpaired, not_ready, other_port, other_screen})
      forged.push_back(discovery::encode_discovery_packet("announce", record).value());
    const auto client = *discovery::parse_ipv4(pair.address(E2ePair::kClient));
    const auto server = *discovery::parse_ipv4(pair.address(E2ePair::kServer));
    thread_ = std::thread([this, &pair, forged, client, server] {
      pair.lab().run_inside(E2ePair::kThird, [&] {
        SpoofingSender sender;
        for (std::size_t n = 0; sender.ready() && !done_; ++n) {
          if (sender.send(client, server, 47833, forged[n % forged.size()])) ++sent_;
          std::this_thread::sleep_for(100ms);
        }
      });
    });
  }
  ~Forger() {
    done_ = true;
    thread_.join();
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;
  int sent() const { return sent_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Three crossings spread over 13 s of forgery (twice the time the server holds a peer's word), each
// given 3 s: how many reached the client.
int crossings_reached(E2ePair& pair) {
  const auto start = std::chrono::steady_clock::now();
  int reached = 0;
  for (int crossing = 0; crossing < 3; ++crossing) {
    std::this_thread::sleep_until(start + std::chrono::seconds(1 + 5 * crossing));
    if (pair.cross_at(540, 3s)) ++reached;
    EXPECT_TRUE(pair.push_back()) << "control did not come back after crossing " << crossing;
  }
  return reached;
}

TEST(ForgedAnnouncements, EveryCrossingReachesTheClientWhileItsOwnAddressIsForged) {
  E2ePair pair(E2ePairOptions{.hosts = 3});
  if (!pair.unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair.unavailable());
  ASSERT_TRUE(pair.ready()) << pair.failure();
  Forger forger(pair);
  const int reached = crossings_reached(pair);
  EXPECT_GE(forger.sent(), 100) << "the forger sent too little";
  EXPECT_EQ(reached, 3) << "crossings that reached the client during the forgery";
  if (reached != 3) pair.print_logs();
}

// The forger already sends when the server starts, so its records may come before any of the client's.
TEST(ForgedAnnouncements, EveryCrossingReachesTheClientWhenTheForgerWasThereBeforeTheServerStarted) {
  E2ePair pair(E2ePairOptions{.hosts = 3});
  if (!pair.unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair.unavailable());
  ASSERT_TRUE(pair.ready()) << pair.failure();
  Forger forger(pair);
  ASSERT_TRUE(pair.kill_host(E2ePair::kServer));
  ASSERT_TRUE(pair.restart(E2ePair::kServer)) << pair.failure();
  const int reached = crossings_reached(pair);
  EXPECT_EQ(reached, 3) << "crossings that reached the client during the forgery";
  if (reached != 3) pair.print_logs();
}

// Strangers asking to be paired, 10,000 announcements a second from 200 forged sources of the LAN,
// each source with its share of ids: the table fills with them, and the client stays in it.
TEST(ForgedAnnouncements, TheClientStaysOnlineAndEveryCrossingReachesItWhileStrangersFillThePeerTable) {
  E2ePair pair(E2ePairOptions{.hosts = 3});
  if (!pair.unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair.unavailable());
  ASSERT_TRUE(pair.ready()) << pair.failure();
  protocol::LanPeer stranger = lan_peer_from(pair.client_record());
  stranger.pairing_required = true;
  stranger.cluster_id = "";
  stranger.transport_public_key = "";
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 4096; ++i) {
    stranger.id = stranger.name = "stranger-" + std::to_string(i);
    packets.push_back(discovery::encode_discovery_packet("announce", stranger).value());
  }
  const auto server = *discovery::parse_ipv4(pair.address(E2ePair::kServer));
  const auto first_source = *discovery::parse_ipv4("192.0.2.50");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    pair.lab().run_inside(E2ePair::kThird, [&] {
      SpoofingSender sender;
      const auto start = std::chrono::steady_clock::now();
      for (long n = 0; sender.ready() && !done; ++n) {
        (void)sender.send(first_source + static_cast<std::uint32_t>(n % 200), server, 47833,
                          packets[static_cast<std::size_t>(n) % packets.size()]);
        if (n % 10 == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(n * 100));
      }
    });
  });
  // The server's page every 250 ms for 5 s (more than an announce interval of the client's).
  int offline = 0;
  for (int sample = 0; sample < 20; ++sample) {
    for (const auto& device : pair.server().command("runtime", "runtime")["devices"])
      if (device["id"] != "local-device" && !device["online"].get<bool>()) ++offline;
    std::this_thread::sleep_for(250ms);
  }
  const int reached = crossings_reached(pair);
  done = true;
  flood.join();
  EXPECT_EQ(offline, 0) << "samples of the server's page that read the client offline";
  EXPECT_EQ(reached, 3) << "crossings that reached the client during the flood";
  if (offline != 0 || reached != 3) pair.print_logs();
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
