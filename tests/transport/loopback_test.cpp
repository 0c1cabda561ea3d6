// Two transports on loopback: pinning, datagrams, acknowledged stream messages.
#include <pthread.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <thread>

#include "loopback_fixture.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/service.hpp"

namespace velto::test {
namespace {

using transport::send_datagram_payload;
using transport::send_stream_payload;
using Clock = std::chrono::steady_clock;

std::string address_of(const Peer& peer) { return "127.0.0.1:" + std::to_string(peer.handle.port()); }

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A second self-signed certificate over the private key of `dir`'s identity.
std::string certificate_over_same_key(const std::filesystem::path& dir) {
  auto key_der = read_file(dir / transport::kPrivateKeyFileName);
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t key_datum{key_der.data(), static_cast<unsigned>(key_der.size())};
  EXPECT_EQ(gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  unsigned char serial[] = {0x42};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 60);
  gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 3600);
  std::string name = transport::kTransportServerName;
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                       GNUTLS_FSAN_APPEND);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::vector<std::uint8_t> bytes(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return transport::encode_base64(bytes);
}

TEST_F(LoopbackTest, StreamMessageWithTheRightPinArrivesAndIsAnsweredOk) {
  Status sent = send_stream_payload(a.handle, b.as_peer(), bytes_of("hello"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(b.inbox->wait_messages(1));
  EXPECT_EQ(b.inbox->messages()[0], bytes_of("hello"));
  // An empty message is a message too.
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), {}).ok());
}

TEST_F(LoopbackTest, PinningRefusesEveryOtherCertificate) {
  Peer other;
  other.start();
  auto wrong_key = b.as_peer();
  wrong_key.transportPublicKey = other.handle.transportPublicKey();
  auto same_key = b.as_peer();
  same_key.transportPublicKey = certificate_over_same_key(b.dir.path());
  ASSERT_NE(same_key.transportPublicKey, b.handle.transportPublicKey());
  // The peer's own certificate with one signature byte changed: the same length, other bytes.
  auto one_byte_off = b.as_peer();
  auto der = transport::decode_base64(b.handle.transportPublicKey());
  ASSERT_TRUE(der.ok());
  std::vector<std::uint8_t> flipped = der.value();
  flipped.back() ^= 0x01;
  one_byte_off.transportPublicKey = transport::encode_base64(flipped);
  for (const auto& peer : {wrong_key, same_key, one_byte_off}) {
    Status sent = send_stream_payload(a.handle, peer, bytes_of("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "failed to connect QUIC to " + address_of(b) +
                                ": peer certificate does not match the pinned transport certificate");
  }
  EXPECT_TRUE(b.inbox->messages().empty());
}

TEST_F(LoopbackTest, UnusablePeerRecordsFailBeforeConnecting) {
  LogCapture logs;
  auto version2 = b.as_peer();
  version2.protocolVersion = 2;
  Status sent = send_stream_payload(a.handle, version2, bytes_of("x"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "unsupported peer transport protocol version 2");
  for (std::string key : {std::string("not base64!"), b.handle.transportPublicKey().substr(1)}) {
    auto bad = b.as_peer();
    bad.transportPublicKey = key;
    sent = send_stream_payload(a.handle, bad, bytes_of("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().rfind("invalid peer transport public key: ", 0), 0u) << sent.error();
  }
  auto unresolvable = b.as_peer();
  unresolvable.address = "127.0.0.1";
  sent = send_stream_payload(a.handle, unresolvable, bytes_of("x"));
  EXPECT_EQ(sent.error(), "invalid peer QUIC address 127.0.0.1: missing port");
  EXPECT_FALSE(logs.contains_prefix("QUIC incoming connection"));
}

void expect_datagrams_flow_both_ways_in_order(Peer& a, Peer& b) {
  // Datagrams sent while the connection opens wait for it and arrive first, in order; an empty one
  // only asks for the connection.
  ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), {}).ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), bytes_of("w" + std::to_string(i))).ok());
  ASSERT_TRUE(b.inbox->wait_datagrams(20));
  ASSERT_TRUE(open_datagram_path(b, a));
  std::size_t at_a = a.inbox->datagrams().size(), at_b = b.inbox->datagrams().size();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), bytes_of("a" + std::to_string(i))).ok());
    ASSERT_TRUE(send_datagram_payload(b.handle, a.as_peer(), bytes_of("b" + std::to_string(i))).ok());
  }
  ASSERT_TRUE(b.inbox->wait_datagrams(at_b + 50));
  ASSERT_TRUE(a.inbox->wait_datagrams(at_a + 50));
  // One connection's datagrams reach the handler one at a time and in order.
  auto got = b.inbox->datagrams();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], bytes_of("w" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[at_b + i], bytes_of("a" + std::to_string(i)));
  auto back = a.inbox->datagrams();
  EXPECT_EQ(back.front(), bytes_of("open"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(back[at_a + i], bytes_of("b" + std::to_string(i)));
}

TEST_F(LoopbackTest, DatagramsFlowBothWaysOnceTheConnectionIsOpen) { expect_datagrams_flow_both_ways_in_order(a, b); }

TEST_F(LoopbackTest, ThreadsThatSpinBeforeSleepingCarryTheSameFlow) {
  auto settings = quick_settings();
  settings.spin_before_sleep = std::chrono::microseconds(500);
  a.start(0, settings);
  b.start(0, settings);
  expect_datagrams_flow_both_ways_in_order(a, b);
  EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("after")).ok());
}

