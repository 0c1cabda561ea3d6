#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "loopback_fixture.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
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


// The bytes a member's eth0 holds queued in its shaper, or -1 when tc tells none.
long shaper_backlog(const NetnsLab& lab, int member) {
  const std::string command = "ip netns exec " + lab.name(member) + " tc -s qdisc show dev eth0 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  std::smatch found;
  static const std::regex backlog(R"(backlog (\d+)b)");
  return std::regex_search(text, found, backlog) ? std::stol(found[1].str()) : -1;
}

// A shutdown while messages to many peers fill the link (and the socket's send buffer, so the
// system answers "would block"): every peer still hears the close at once, after what the link
// already holds, not at its idle time-out.
TEST(ConnectionLost, AShutdownWhileTheSocketIsFullStillTellsEveryPeerAtOnce) {
  std::string why_not;
  auto lab = NetnsLab::create(2, &why_not);
  if (!lab) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  constexpr int kPeers = 32;
  auto told = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<Peer>> receivers;
  Peer sender;
  auto settings = quick_settings();
  settings.bind_address = "0.0.0.0";
  settings.idle_timeout = std::chrono::milliseconds(20'000);
  settings.stream_send_timeout = std::chrono::milliseconds(20'000);
  auto receiving = settings;
  receiving.connection_lost = [told](const transport::PeerSocketAddress&) { told->fetch_add(1); };
  ASSERT_TRUE(lab->run_inside(0, [&] { sender.start(0, settings); }));
  std::vector<transport::TransportPeer> to;
  for (int n = 0; n < kPeers; ++n) {
    receivers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(lab->run_inside(1, [&] { receivers.back()->start(0, receiving); }));
    ASSERT_TRUE(receivers.back()->handle.valid());
    to.push_back({lab->address(1) + ":" + std::to_string(receivers.back()->handle.port()),
                  receivers.back()->handle.transportPublicKey(), 1});
    ASSERT_TRUE(transport::send_datagram_payload(sender.handle, to.back(), bytes_of("open")).ok());
    ASSERT_TRUE(receivers.back()->inbox->wait_datagrams(1));
  }
  // A slow link with a deep queue: what the connections send at once outgrows the socket's buffer.
  const std::string shape = "ip netns exec " + lab->name(0) + " tc qdisc add dev eth0 root tbf rate 20mbit burst 32kb limit 16mb";
  if (std::system(shape.c_str()) != 0) VELTO_SKIP_WITHOUT_OPTIONAL_FACILITY("the tbf shaper");
  std::vector<std::future<Status>> sent;
  for (const auto& peer : to)
    sent.push_back(std::async(std::launch::async, [&sender, peer] {
      return transport::send_stream_payload(sender.handle, peer, filled(4u << 20));
    }));
  EXPECT_TRUE(eventually([&] { return shaper_backlog(*lab, 0) > (400 << 10); }, std::chrono::seconds(10)))
      << "the link never filled: " << shaper_backlog(*lab, 0);
  ASSERT_EQ(told->load(), 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender.handle.shutdown_and_wait(std::chrono::milliseconds(500)));
  EXPECT_TRUE(eventually([&] { return told->load() == kPeers; }, std::chrono::seconds(5)))
      << told->load() << " of " << kPeers << " heard the close";
  const auto heard_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::printf("velto-test: the closes heard after %lld ms, backlog then %ld\n", static_cast<long long>(heard_ms), shaper_backlog(*lab, 0));
  EXPECT_LT(heard_ms, 2000);
  for (auto& one : sent) EXPECT_FALSE(one.get().ok());
}

}  // namespace
}  // namespace velto::test
