// Two or three transports on loopback: send permits, caller time-outs, caps on incoming
// connections and buffered bytes, peer muting, port fallback and the wildcard bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "loopback_fixture.hpp"
#include "quic_transport/peer_health.hpp"

namespace velto::test {
namespace {

using transport::send_datagram_payload;
using transport::send_stream_payload;
using Clock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 without SO_REUSEADDR, holding its port while it lives.
class HeldPort {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. A failed bind
  // throws nothing and is just recorded for bound().
  explicit HeldPort(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  // Setting the descriptor to -1 makes a second call do nothing. The destructor calls this again
  // after an explicit release, when the same number may already belong to another socket.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool bound_ = false;
};

// Runs `count` stream sends that overlap as far as the scheduler allows: each thread spins until
// all of them have started. The threads use this function's locals by reference, so they are
// joined before it returns.
std::vector<Status> send_at_once(Peer& from, const transport::TransportPeer& to, int count) {
  std::vector<Status> results(count);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < count; ++i) {
    // `i` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < count) std::this_thread::yield();
      // Each thread writes its own element of a vector that never grows here, so the results need
      // no lock.
      results[i] = send_stream_payload(from.handle, to, bytes_of("m" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

TEST(LoopbackLimits, NinthConcurrentSendIsRefusedAtOnce) {
  Peer a, b;
  auto patient = quick_settings();
  // Eight handlers of 150 ms take 1.2 s even if they run one after another, so four seconds keeps
  // an accepted send from failing on its acknowledgement.
  patient.ack_timeout = std::chrono::seconds(4);
  a.start(0, patient);
  b.start();
  *b.decide = [](const transport::Payload&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return true;
  };
  // Opens the connection first, so the nine sends below compete for permits without a handshake in
  // the way.
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("connect")).ok());
  auto results = send_at_once(a, b.as_peer(), 9);
  int ok = 0, refused = 0;
  for (const auto& r : results) {
    if (r.ok()) ++ok;
    else if (r.error() == "QUIC stream queue is full (8 in flight)") ++refused;
    else ADD_FAILURE() << r.error();
  }
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(refused, 1);
}

// The caller gives up after 300 ms while the handler still holds its message for 700 ms. The 10 s
// acknowledgement limit is far off, so the send time-out is what ends the wait.
TEST(LoopbackLimits, SendsWhoseCallerStoppedWaitingFreeTheirPermits) {
  Peer a, stalled, fast;
  auto impatient = quick_settings();
  impatient.stream_send_timeout = std::chrono::milliseconds(300);
  impatient.ack_timeout = std::chrono::seconds(10);
  a.start(0, impatient);
  stalled.start();
  fast.start();
  *stalled.decide = [](const transport::Payload&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return true;
  };
  auto results = send_at_once(a, stalled.as_peer(), 8);
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "QUIC stream send timed out");
  }
  // All eight permits are free again: a send to another peer goes ahead.
  Status next = send_stream_payload(a.handle, fast.as_peer(), bytes_of("next"));
  EXPECT_TRUE(next.ok()) << next.error();
}

// The limit is inclusive: 1,048,576 bytes pass and 1,048,577 are refused.
TEST(LoopbackLimits, MessageLongerThanTheReadLimitIsRefusedUnanswered) {
  LogCapture logs;
  Peer a, b;
  auto small_limit = quick_settings();
  small_limit.max_incoming_message = 1u << 20;
  a.start();
  b.start(0, small_limit);
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), filled(1u << 20)).ok());
  Status refused = send_stream_payload(a.handle, b.as_peer(), filled((1u << 20) + 1));
  ASSERT_FALSE(refused.ok());
  // Depending on how far the sender got, it sees the reset of either half.
  EXPECT_TRUE(refused.error() == "failed to write QUIC stream: sending stopped by peer: error 1" ||
              refused.error() == "failed to read QUIC stream ack: stream reset by peer: error 1")
      << refused.error();
  EXPECT_TRUE(logs.contains("QUIC stream read failed from 127.0.0.1:" + std::to_string(a.handle.port()) +
                            ": the message is longer than 1048576 bytes"));
  // The first message alone reached the handler. This is counted before the next send adds
  // another.
  EXPECT_EQ(b.inbox->messages().size(), 1u);
  EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("after")).ok());
}

// The connection from `a` stays open and takes the single place. The refusal reaches `c` as a
// connect time-out, and `a` can go on sending.
TEST(LoopbackLimits, IncomingConnectionsBeyondTheCapAreRefused) {
  Peer a, b, c;
  auto capped = quick_settings();
  capped.max_incoming_connections = 1;
  a.start();
  b.start(0, capped);
  c.start();
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("first")).ok());
  Status refused = send_stream_payload(c.handle, b.as_peer(), bytes_of("second"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "QUIC connection to 127.0.0.1:" + std::to_string(b.handle.port()) + " timed out");
  EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("again")).ok());
}

