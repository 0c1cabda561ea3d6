#include <gtest/gtest.h>

#include "loopback_fixture.hpp"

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

}  // namespace
}  // namespace velto::test