TEST_F(LoopbackTest, DatagramsFromSeveralThreadsWhileAMessageFlowsArriveInEachSendersOrder) {
  // Senders hand their datagrams to the network thread while it is busy and send them themselves
  // while it sleeps; the two ways meet here in every order.
  ASSERT_TRUE(open_datagram_path(a, b));
  const std::size_t before = b.inbox->datagrams().size();
  constexpr int kThreads = 4, kEach = 150;
  std::thread message([&] { EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), filled(4u << 20)).ok()); });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(send_datagram_payload(a.handle, b.as_peer(), bytes_of(std::to_string(t) + ":" + std::to_string(i))).ok());
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  message.join();
  ASSERT_TRUE(b.inbox->wait_datagrams(before + kThreads * kEach));
  ASSERT_TRUE(b.inbox->wait_messages(1));
  EXPECT_EQ(b.inbox->messages().back(), filled(4u << 20));
  std::vector<int> next(kThreads, 0);
  const auto got = b.inbox->datagrams();
  for (std::size_t k = before; k < got.size(); ++k) {
    const std::string text(got[k].begin(), got[k].end());
    const int t = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

// A thread that sends its datagram itself while the network thread sleeps writes the one packet
// that carries it, however much stream data waits beside it: the stream is the network thread's.
// This test's thread is the only one that sends datagrams, so what callers wrote during a call is
// what that call wrote.
TEST_F(LoopbackTest, AThreadThatSendsItsOwnDatagramWritesOnlyThePacketThatCarriesIt) {
  ASSERT_TRUE(open_datagram_path(a, b));
  const std::size_t before = b.inbox->datagrams().size();
  const auto& counters = *a.handle.counters();
  std::atomic<bool> flowing{true};
  std::thread message([&] {
    EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), filled(32u << 20)).ok());
    flowing = false;
  });
  int sent = 0, wrote_one = 0;
  std::uint64_t most = 0;
  while (flowing) {
    const std::uint64_t packets_before = counters.packets_sent_by_callers;
    ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), bytes_of("input " + std::to_string(sent))).ok());
    const std::uint64_t packets = counters.packets_sent_by_callers - packets_before;
    most = std::max(most, packets);
    if (packets == 1) ++wrote_one;
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  message.join();
  EXPECT_GT(wrote_one, 0) << "no call found the network thread asleep with room to send";
  EXPECT_LE(most, 1u);
  ASSERT_TRUE(b.inbox->wait_datagrams(before + static_cast<std::size_t>(sent)));
  EXPECT_EQ(b.inbox->messages().back(), filled(32u << 20));
}

// A sender whose datagram waits for the network thread (queued while the thread was busy, the
// thread not yet awake for it) is followed by another that finds the thread asleep: the second must
// go behind the first, not out at once on the sender's own turn. Each round queues one datagram
// while the loop sleeps, then sends one.
TEST_F(LoopbackTest, ADatagramSentWhileAnotherWaitsForTheNetworkThreadGoesBehindIt) {
  ASSERT_TRUE(open_datagram_path(a, b));
  transport::CommandSender& sender = *a.handle.sender();
  transport::NetLoop& loop = sender.core().loop();
  for (int round = 0; round < 20; ++round) {
    const std::size_t before = b.inbox->datagrams().size();
    const auto waiting = bytes_of("waiting " + std::to_string(round));
    const auto later = bytes_of("later " + std::to_string(round));
    bool queued = false;
    // The loop's turn is free only while it sleeps; the datagram is queued as a busy loop's would be.
    for (auto deadline = Clock::now() + std::chrono::seconds(5); !queued && Clock::now() < deadline;) {
      if (!loop.run_as_guest([&] { queued = sender.queue_datagram(b.as_peer(), waiting); }))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(queued) << "round " << round;
    ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), later).ok());
    loop.wake().notify();  // what the first sender does next
    ASSERT_TRUE(b.inbox->wait_datagrams(before + 2)) << "round " << round;
    const auto got = b.inbox->datagrams();
    ASSERT_EQ(got.size(), before + 2) << "round " << round;
    EXPECT_EQ(got[before], waiting) << "round " << round;
    EXPECT_EQ(got[before + 1], later) << "round " << round;
  }
}

