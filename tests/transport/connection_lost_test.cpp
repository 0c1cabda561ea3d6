#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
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


std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// From a third host, the ICMP "port unreachable" a router would send to `to` for its UDP packet
// from `to_port` to `peer`:`peer_port`; any host can send it, knowing the four numbers.
bool forge_port_unreachable(const std::string& to, std::uint16_t to_port, const std::string& peer,
                            std::uint16_t peer_port) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  std::array<std::uint8_t, sizeof(icmphdr) + sizeof(iphdr) + sizeof(udphdr)> packet{};
  iphdr quoted{};
  quoted.version = 4;
  quoted.ihl = 5;
  quoted.ttl = 64;
  quoted.protocol = IPPROTO_UDP;
  quoted.tot_len = htons(static_cast<std::uint16_t>(sizeof(iphdr) + sizeof(udphdr) + 1200));
  ::inet_pton(AF_INET, to.c_str(), &quoted.saddr);
  ::inet_pton(AF_INET, peer.c_str(), &quoted.daddr);
  udphdr udp{};
  udp.source = htons(to_port);
  udp.dest = htons(peer_port);
  udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + 1200));
  icmphdr icmp{};
  icmp.type = ICMP_DEST_UNREACH;
  icmp.code = ICMP_PORT_UNREACH;
  std::memcpy(packet.data() + sizeof icmp, &quoted, sizeof quoted);
  std::memcpy(packet.data() + sizeof icmp + sizeof quoted, &udp, sizeof udp);
  std::memcpy(packet.data(), &icmp, sizeof icmp);
  const std::uint16_t checksum = htons(internet_checksum(packet.data(), packet.size()));
  std::memcpy(packet.data() + offsetof(icmphdr, checksum), &checksum, sizeof checksum);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
  const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target) == static_cast<ssize_t>(packet.size());
  ::close(fd);
  return sent;
}

// A third host on the LAN, without any key, forges the ICMP "port unreachable" that would say the
// receiver's program is gone: the sender's open connection to it lives on, and the receiver is not
// told of an end (which would release what its controller holds). The receiver's program killed
// (no close), the system's own answer ends the connection within a second.
TEST(ConnectionLost, AForgedPortUnreachableEndsNoOpenConnectionAndARealOneDoes) {
  std::string why_not;
  auto lab = NetnsLab::create(3, &why_not);
  if (!lab) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  auto told = std::make_shared<std::atomic<int>>(0);
  Peer receiver;
  Peer sender;
  auto settings = quick_settings();
  settings.bind_address = "0.0.0.0";
  settings.idle_timeout = std::chrono::milliseconds(20'000);
  settings.keep_alive = std::chrono::milliseconds(10'000);  // nothing but the question asks for an answer
  auto receiving = settings;
  receiving.connection_lost = [told](const transport::PeerSocketAddress&) { told->fetch_add(1); };
  receiving.close_connections_on_shutdown = false;  // a stop is a kill
  ASSERT_TRUE(lab->run_inside(1, [&] { receiver.start(0, receiving); }));
  ASSERT_TRUE(lab->run_inside(0, [&] { sender.start(0, settings); }));
  ASSERT_TRUE(receiver.handle.valid() && sender.handle.valid());
  const transport::TransportPeer to{lab->address(1) + ":" + std::to_string(receiver.handle.port()),
                                    receiver.handle.transportPublicKey(), 1};
  ASSERT_TRUE(transport::send_datagram_payload(sender.handle, to, bytes_of("open")).ok());
  ASSERT_TRUE(receiver.inbox->wait_datagrams(1));
  const auto gone = [&] { return transport::peer_gone(sender.handle, to, std::chrono::minutes(1)); };
  // Once the connection is quiet, so that only an answer asked for can come in time.
  ASSERT_TRUE(eventually([&] { return transport::peer_gone(sender.handle, to, std::chrono::milliseconds(500)); },
                         std::chrono::seconds(5)));
  bool forged = false;
  ASSERT_TRUE(lab->run_inside(2, [&] {
    forged = true;
    for (int n = 0; n < 3; ++n)
      forged = forged && forge_port_unreachable(lab->address(0), sender.handle.port(), lab->address(1), receiver.handle.port());
  }));
  ASSERT_TRUE(forged);
  EXPECT_FALSE(eventually([&] { return told->load() > 0; }, std::chrono::seconds(2)))
      << "a forged ICMP ended the connection";
  EXPECT_FALSE(gone());
  ASSERT_TRUE(transport::send_datagram_payload(sender.handle, to, bytes_of("still")).ok());
  EXPECT_TRUE(receiver.inbox->wait_datagrams(2));
  EXPECT_EQ(told->load(), 0);

  receiver.stop();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] {
    (void)transport::send_datagram_payload(sender.handle, to, bytes_of("anyone?"));
    return gone();
  }, std::chrono::seconds(1))) << "a closed port was not taken for the peer's end";
  std::printf("velto-test: a closed port read as the peer's end after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed).count()));
}


// A shutdown while a host floods the transport's port with packets that are not QUIC: the network
// thread still carries it out within the bound, and the peer hears the close at once.
TEST(ConnectionLost, AShutdownDuringAFloodStillTellsThePeerAtOnce) {
  auto told = std::make_shared<std::atomic<int>>(0);
  Peer receiver;
  Peer sender;
  auto settings = quick_settings();
  settings.idle_timeout = std::chrono::milliseconds(20'000);
  auto receiving = settings;
  receiving.connection_lost = [told](const transport::PeerSocketAddress&) { told->fetch_add(1); };
  receiver.start(0, receiving);
  sender.start(0, settings);
  ASSERT_TRUE(open_datagram_path(sender, receiver));
  std::atomic<bool> flooding{true};
  std::atomic<std::uint64_t> flooded{0};
  std::thread flood([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sender.handle.port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const auto junk = filled(1200, 3);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (flooding.load() && std::chrono::steady_clock::now() < until) {
      if (::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
        flooded.fetch_add(1);
    }
    ::close(fd);
  });
  EXPECT_TRUE(eventually([&] { return flooded.load() > 20'000; }, std::chrono::seconds(3)));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender.handle.shutdown_and_wait(std::chrono::milliseconds(500)));
  EXPECT_TRUE(eventually([&] { return told->load() == 1; }, std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
  flooding = false;
  flood.join();
}

}  // namespace
}  // namespace velto::test