TEST(LoopbackLimits, BufferedBytesBeyondTheCapRefuseTheStream) {
  LogCapture logs;
  Peer a, b;
  auto slow_ok = quick_settings();
  slow_ok.stream_send_timeout = std::chrono::seconds(30);
  slow_ok.ack_timeout = std::chrono::seconds(5);
  auto capped = quick_settings();
  capped.max_buffered_total = 0;  // raised to one largest message, 48 MiB
  a.start(0, slow_ok);
  b.start(0, capped);
  // With the connection already open, neither large send has to wait for a handshake and their
  // buffers are more likely to fill together.
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("connect")).ok());
  // One message of 30 MiB fits the 48 MiB budget, but two need 60 MiB, so one of them must be
  // refused while both are being buffered.
  const std::size_t size = 30u << 20;
  Status first, second;
  std::thread other([&] { first = send_stream_payload(a.handle, b.as_peer(), filled(size, 1)); });
  second = send_stream_payload(a.handle, b.as_peer(), filled(size, 2));
  other.join();
  // Exactly one succeeds, and which one depends on timing. Both results are read after the join,
  // since the other thread writes `first`.
  EXPECT_NE(first.ok(), second.ok()) << (first.ok() ? "" : first.error()) << " / "
                                     << (second.ok() ? "" : second.error());
  EXPECT_TRUE(logs.contains("QUIC stream read failed from 127.0.0.1:" + std::to_string(a.handle.port()) +
                            ": incoming stream buffers are full"));
  // The budget is released again: a full-size message still fits.
  Status full = send_stream_payload(a.handle, b.as_peer(), filled(48u << 20, 4));
  // 48 MiB is the whole budget, so even a few bytes still charged to the earlier streams would
  // make this send fail.
  EXPECT_TRUE(full.ok()) << full.error();
}

TEST(LoopbackLimits, ThreeFailuresMuteAPeerUntilASuccessRecovers) {
  LogCapture logs;
  Peer a, late;
  auto quick_fail = quick_settings();
  quick_fail.connect_timeout = std::chrono::milliseconds(200);
  quick_fail.mute_window = std::chrono::milliseconds(1000);
  a.start(0, quick_fail);
  // Binding and then releasing a port yields a number that was free a moment ago, with nothing
  // listening on it.
  HeldPort probe;
  std::uint16_t dead_port = probe.port();
  probe.release();
  std::string address = "127.0.0.1:" + std::to_string(dead_port);
  // The sender's own certificate serves as a well-formed key. Its owner does not matter, because
  // no handshake completes at this address.
  transport::TransportPeer dead{address, a.handle.transportPublicKey(), 1};
  // The closed port answers at once, unless the system holds back its answer (ICMP rate limits).
  const std::string refused = "failed to connect QUIC to " + address + ": port unreachable";
  const std::string timed_out = "QUIC connection to " + address + " timed out";
  for (int i = 0; i < 3; ++i) {
    Status sent = send_stream_payload(a.handle, dead, bytes_of("x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error() == refused || sent.error() == timed_out) << sent.error();
  }
  EXPECT_TRUE(logs.contains_prefix("QUIC send to " + address + " failed: "));
  EXPECT_TRUE(logs.contains_prefix("QUIC send to " + address + " still failing: "));
  // The "1s" in the text comes from the 1000 ms mute window set above.
  EXPECT_TRUE(logs.contains_prefix("QUIC sends to " + address + " keep failing; muting attempts to one probe per 1s: "));
  std::string muted = "QUIC peer " + address + " unreachable (3+ consecutive failures)";
  auto started = Clock::now();
  EXPECT_EQ(send_stream_payload(a.handle, dead, bytes_of("x")).error(), muted);
  // Only stream sends failed so far, yet a datagram is refused as well: both kinds of send share
  // the peer's mute.
  EXPECT_EQ(send_datagram_payload(a.handle, dead, bytes_of("x")).error(), muted);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(100));
  // The machine comes up on that port; once the window is over the next send goes ahead.
  late.start(dead_port);
  // A transport moves to another port when the wanted one is taken. Recovery is tied to the
  // address, so the rest of the test needs this exact port.
  ASSERT_EQ(late.handle.port(), dead_port);
  // The window opened before this sleep, so 1050 ms is enough to outlast its 1000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  Status recovered = send_stream_payload(a.handle, late.as_peer(), bytes_of("back"));
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_TRUE(logs.contains("QUIC sends to " + address + " recovered"));
}

TEST(LoopbackLimits, TwoFailuresThenASuccessNeitherMuteNorLogRecovery) {
  LogCapture logs;
  Peer a, b;
  auto quick_fail = quick_settings();
  quick_fail.connect_timeout = std::chrono::milliseconds(200);
  a.start(0, quick_fail);
  b.start();
  auto wrong = b.as_peer();
  // The version makes the send fail although `b` is running, so failure and success concern the
  // same address.
  wrong.protocolVersion = 2;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(send_stream_payload(a.handle, wrong, bytes_of("x")).ok());
  EXPECT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("x")).ok());
  // This prefix begins both the muting line and the recovery line. Single failures are logged as
  // "QUIC send to", which it does not match.
  EXPECT_FALSE(logs.contains_prefix("QUIC sends to "));
  // The success removes the record of the two failures, so later failures count from zero.
  EXPECT_FALSE(a.handle.peer_health()->has_entry(b.as_peer().address));
}