TEST_F(LoopbackTest, DatagramFastPathTakesWhatItCanOnTheNetworkThreadAndKeepsTheOrder) {
  // "i" datagrams are taken on the network thread, "w" ones passed on to the handler, "x" ones
  // refused (they reach the handler only when a datagram before them still waits for it, and the
  // fast path is not asked). A burst mixes them: what the fast path takes must never overtake a
  // datagram of the same connection that still waits for the handler.
  auto settings = quick_settings();
  auto inbox = b.inbox;
  auto off_thread = std::make_shared<std::atomic<int>>(0);
  settings.datagram_fast_path = [inbox, off_thread](const transport::Payload& payload,
                                                    const transport::PeerSocketAddress&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) != "velto-quic-tran") ++*off_thread;
    if (payload.empty() || payload[0] == 'w') return transport::FastPathVerdict::pass_on;
    if (payload[0] == 'x') return transport::FastPathVerdict::refused;
    inbox->add_datagram(payload);
    return transport::FastPathVerdict::taken;
  };
  b.start(0, settings);
  ASSERT_TRUE(open_datagram_path(a, b));
  const std::size_t before = b.inbox->datagrams().size();
  std::vector<transport::Payload> expected;
  for (int i = 0; i < 120; ++i) {
    const char kind = "wiix"[i % 4];
    transport::Payload payload = bytes_of(kind + std::to_string(i));
    ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), payload).ok());
    if (kind != 'x') expected.push_back(std::move(payload));
  }
  ASSERT_TRUE(b.inbox->wait_datagram(expected.back(), before));
  auto got = b.inbox->datagrams();
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
  std::vector<int> order;
  for (const auto& payload : got) order.push_back(std::stoi(std::string(payload.begin() + 1, payload.end())));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "a datagram overtook an earlier one";
  std::erase_if(got, [](const transport::Payload& payload) { return payload[0] == 'x'; });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(*off_thread, 0);
}

TEST_F(LoopbackTest, DatagramsQueuedBeforeShutdownGoOutBeforeIt) {
  ASSERT_TRUE(open_datagram_path(a, b));
  std::size_t before = b.inbox->datagrams().size();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), bytes_of("last")).ok());
  a.handle.shutdown();
  EXPECT_TRUE(b.inbox->wait_datagrams(before + 20));
}

TEST_F(LoopbackTest, EmptyDatagramOnAnOpenConnectionKeepsItWorking) {
  // Discovery prewarms connections with empty datagrams.
  ASSERT_TRUE(open_datagram_path(a, b));
  std::size_t before = b.inbox->datagrams().size();
  ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), {}).ok());
  ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), bytes_of("after")).ok());
  // Late "open" datagrams may still arrive in between, so look for "after" among what comes.
  EXPECT_TRUE(b.inbox->wait_datagram(bytes_of("after"), before));
}

