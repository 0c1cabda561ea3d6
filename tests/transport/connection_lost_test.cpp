#include <gtest/gtest.h>

#include "loopback_fixture.hpp"
#include "support/x11_clients.hpp"

namespace velto::test {
namespace {

TEST(ConnectionLost, TheReceiverIsToldWhenAnIncomingConnectionEnds) {
  struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<transport::PeerSocketAddress> lost;
  };
  auto told = std::make_shared<Told>();
  Peer receiver;
  Peer sender;
  auto settings = quick_settings();
  settings.connection_lost = [told](const transport::PeerSocketAddress& from) {
    std::lock_guard lock(told->mutex);
    told->lost.push_back(from);
    told->changed.notify_all();
  };
  receiver.start(0, settings);
  sender.start();
  ASSERT_TRUE(open_datagram_path(sender, receiver));
  {
    std::lock_guard lock(told->mutex);
    EXPECT_TRUE(told->lost.empty());  // an open connection is not lost
  }
  const std::uint16_t sender_port = sender.handle.port();
  sender.stop();  // closes its connections
  std::unique_lock lock(told->mutex);
  ASSERT_TRUE(told->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !told->lost.empty(); }));
  EXPECT_EQ(told->lost.front().ip, "127.0.0.1");
  EXPECT_EQ(told->lost.front().port, sender_port);
}

// The program's end: a shutdown waited for has closed every connection with a word to the peer by
// the time it returns, though other copies of the handle live on (nothing joins the network thread);
// the peer is told at once, not at its idle time-out.
TEST(ConnectionLost, AShutdownWaitedForTellsThePeerAtOnce) {
  auto told = std::make_shared<std::atomic<int>>(0);
  Peer receiver;
  Peer sender;
  auto settings = quick_settings();
  settings.connection_lost = [told](const transport::PeerSocketAddress&) { told->fetch_add(1); };
  receiver.start(0, settings);
  sender.start();
  ASSERT_TRUE(open_datagram_path(sender, receiver));
  const transport::QuicTransportHandle kept = sender.handle;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender.handle.shutdown_and_wait(std::chrono::milliseconds(500)));
  EXPECT_TRUE(eventually([&] { return told->load() == 1; }, std::chrono::milliseconds(1000)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, settings.idle_timeout / 2);
  // A transport already stopped answers at once.
  EXPECT_TRUE(kept.shutdown_and_wait(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace velto::test
