// An ICMP "port unreachable" says nothing a host on the path cannot forge: it names the two
// addresses and ports of a datagram, and any host that knows them can send one. A connection whose
// peer still answers is kept; one whose peer is gone is still given up soon.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "loopback_fixture.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/spoofing_sender.hpp"
#include "support/x11_clients.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// The "port unreachable" a host would answer to a datagram from 127.0.0.1:`from_port` to
// 127.0.0.1:`to_port`, sent from the calling thread's namespace.
bool forge_port_unreachable(std::uint16_t from_port, std::uint16_t to_port) {
  SpoofingSender forger;
  return forger.ready() && forger.send_port_unreachable(INADDR_LOOPBACK, INADDR_LOOPBACK, INADDR_LOOPBACK, from_port,
                                                        INADDR_LOOPBACK, to_port);
}

// Both transports and the forger share one namespace's loopback: nothing reaches this machine's.
class ForgedUnreachable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    lab_ = NetnsLab::create(1, &why_not);
    if (!lab_) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  }
  void inside(const std::function<void()>& fn) { ASSERT_TRUE(lab_->run_inside(0, fn)); }
  std::unique_ptr<NetnsLab> lab_;
};

// Forged while datagrams flow (as while a controlled machine is moved on) and while the
// connection is idle, each on a fresh pair.
TEST_F(ForgedUnreachable, AConnectionWhosePeerStillAnswersIsKept) {
  for (const bool flowing : {true, false}) {
    SCOPED_TRACE(flowing ? "datagrams flowing" : "idle");
    inside([flowing] {
      auto lost = std::make_shared<std::atomic<int>>(0);
      Peer receiver;
      Peer sender;
      auto settings = quick_settings();
      settings.connection_lost = [lost](const transport::PeerSocketAddress&) { lost->fetch_add(1); };
      receiver.start(0, settings);
      sender.start();
      ASSERT_TRUE(open_datagram_path(sender, receiver));
      const auto peer = receiver.as_peer();
      const std::uint64_t open = transport::open_connection_id(sender.handle, peer);
      ASSERT_NE(open, 0u);
      const int sent = flowing ? 10 : 0;
      for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(send_datagram_payload(sender.handle, peer, bytes_of("move")).ok());
        if (i == 0) {
          ASSERT_TRUE(forge_port_unreachable(sender.handle.port(), receiver.handle.port()));
        }
        std::this_thread::sleep_for(20ms);  // the pace of a moving pointer
      }
      if (!flowing) {
        ASSERT_TRUE(forge_port_unreachable(sender.handle.port(), receiver.handle.port()));
      }
      // Long past any wait for the peer's answer.
      EXPECT_FALSE(eventually([&] { return transport::peer_gone(sender.handle, peer, 60s); }, 600ms));
      EXPECT_EQ(transport::open_connection_id(sender.handle, peer), open);
      EXPECT_EQ(lost->load(), 0);
    });
  }
}

// The peer's program ends without a word (its closing packet never arrives, as after a crash):
// the system's own answer to the next datagram ends the connection within a moment.
TEST_F(ForgedUnreachable, APeerWhosePortClosedIsStillGoneSoon) {
  inside([this] {
    Peer receiver;
    Peer sender;
    receiver.start();
    sender.start();
    ASSERT_TRUE(open_datagram_path(sender, receiver));
    const auto peer = receiver.as_peer();
    const std::string port = std::to_string(receiver.handle.port());
    ASSERT_TRUE(lab_->nft(0, "table inet mute {\n  chain out { type filter hook output priority 0; udp sport " + port +
                                 " drop; }\n}"));
    receiver.stop();
    ASSERT_TRUE(lab_->nft(0, "delete table inet mute"));
    ASSERT_FALSE(transport::peer_gone(sender.handle, peer, 60s));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_datagram_payload(sender.handle, peer, bytes_of("move")).ok());
    EXPECT_TRUE(eventually([&] { return transport::peer_gone(sender.handle, peer, 60s); }, 2s));
    RecordProperty("ms until a closed port is taken for gone",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - began)
                                        .count()));
  });
}

}  // namespace
}  // namespace velto::test