TEST_F(LoopbackTest, DatagramSizeLimits) {
  LogCapture logs;
  Status too_large = send_datagram_payload(a.handle, b.as_peer(), filled(16'385));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "QUIC datagram is too large: 16385 bytes");
  ASSERT_TRUE(open_datagram_path(a, b));
  // 16,384 bytes passes the caller's check but can never fit the path: it fails at once and does
  // not hold up the datagrams behind it.
  ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), filled(16'384)).ok());
  ASSERT_TRUE(open_datagram_path(a, b, b.inbox->datagrams().size()));
  // Count before sending: on loopback the datagram may arrive before the send call returns.
  const std::size_t before = b.inbox->datagrams().size();
  ASSERT_TRUE(send_datagram_payload(a.handle, b.as_peer(), filled(1'100)).ok());
  ASSERT_TRUE(b.inbox->wait_datagram(filled(1'100), before));
  EXPECT_TRUE(logs.contains_prefix("QUIC send to " + address_of(b) +
                                   " failed: QUIC datagram is too large for the path: 16384 bytes (at most "));
  for (const auto& d : b.inbox->datagrams()) EXPECT_NE(d.size(), 16'384u);
}

TEST_F(LoopbackTest, RejectedMessageReportsTheAnswer) {
  *b.decide = [](const transport::Payload& p) { return p != bytes_of("no"); };
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("yes")).ok());
  Status sent = send_stream_payload(a.handle, b.as_peer(), bytes_of("no"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "QUIC stream receiver rejected payload: reject");
  // A reject is no connection failure: the connection stays and carries the next message.
  const auto opened = a.handle.counters()->connect_attempts.load();
  const auto connection = transport::open_connection_id(a.handle, b.as_peer());
  EXPECT_NE(connection, 0u);
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("yes")).ok());
  EXPECT_EQ(a.handle.counters()->connect_attempts.load(), opened);
  EXPECT_EQ(transport::open_connection_id(a.handle, b.as_peer()), connection);
}

// Forwards UDP between one sender and a transport's port on loopback, both ways, until told to
// drop everything (the link down) and again after.
class Relay {
 public:
  explicit Relay(std::uint16_t to_port) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in to = loopback(to_port);
    if (front_ < 0 || back_ < 0 || ::connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  void pass(bool on) { passing_ = on; }
  // From now on every `n`th packet towards the transport is dropped (0: none).
  void drop_every(std::size_t n) {
    forwarded_ = 0;
    drop_every_ = n;
  }
  // Packets passed from the transport back to the sender.
  std::size_t packets_back() const { return packets_back_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in sender{};
    bool known = false;
    while (!done_) {
      pollfd ready[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(ready, 2, 20) <= 0) continue;
      if (ready[0].revents & POLLIN) {
        socklen_t len = sizeof sender;
        ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
        known = n >= 0 || known;
        const std::size_t every = drop_every_;
        const bool dropped = every != 0 && ++forwarded_ % every == 0;
        if (n > 0 && passing_ && !dropped) (void)::send(back_, buffer.data(), static_cast<std::size_t>(n), 0);
      }
      if (ready[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
        if (n > 0 && passing_ && known) {
          ++packets_back_;
          (void)::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&sender),
                         sizeof sender);
        }
      }
    }
  }
  int front_ = -1;
  int back_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> passing_{true};
  std::atomic<std::size_t> drop_every_{0};
  std::size_t forwarded_ = 0;  // the relay thread's own count
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> packets_back_{0};
  std::thread thread_;
};

// The peer as reached through the relay.
transport::TransportPeer through(const Relay& relay, const Peer& to) {
  return {"127.0.0.1:" + std::to_string(relay.port()), to.handle.transportPublicKey(), 1};
}

// The peer as reached through the relay, once a first datagram went there through it.
transport::TransportPeer opened_through(const Relay& relay, Peer& from, Peer& to) {
  const transport::TransportPeer via = through(relay, to);
  EXPECT_TRUE(send_datagram_payload(from.handle, via, bytes_of("open")).ok() && to.inbox->wait_datagrams(1));
  return via;
}

// Waits for the connection to `via` to end, lets the relay pass, waits for the next connection and
// sends the identity on it, as the input sender does with the first datagram on a new connection.
void identify_on_the_next_connection(transport::QuicTransportHandle& handle, Relay& relay,
                                     const transport::TransportPeer& via) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (transport::open_connection_id(handle, via) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(transport::open_connection_id(handle, via), 0u) << "the connection did not end";
  relay.pass(true);
  while (transport::open_connection_id(handle, via) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(transport::open_connection_id(handle, via), 0u) << "no connection opened for the waiting keys";
  ASSERT_TRUE(send_datagram_payload(handle, via, bytes_of("identity"), {.identifies = true}).ok());
}

// `from` restarted with the settings, its connection to `to` opened through the relay, and the
// relay's link then down: the peer as reached through the relay.
transport::TransportPeer open_then_cut(Peer& from, Peer& to, Relay& relay, transport::TransportSettings settings) {
  from.stop();
  from.start(0, std::move(settings));
  const transport::TransportPeer via = opened_through(relay, from, to);
  relay.pass(false);
  return via;
}

// Datagrams sent while the link is down fill the congestion window with packets that are never
// acknowledged and that no probe will declare lost; the peer's keep-alives still arrive. Once the
// link is back, datagrams reach the peer again.
TEST_F(LoopbackTest, DatagramsFlowAgainAfterTheLinkWasDown) {
  Relay relay(b.handle.port());
  ASSERT_NE(relay.port(), 0);
  const transport::TransportPeer via = opened_through(relay, a, b);
  ASSERT_FALSE(HasFailure());
  relay.pass(false);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(send_datagram_payload(a.handle, via, filled(500, static_cast<std::uint8_t>(i))).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the peer's keep-alives stop meanwhile
  relay.pass(true);
  const std::size_t before = b.inbox->datagrams().size();
  bool arrived = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); !arrived && Clock::now() < deadline;) {
    (void)send_datagram_payload(a.handle, via, bytes_of("back"));
    arrived = b.inbox->wait_datagram(bytes_of("back"), before, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(arrived) << "nothing reached the peer after the link came back";
}

// Input datagrams a millisecond apart are acknowledged several at a time, not one packet back for
// each (the bound leaves room for a slow machine's late sleeps); every one of them arrives.
TEST_F(LoopbackTest, SpacedDatagramsAreAcknowledgedSeveralAtATime) {
  Relay relay(b.handle.port());
  ASSERT_NE(relay.port(), 0);
  const transport::TransportPeer via = opened_through(relay, a, b);
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handshake's last packets are through
  const std::size_t before = relay.packets_back();
  constexpr int kDatagrams = 100;
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(send_datagram_payload(a.handle, via, filled(40, static_cast<std::uint8_t>(i))).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(b.inbox->wait_datagrams(kDatagrams + 1));
  // The acknowledgement of the last ones comes within the deferral (or the peer's delay) after them.
  for (const auto deadline = Clock::now() + std::chrono::seconds(2);
       relay.packets_back() == before && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t back = relay.packets_back() - before;
  EXPECT_GE(back, 1u);
  EXPECT_LT(back, kDatagrams / 2u);
}

// Keys typed while the link is down wait behind a congestion window that the outage filled; the
// connection ends (here by its idle time-out), and they go out on the next one once the link is
// back, in order, behind the sender's identity.
TEST_F(LoopbackTest, DatagramsQueuedOnAConnectionThatEndsArriveInOrderOnTheNextOne) {
  auto settings = quick_settings();
  settings.idle_timeout = std::chrono::milliseconds(1000);
  settings.keep_alive = std::chrono::seconds(20);
  settings.connect_timeout = std::chrono::seconds(3);  // the next attempt's first Initial meets the outage
  Relay relay(b.handle.port());
  ASSERT_NE(relay.port(), 0);
  const transport::TransportPeer via = open_then_cut(a, b, relay, settings);
  ASSERT_FALSE(HasFailure());
  const transport::DatagramTraits move{.replaceable = true};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(send_datagram_payload(a.handle, via, filled(500, 1), move).ok());
  std::vector<transport::Payload> keys;
  for (int i = 0; i < 20; ++i) {
    keys.push_back(bytes_of("key " + std::to_string(i)));
    ASSERT_TRUE(send_datagram_payload(a.handle, via, keys.back()).ok());
  }
  ASSERT_NO_FATAL_FAILURE(identify_on_the_next_connection(a.handle, relay, via));
  ASSERT_TRUE(b.inbox->wait_datagram(keys.back(), 1));
  const auto got = b.inbox->datagrams();
  const auto identity = std::find(got.begin(), got.end(), bytes_of("identity"));
  ASSERT_NE(identity, got.end());
  std::vector<transport::Payload> keys_seen;
  for (auto it = got.begin(); it != got.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), *it) == keys.end()) continue;
    EXPECT_GT(it, identity) << "a key went out ahead of the identity";
    keys_seen.push_back(*it);
  }
  EXPECT_EQ(keys_seen, keys) << "every key arrives once, in order";
}

// Each key goes behind a small datagram that prepares it (a held modifier), over a link that
// loses every third packet: a key that arrives has its modifier right before it, never the key
// alone. Sent a few milliseconds apart, each pair leaves by itself; sent in a burst behind other
// datagrams, with large keys, the pairs share packets with what went before them.
TEST_F(LoopbackTest, AKeyArrivesWithTheModifierSentAheadOfItOrNotAtAll) {
  struct Case {
    const char* name;
    int keys;
    std::size_t key_size;
    bool behind_others;
    std::chrono::milliseconds gap;
  };
  for (const Case& c : {Case{"spaced", 60, 0, false, std::chrono::milliseconds(3)},
                        Case{"burst", 300, 400, true, std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.name);
    Peer sender, receiver;
    sender.start();
    receiver.start();
    Relay relay(receiver.handle.port());
    ASSERT_NE(relay.port(), 0);
    const transport::TransportPeer via = opened_through(relay, sender, receiver);
    ASSERT_FALSE(HasFailure());
    relay.drop_every(3);
    auto key = [&](int i) {
      auto k = bytes_of("key " + std::to_string(i));
      if (k.size() < c.key_size) k.resize(c.key_size, 'k');
      return k;
    };
    auto modifier = [](int i) { return bytes_of("shift " + std::to_string(i)); };
    for (int i = 0; i < c.keys; ++i) {
      if (c.behind_others) {
        ASSERT_TRUE(send_datagram_payload(sender.handle, via, bytes_of("other " + std::to_string(i))).ok());
      }
      ASSERT_TRUE(send_datagram_payload(sender.handle, via, modifier(i), {.leads = true}).ok());
      ASSERT_TRUE(send_datagram_payload(sender.handle, via, key(i)).ok());
      if (c.gap.count() > 0) std::this_thread::sleep_for(c.gap);
    }
    // A datagram after them, sent until it arrives: what went before it has come.
    bool ended = false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(5); !ended && Clock::now() < deadline;) {
      ASSERT_TRUE(send_datagram_payload(sender.handle, via, bytes_of("end")).ok());
      ended = receiver.inbox->wait_datagram(bytes_of("end"), 1, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ended);
    const auto got = receiver.inbox->datagrams();
    int arrived = 0;
    for (int i = 0; i < c.keys; ++i) {
      const auto k = std::find(got.begin(), got.end(), key(i));
      if (k == got.end()) continue;
      ++arrived;
      EXPECT_TRUE(k != got.begin() && *(k - 1) == modifier(i)) << "key " << i << " arrived without its modifier";
    }
    EXPECT_GT(arrived, 0);
    EXPECT_LT(arrived, c.keys) << "the relay lost nothing";
  }
}

TEST_F(LoopbackTest, APeerThatEndsIsTakenForGoneByItsCloseOrItsClosedPort) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "it closes its connections" : "it ends as a crash would");
    Peer sender, receiver;
    sender.start();
    auto settings = quick_settings();
    settings.close_connections_on_shutdown = closes;
    receiver.start(0, settings);
    const auto peer = receiver.as_peer();
    EXPECT_FALSE(transport::peer_gone(sender.handle, peer, std::chrono::seconds(60)));  // never tried
    ASSERT_TRUE(open_datagram_path(sender, receiver));
    EXPECT_FALSE(transport::peer_gone(sender.handle, peer, std::chrono::seconds(60)));
    receiver.stop();
    // The next datagram meets the closed port, unless the close came first.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!transport::peer_gone(sender.handle, peer, std::chrono::seconds(60)) && Clock::now() < deadline) {
      (void)send_datagram_payload(sender.handle, peer, bytes_of("anyone?"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(transport::peer_gone(sender.handle, peer, std::chrono::seconds(60)));
  }
}

TEST_F(LoopbackTest, AnIdlePeerThatAnswersItsKeepAlivesIsNeverTakenForGone) {
  // Nothing but keep-alives (every second here) crosses the connection: what they bring back must
  // reach the senders that watch for a silent peer, with no datagram going out meanwhile.
  ASSERT_TRUE(open_datagram_path(a, b));
  const auto peer = b.as_peer();
  const auto silence = std::chrono::milliseconds(2500);
  const auto end = Clock::now() + std::chrono::milliseconds(3500);
  bool gone = false;
  while (!gone && Clock::now() < end) {
    gone = transport::peer_gone(a.handle, peer, silence);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(gone);
  EXPECT_NE(transport::open_connection_id(a.handle, peer), 0u);
}

TEST_F(LoopbackTest, LargestMessageArrivesWholeAndOneByteMoreIsRefused) {
  // 48 MiB takes a while on a loaded machine: the sender waits for the answer as long as it takes.
  auto patient = quick_settings();
  patient.stream_send_timeout = std::chrono::seconds(60);
  a.stop();
  a.start(0, patient);
  const std::size_t largest = 50'331'648;
  Status sent = send_stream_payload(a.handle, b.as_peer(), filled(largest, 3));
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(b.inbox->wait_messages(1));
  EXPECT_TRUE(b.inbox->messages()[0] == filled(largest, 3));
  Status too_large = send_stream_payload(a.handle, b.as_peer(), filled(largest + 1));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "QUIC stream payload is too large: 50331649 bytes");
}

TEST_F(LoopbackTest, MoreThanSixtyFourMessagesOnOneConnection) {
  for (int i = 0; i < 150; ++i) {
    Status sent = send_stream_payload(a.handle, b.as_peer(), bytes_of("m" + std::to_string(i)));
    ASSERT_TRUE(sent.ok()) << i << ": " << sent.error();
  }
  // Each send waits for its answer, so they arrive whole and in order.
  auto got = b.inbox->messages();
  ASSERT_EQ(got.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(got[i], bytes_of("m" + std::to_string(i))) << i;
}

TEST_F(LoopbackTest, TwoMessagesAtOnceEachArrive) {
  std::thread other([&] { EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), filled(300'000, 1)).ok()); });
  EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), filled(300'000, 2)).ok());
  other.join();
  ASSERT_TRUE(b.inbox->wait_messages(2));
  auto got = b.inbox->messages();
  ASSERT_EQ(got.size(), 2u);
  const auto one = filled(300'000, 1), two = filled(300'000, 2);
  EXPECT_TRUE((got[0] == one && got[1] == two) || (got[0] == two && got[1] == one)) << "each arrives whole";
}

TEST_F(LoopbackTest, SlowHandlerGivesAckTimeout) {
  *b.decide = [](const transport::Payload&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return true;
  };
  Status sent = send_stream_payload(a.handle, b.as_peer(), bytes_of("slow"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "QUIC stream ack timed out");
}

// Work a handler leaves for after its answer runs once the sender has its "ok": a handler whose
// work waited for the sender's "ok" would time the sender out.
TEST_F(LoopbackTest, WorkAfterTheAnswerRunsOnceTheSenderHasIt) {
  auto sender_has_ok = std::make_shared<std::atomic<bool>>(false);
  auto work_saw_ok = std::make_shared<std::atomic<int>>(-1);
  *b.decide = [sender_has_ok, work_saw_ok](const transport::Payload&) {
    transport::StreamAnswer answer(true);
    answer.then = [sender_has_ok, work_saw_ok] {
      const auto deadline = Clock::now() + std::chrono::seconds(3);
      while (!*sender_has_ok && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      *work_saw_ok = *sender_has_ok ? 1 : 0;
    };
    return answer;
  };
  Status sent = send_stream_payload(a.handle, b.as_peer(), bytes_of("store"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  *sender_has_ok = true;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (*work_saw_ok == -1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(*work_saw_ok, 1);
  // Work that throws is logged and leaves the next message answered.
  LogCapture logs;
  *b.decide = [](const transport::Payload&) {
    transport::StreamAnswer answer(true);
    answer.then = [] { throw std::runtime_error("disk full"); };
    return answer;
  };
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("x")).ok());
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("y")).ok());
}

transport::ProofState settled_proof(const Peer& from, std::uint64_t id) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto state = transport::take_proof(from.handle, id);
    if (state != transport::ProofState::pending || Clock::now() > deadline) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A UDP socket that never answers, counting what arrives.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &length);
    port_ = ntohs(any.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Datagrams that arrive within `span`.
  int count_for(std::chrono::milliseconds span) const {
    int count = 0;
    const auto deadline = Clock::now() + span;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      pollfd poll_fd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (::poll(&poll_fd, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      char buffer[2048];
      if (::recv(fd_, buffer, sizeof buffer, 0) > 0) ++count;
    }
    return count;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A proof is a handshake pinned to the key at the address: the key's holder proves it, another
// certificate there fails it, and a connection already open to the key proves it at once.
TEST_F(LoopbackTest, AProofHoldsOnlyForTheKeysHolderAtTheAddress) {
  using transport::ProofState;
  LogCapture logs;
  EXPECT_EQ(settled_proof(a, transport::start_proof(a.handle, b.as_peer(), std::chrono::seconds(2))),
            ProofState::proven);
  // The proving connection is closed again: a later message opens its own.
  EXPECT_FALSE(transport::has_open_connection(a.handle, b.as_peer()));
  EXPECT_TRUE(b.inbox->messages().empty());

  Peer other;
  other.start();
  auto forged = b.as_peer();
  forged.transportPublicKey = other.handle.transportPublicKey();
  EXPECT_EQ(settled_proof(a, transport::start_proof(a.handle, forged, std::chrono::seconds(2))), ProofState::failed);

  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("open")).ok());
  ASSERT_TRUE(transport::has_open_connection(a.handle, b.as_peer()));
  const auto id = transport::start_proof(a.handle, b.as_peer(), std::chrono::seconds(2));
  EXPECT_EQ(settled_proof(a, id), ProofState::proven);
  EXPECT_TRUE(transport::has_open_connection(a.handle, b.as_peer())) << "the open connection stays";
  EXPECT_EQ(transport::take_proof(a.handle, id), ProofState::failed) << "read once, then forgotten";
}

// An address that never answers hears nothing more once its proof's time is up or it is
// abandoned: no close packet, no retransmission.
TEST_F(LoopbackTest, AProofThatGetsNoAnswerEndsSilently) {
  using transport::ProofState;
  SilentPort silent;
  auto nobody = b.as_peer();
  nobody.address = silent.address();
  const auto id = transport::start_proof(a.handle, nobody, std::chrono::milliseconds(300));
  EXPECT_GE(silent.count_for(std::chrono::milliseconds(250)), 1) << "the handshake was tried";
  EXPECT_EQ(settled_proof(a, id), ProofState::failed);
  EXPECT_EQ(silent.count_for(std::chrono::milliseconds(1'500)), 0);

  const auto abandoned = transport::start_proof(a.handle, nobody, std::chrono::seconds(10));
  EXPECT_GE(silent.count_for(std::chrono::milliseconds(200)), 1);
  transport::abandon_proof(a.handle, abandoned);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(silent.count_for(std::chrono::milliseconds(1'500)), 0);
  EXPECT_EQ(transport::take_proof(a.handle, abandoned), ProofState::failed);
}

// Sends one stream message from `from` to `to` and shuts `stopping` down while `to`'s handler
// holds the message, so the send is waiting for its acknowledgement.
Status send_with_shutdown_mid_send(Peer& from, Peer& to, Peer& stopping) {
  // Shared, as `to` keeps the handler after this returns.
  auto in_handler = std::make_shared<std::atomic<bool>>(false);
  *to.decide = [in_handler](const transport::Payload&) {
    *in_handler = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  };
  std::thread stopper([&] {
    while (!*in_handler) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stopping.handle.shutdown();
  });
  Status sent = send_stream_payload(from.handle, to.as_peer(), bytes_of("x"));
  stopper.join();
  return sent;
}

TEST_F(LoopbackTest, ReceiverShutdownMidSendShowsShutdown) {
  Status sent = send_with_shutdown_mid_send(a, b, b);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "failed to read QUIC stream ack: closed by peer: shutdown");
  // Once the queue is closed (soon after the shutdown), sends fail at once.
  for (const auto deadline = Clock::now() + std::chrono::seconds(2);
       send_datagram_payload(b.handle, a.as_peer(), bytes_of("x")).ok() && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(send_stream_payload(b.handle, a.as_peer(), bytes_of("x")).error(), "QUIC transport is stopped");
  EXPECT_EQ(send_datagram_payload(b.handle, a.as_peer(), bytes_of("x")).error(), "QUIC transport is stopped");
}

TEST_F(LoopbackTest, SenderShutdownMidSendShowsShutdown) {
  Status sent = send_with_shutdown_mid_send(a, b, a);
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().find("shutdown"), std::string::npos) << sent.error();
}

TEST_F(LoopbackTest, RestartedPeerIsNoticedByItsClosedPortOrStatelessReset) {
  // b ends as a crash would: its peers hear nothing.
  auto silent = quick_settings();
  silent.close_connections_on_shutdown = false;
  b.stop();
  b.start(0, silent);
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("before")).ok());
  auto old_peer = b.as_peer();
  std::uint16_t port = b.handle.port();
  b.stop();
  b.start(port);
  ASSERT_EQ(b.handle.port(), port);
  ASSERT_EQ(b.as_peer().transportPublicKey, old_peer.transportPublicKey);
  auto started = Clock::now();
  Status stale = send_stream_payload(a.handle, old_peer, bytes_of("stale"));
  // The new transport does not know the old connection and resets it, instead of leaving the
  // sender to wait for the idle time-out; or a packet of the old connection already met the closed
  // port while b was down: the message went on a new connection, or on the old one, which ended
  // when the PING that the closed port prompted went unanswered.
  if (!stale.ok()) {
    EXPECT_TRUE(stale.error().find("reset by peer") != std::string::npos ||
                stale.error().find("peer unreachable") != std::string::npos)
        << stale.error();
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  ASSERT_TRUE(send_stream_payload(a.handle, old_peer, bytes_of("after")).ok());
}

// The names of this process's threads, from /proc.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(TransportThreads, OneNetworkThreadAndTwoWorkersEachWhileRunning) {
  auto count = [](const std::vector<std::string>& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
  };
  // A new thread carries its creator's name until it names itself, so wait for the names to settle.
  auto settled = [&](long network, long workers) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto names = thread_names();
      bool done = count(names, "velto-quic-tran") == network && count(names, "velto-quic") == workers;
      if (done || std::chrono::steady_clock::now() > deadline) return done;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto before = thread_names();
  long network = count(before, "velto-quic-tran"), workers = count(before, "velto-quic");
  {
    Peer a;
    a.start();
    EXPECT_TRUE(settled(network + 1, workers + 2));
  }
  // Dropping the last handle ends them.
  EXPECT_TRUE(settled(network, workers));
}

}  // namespace
}  // namespace velto::test