TEST(LoopbackLimits, TakenPortFallsBackToTheNextFreeOne) {
  HeldPort holder(0);
  ASSERT_TRUE(holder.bound());
  Peer a;
  a.start(holder.port());
  EXPECT_GT(a.handle.port(), holder.port());
  // The search goes upwards by at most 63 ports: from a held port 40000 it may end anywhere from
  // 40001 to 40063.
  EXPECT_LE(a.handle.port(), holder.port() + 63);
  // A running transport holds its port against a second one too.
  Peer b;
  b.start(a.handle.port());
  EXPECT_NE(b.handle.port(), a.handle.port());
  // The message arrives at `a`, which shows that the second transport did not take over its port.
  EXPECT_TRUE(send_stream_payload(b.handle, a.as_peer(), bytes_of("x")).ok());
}

TEST(LoopbackLimits, WildcardBindAnswersFromTheAddressThePeerUsed) {
  Peer a, b;
  auto wildcard = quick_settings();
  wildcard.bind_address = "0.0.0.0";
  a.start(0, wildcard);
  b.start(0, wildcard);
  auto second_address = b.as_peer();
  second_address.address = "127.0.0.2:" + std::to_string(b.handle.port());
  Status sent = send_stream_payload(a.handle, second_address, bytes_of("x"));
  EXPECT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(open_datagram_path(a, b));
}

TEST(LoopbackLimits, KeepAliveHoldsAnIdleConnectionOpen) {
  LogCapture logs;
  Peer a, b;
  auto short_idle = quick_settings();
  // The 1200 ms pause below is more than twice this time-out, while a keep-alive every 150 ms
  // leaves room for about three in each idle period.
  short_idle.idle_timeout = std::chrono::milliseconds(500);
  short_idle.keep_alive = std::chrono::milliseconds(150);
  a.start(0, short_idle);
  b.start(0, short_idle);
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("x")).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // Checked before the next send, which could succeed on a new connection and hide that the old
  // one had ended.
  EXPECT_FALSE(logs.contains_prefix("QUIC stream reader stopped for "));
  ASSERT_TRUE(send_stream_payload(a.handle, b.as_peer(), bytes_of("y")).ok());
}

TEST(LoopbackLimits, UnknownVersionIsAnsweredWithVersionNegotiation) {
  Peer a;
  a.start();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Without an answer, recv returns -1 after one second and the length check fails, instead of the
  // test hanging.
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(a.handle.port());
  // A long header of an unknown version with 8-byte connection IDs, padded like a client Initial.
  std::vector<std::uint8_t> packet(1200, 0);
  // The layout is one flag byte, four version bytes, then each ID behind its length byte: 1 + 4 +
  // 1 + 8 + 1 + 8 = 23 bytes.
  const std::uint8_t header[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  std::copy(std::begin(header), std::end(header), packet.begin());
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::uint8_t reply[256];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  // The 23 header bytes and at least one 4-byte version make 27. The check must come first, as the
  // lines below index into the reply.
  ASSERT_GE(n, 1 + 4 + 1 + 8 + 1 + 8 + 4);
  EXPECT_EQ(reply[0] & 0x80, 0x80);
  // Version zero is what marks a long-header packet as version negotiation.
  EXPECT_EQ(std::vector<std::uint8_t>(reply + 1, reply + 5), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // The client's IDs come back swapped: its source ID is the answer's destination.
  EXPECT_EQ(reply[5], 8);
  EXPECT_EQ(reply[6], 9);
  // The supported versions end the packet, so its last four bytes are the last one offered, here
  // QUIC version 1.
  std::vector<std::uint8_t> versions(reply + n - 4, reply + n);
  EXPECT_EQ(versions, (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace velto::test
