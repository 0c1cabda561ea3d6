// The responder's announcement schedule, driven by a fake clock on loopback: the test's socket is
// the only broadcast target and also probes the responder, whose reply marks the end of a pass.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_peer.hpp"
#include "discovery/responder.hpp"
#include "platform/fake/clock.hpp"

namespace velto::discovery {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;

class ResponderSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    layout::LayoutState state;
    state.clusterId = "cluster-a";
    layout::Device local;
    local.id = "local-device";
    local.role = "local";
    local.name = "Responder";
    state.devices.push_back(local);
    layout_ = std::make_unique<Guarded<layout::LayoutState>>(state);

    auto observer = bind_udp_socket(0);
    ASSERT_TRUE(observer.ok()) << observer.error();
    observer_ = std::move(*observer);
    ASSERT_TRUE(observer_.set_read_timeout_ms(5000).ok());
    auto responder_socket = bind_udp_socket(0);
    ASSERT_TRUE(responder_socket.ok()) << responder_socket.error();
    ASSERT_TRUE(responder_socket->set_read_timeout_ms(20).ok());
    responder_port_ = responder_socket->local_port().value();

    DiscoverySettings settings;
    settings.read_timeout_ms = 20;
    ResponderContext context{
        std::move(*responder_socket),
        {"127.0.0.1:" + std::to_string(observer_.local_port().value())},
        transport::QuicTransportHandle{},
        0,
        stop_,
        ResponderShared{*layout_, peers_, receive_only_, upgrading_, sharing_, packets_, {}, {}, clock_, settings},
    };
    thread_ = std::thread([context = std::move(context)]() mutable { run_discovery_responder(std::move(context)); });
  }

  void TearDown() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Probes the responder twice and answers the kinds that arrived before the second reply. The
  // responder checks its schedule at the start of each pass, so the second round trip spans a whole
  // pass that began after the caller's change to the clock or the flags.
  std::vector<std::string> kinds_over_a_pass() {
    std::vector<std::string> kinds;
    protocol::LanPeer tester;
    tester.id = "peer-tester";
    tester.name = "Tester";
    tester.cluster_id = "cluster-a";
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(send_discovery_packet(observer_, "probe", tester, SocketAddress{kLoopback, responder_port_}, clock_)
                      .ok());
      while (true) {
        std::string kind = next_kind();
        if (kind.empty()) {
          ADD_FAILURE() << "no reply from the responder";
          return kinds;
        }
        if (kind == "reply") break;
        kinds.push_back(kind);
      }
    }
    return kinds;
  }

  // The kind of the next packet at the observer; empty when none came.
  std::string next_kind() {
    auto datagram = observer_.receive(buffer_);
    if (!datagram) return "";
    auto packet = decode_discovery_packet(std::span(buffer_.data(), datagram->size));
    if (packet) last_peer_ = packet->peer;
    return packet ? packet->kind : "undecodable";
  }

  platform::fake::FakeClock clock_;
  std::unique_ptr<Guarded<layout::LayoutState>> layout_;
  PeerTable peers_;
  std::atomic<bool> receive_only_{false};
  std::atomic<bool> upgrading_{false};
  std::atomic<bool> sharing_{false};
  std::atomic<std::uint64_t> packets_{0};
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  UdpSocket observer_;
  std::uint16_t responder_port_ = 0;
  std::array<std::uint8_t, 4096> buffer_{};
  protocol::LanPeer last_peer_;  // of the last packet next_kind read
  std::thread thread_;
};

using Kinds = std::vector<std::string>;

TEST_F(ResponderSchedule, AnnouncesAtStartEveryThreeSecondsAndAtOnceWhenAnAnnouncedFlagChanges) {
  EXPECT_EQ(next_kind(), "announce") << "an announcement at start";
  EXPECT_TRUE(last_peer_.sharing_stopped) << "the runtime is not started";
  EXPECT_EQ(kinds_over_a_pass(), Kinds{});
  clock_.advance_ms(2'999);
  EXPECT_EQ(kinds_over_a_pass(), Kinds{}) << "none at 2,999 ms";
  clock_.advance_ms(1);
  EXPECT_EQ(kinds_over_a_pass(), Kinds{"announce"}) << "one at 3,000 ms";
  clock_.advance_ms(1'000);
  receive_only_ = true;
  EXPECT_EQ(kinds_over_a_pass(), Kinds{"announce"}) << "one at once when receive-only changes";
  clock_.advance_ms(1'999);
  EXPECT_EQ(kinds_over_a_pass(), Kinds{}) << "the change restarted the interval";
  upgrading_ = true;
  EXPECT_EQ(kinds_over_a_pass(), Kinds{"announce"}) << "one at once when upgrading changes";
  sharing_ = true;
  EXPECT_EQ(kinds_over_a_pass(), Kinds{"announce"}) << "one at once when sharing starts";
  EXPECT_FALSE(last_peer_.sharing_stopped) << "the reply after it says the same";
  sharing_ = false;
  EXPECT_EQ(kinds_over_a_pass(), Kinds{"announce"}) << "one at once when sharing stops";
  EXPECT_TRUE(last_peer_.sharing_stopped);
}

}  // namespace
}  // namespace velto::discovery
