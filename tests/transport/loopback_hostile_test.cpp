// A hostile host against one transport on loopback: connections held without ever carrying an
// accepted message, floods of abandoned Initials, closed streams queued behind a slow handler, and
// streams judged by their first bytes.
// Other 127.0.0.x addresses stand for other hosts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <span>
#include <thread>
#include <vector>

#include "loopback_fixture.hpp"
#include "transport/flow_client.hpp"
#include "quic_transport/connection.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/tls.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using transport::send_stream_payload;
using Clock = std::chrono::steady_clock;

transport::TransportSettings bound_to(const std::string& ip, transport::TransportSettings settings = quick_settings()) {
  settings.bind_address = ip;
  return settings;
}

// Waits (at most 10 s) until the condition holds.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Makes real client Initials (each with fresh connection IDs) by running a client connection up to
// its first flight and keeping the bytes; nothing ever answers them.
class InitialForge final : public transport::ConnectionHost, public transport::ConnectionListener {
 public:
  explicit InitialForge(const std::filesystem::path& dir) {
    auto identity = transport::load_or_create_transport_identity(dir);
    EXPECT_TRUE(identity.ok());
    auto credentials = transport::TlsCredentials::for_identity(identity.value());
    EXPECT_TRUE(credentials.ok());
    credentials_ = std::move(credentials).value();
    pinned_ = identity->certificate;
  }

  std::vector<std::uint8_t> next_initial(std::uint16_t port) {
    auto local = transport::SockAddr::ipv4("127.0.0.9", 40000);
    auto remote = transport::SockAddr::ipv4("127.0.0.1", port);
    transport::QuicConnection::Context ctx{*this, *this, *loop_, settings_, *credentials_};
    auto conn = transport::QuicConnection::connect(ctx, *local, *remote, pinned_);
    EXPECT_TRUE(conn.ok());
    packet_.clear();
    (*conn)->flush();
    return packet_;
  }

  bool send_packets(const transport::SockAddr&, const transport::SockAddr&, const std::uint8_t* data,
                    std::size_t len, std::size_t) override {
    if (packet_.empty()) packet_.assign(data, data + len);
    return true;
  }
  bool send_blocked() const override { return false; }
  void add_cid(const ngtcp2_cid&, transport::QuicConnection*) override {}
  void remove_cid(const ngtcp2_cid&) override {}
  void connection_dead(transport::QuicConnection*) override {}
  const std::shared_ptr<transport::IncomingBudget>& budget() override { return budget_; }
  const std::array<std::uint8_t, 32>& reset_secret() const override { return secret_; }
  void on_connected(transport::QuicConnection&) override {}
  void on_closed(transport::QuicConnection&, const std::string&) override {}
  void on_datagram(transport::QuicConnection&, transport::Payload) override {}
  void on_stream_message(transport::QuicConnection&, std::int64_t, transport::Payload,
                         transport::BudgetCharge) override {}
  void on_stream_refused(transport::QuicConnection&, const std::string&) override {}
  void on_stream_delivered(transport::QuicConnection&, std::int64_t) override {}
  void on_stream_answer(transport::QuicConnection&, std::int64_t, Result<transport::Payload>) override {}

 private:
  std::unique_ptr<transport::NetLoop> loop_ = transport::NetLoop::create().value();
  transport::TransportSettings settings_ = quick_settings();
  std::unique_ptr<transport::TlsCredentials> credentials_;
  std::vector<std::uint8_t> pinned_;
  std::shared_ptr<transport::IncomingBudget> budget_ = std::make_shared<transport::IncomingBudget>();
  std::array<std::uint8_t, 32> secret_{};
  std::vector<std::uint8_t> packet_;
};

// A plain UDP socket on one loopback address, for sending forged packets from that "host".
class RawSender {
 public:
  explicit RawSender(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawSender() { ::close(fd_); }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  bool ok() const { return ok_; }
  void send(std::uint16_t port, const std::vector<std::uint8_t>& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Attackers on one address; each opens a connection to the victim with a datagram and keeps it
// open with keep-alives. The victim takes none of their datagrams.
struct Attackers {
  std::vector<std::unique_ptr<Peer>> peers;
  Attackers(std::size_t count, const std::string& ip) {
    for (std::size_t i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<Peer>());
      peers.back()->start(0, bound_to(ip));
    }
  }
  void connect_to(Peer& victim) {
    *victim.take_datagrams = false;
    for (auto& attacker : peers) (void)transport::send_datagram_payload(attacker->handle, victim.as_peer(), {});
  }
};

TEST(LoopbackHostile, OneHostHoldsNoMoreThanItsShareAndASecondHostStillConnects) {
  Peer victim;
  victim.start(0, bound_to("127.0.0.1"));
  Attackers attackers(12, "127.0.0.2");
  attackers.connect_to(victim);
  const auto& counters = *victim.handle.counters();
  ASSERT_TRUE(eventually([&] { return counters.incoming_refused.load() >= 4; }));
  EXPECT_EQ(counters.incoming_connections.load(), 8u);
  // 200 abandoned Initials a second for 2 s from the same host change nothing for a second host.
  InitialForge forge(attackers.peers[0]->dir.path());
  RawSender flood("127.0.0.2");
  ASSERT_TRUE(flood.ok());
  Peer friendly;
  friendly.start(0, bound_to("127.0.0.3"));
  for (int i = 0; i < 400; ++i) {
    flood.send(victim.handle.port(), forge.next_initial(victim.handle.port()));
    std::this_thread::sleep_for(5ms);
    if (i == 200) {
      Status sent = send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("hello"));
      EXPECT_TRUE(sent.ok()) << sent.error();
    }
  }
  EXPECT_LE(counters.incoming_connections.load(), 9u);
}

TEST(LoopbackHostile, AFullTableEvictsAConnectionThatNeverCarriedAnythingAccepted) {
  Peer victim, friendly, late;
  auto small = bound_to("127.0.0.1");
  small.max_incoming_connections = 4;
  victim.start(0, small);
  friendly.start(0, bound_to("127.0.0.3"));
  late.start(0, bound_to("127.0.0.4"));
  ASSERT_TRUE(send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("first")).ok());
  Attackers attackers(6, "127.0.0.2");
  attackers.connect_to(victim);
  const auto& counters = *victim.handle.counters();
  ASSERT_TRUE(eventually([&] { return counters.incoming_evicted.load() >= 1; }));
  EXPECT_TRUE(eventually([&] { return counters.incoming_connections.load() == 4; }));
  Status sent = send_stream_payload(late.handle, victim.as_peer(), bytes_of("late"));
  EXPECT_TRUE(sent.ok()) << sent.error();
  // The accepted peer's connection was never the one evicted: its next send reuses it.
  EXPECT_TRUE(send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("again")).ok());
  EXPECT_EQ(friendly.handle.counters()->connect_attempts.load(), 1u);
}

TEST(LoopbackHostile, AConnectionThatCarriesNothingAcceptedIsClosed) {
  Peer victim, friendly;
  auto impatient = bound_to("127.0.0.1");
  impatient.unaccepted_incoming_timeout = 400ms;
  victim.start(0, impatient);
  friendly.start(0, bound_to("127.0.0.3"));
  ASSERT_TRUE(send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("hello")).ok());
  Attackers attackers(1, "127.0.0.2");
  attackers.connect_to(victim);
  const auto& counters = *victim.handle.counters();
  ASSERT_TRUE(eventually([&] { return counters.incoming_unaccepted_closed.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return counters.incoming_connections.load() == 1; }));
  EXPECT_TRUE(send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("still")).ok());
  EXPECT_EQ(counters.incoming_unaccepted_closed.load(), 1u);
}

TEST(LoopbackHostile, AnOkThatProvesNothingNeitherHoldsASlotNorKeepsTheConnectionOpen) {
  Peer victim, friendly;
  auto small = bound_to("127.0.0.1");
  small.max_incoming_connections = 4;
  small.unaccepted_incoming_timeout = 3s;
  victim.start(0, small);
  // Answered "ok", as a message with wrong credentials can be, without proving its sender.
  *victim.decide = [](const transport::Payload& p) { return transport::StreamAnswer(true, p != bytes_of("owed")); };
  Attackers attackers(4, "127.0.0.2");
  for (auto& attacker : attackers.peers) {
    ASSERT_TRUE(send_stream_payload(attacker->handle, victim.as_peer(), bytes_of("owed")).ok());
  }
  const auto& counters = *victim.handle.counters();
  friendly.start(0, bound_to("127.0.0.3"));
  Status sent = send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("hello"));
  EXPECT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(counters.incoming_evicted.load(), 1u);
  ASSERT_TRUE(eventually([&] { return counters.incoming_unaccepted_closed.load() == 3; }));
  EXPECT_TRUE(eventually([&] { return counters.incoming_connections.load() == 1; }));
  EXPECT_TRUE(send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("again")).ok());
  EXPECT_EQ(friendly.handle.counters()->connect_attempts.load(), 1u);
}

TEST(LoopbackHostile, ManyHalfOpenHandshakesSwitchToRetryAndRealClientsStillConnect) {
  Peer victim, friendly;
  auto small = bound_to("127.0.0.1");
  small.max_incoming_connections = 8;
  victim.start(0, small);
  // The victim works through the forged handshakes first: under load that can take longer than the
  // usual one second to connect, which is not what this test is about.
  auto patient = bound_to("127.0.0.3");
  patient.connect_timeout = 10s;
  patient.stream_send_timeout = 10s;
  friendly.start(0, patient);
  TempDir forge_dir;
  InitialForge forge(forge_dir.path());
  // Half-open handshakes from eight more hosts fill the table...
  for (int host = 10; host < 18; ++host) {
    RawSender sender("127.0.0." + std::to_string(host));
    ASSERT_TRUE(sender.ok());
    sender.send(victim.handle.port(), forge.next_initial(victim.handle.port()));
  }
  const auto& counters = *victim.handle.counters();
  ASSERT_TRUE(eventually([&] { return counters.incoming_connections.load() >= 5; }));
  // ...so the next Initials are answered with Retry, which a real client follows.
  Status sent = send_stream_payload(friendly.handle, victim.as_peer(), bytes_of("hello"));
  EXPECT_TRUE(sent.ok()) << sent.error();
  EXPECT_GE(counters.retries_sent.load(), 1u);
}

TEST(LoopbackHostile, ClosedStreamsWaitingOnASlowHandlerStayWithinTheBudget) {
  Peer victim, sender;
  auto capped = quick_settings();
  capped.max_buffered_total = 0;           // raised to one largest message, 48 MiB
  capped.max_buffered_per_connection = 0;  // likewise
  capped.max_incoming_per_address = 64;     // each failed send makes the sender open a new connection
  victim.start(0, capped);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  *victim.decide = [gate](const transport::Payload&) {
    while (!*gate) std::this_thread::sleep_for(5ms);
    return true;
  };
  auto impatient = quick_settings();
  impatient.stream_send_timeout = 2s;  // each send gives up and resets its stream
  impatient.max_streams_in_flight = 16;
  impatient.mute_after_failures = 1000;
  sender.start(0, impatient);
  // Four waves of sixteen 1 MiB messages: 64 MiB queue behind the stuck handler unless the budget
  // holds each message until its handler is done.
  const std::size_t size = 1u << 20;
  for (int wave = 0; wave < 4; ++wave) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] { (void)send_stream_payload(sender.handle, victim.as_peer(), filled(size, i)); });
    }
    for (auto& t : threads) t.join();
  }
  *gate = true;
  EXPECT_TRUE(victim.inbox->wait_messages(2));
  std::this_thread::sleep_for(500ms);  // the rest of what was held comes through
  // Every message that reached the handler was held while the handler was stuck.
  std::size_t held = victim.inbox->messages().size() * size;
  EXPECT_LE(held, std::size_t{48} << 20) << victim.inbox->messages().size();
}

// A judge that reads the first byte: 'p' proven, 'u' unproven (at most 512 KiB), 'r' refused, and
// anything else never decided.
transport::TransportSettings judged_by_first_byte(transport::TransportSettings settings = quick_settings()) {
  settings.stream_send_timeout = 30s;
  settings.ack_timeout = 10s;
  settings.stream_judge = [](std::span<const std::uint8_t> first) {
    using Verdict = transport::StreamJudgement::Verdict;
    if (first.empty()) return transport::StreamJudgement{};
    switch (first[0]) {
      case 'p':
        return transport::StreamJudgement{Verdict::proven, transport::kMaxStreamPayload, {}};
      case 'u':
        return transport::StreamJudgement{Verdict::unproven, 512u << 10, {}};
      case 'r':
        return transport::StreamJudgement{Verdict::refused, 0, "refused by its first byte"};
      default:
        return transport::StreamJudgement{};
    }
  };
  return settings;
}

transport::Payload led_by(char first, std::size_t size) {
  transport::Payload payload = filled(size);
  payload[0] = static_cast<std::uint8_t>(first);
  return payload;
}

bool refused_as_it_arrived(const Status& sent) {
  return !sent.ok() && (sent.error() == "failed to write QUIC stream: sending stopped by peer: error 1" ||
                        sent.error() == "failed to read QUIC stream ack: stream reset by peer: error 1");
}

TEST(LoopbackHostile, AStreamIsJudgedByItsFirstBytesAsItArrives) {
  LogCapture logs;
  Peer victim, sender;
  victim.start(0, judged_by_first_byte());
  sender.start(0, judged_by_first_byte());
  struct Row {
    const char* name;
    transport::Payload message;
    bool taken;
    const char* cause;  // logged when refused
  };
  const std::vector<Row> rows = {
      {"proven, past the unproven limit", led_by('p', 2u << 20), true, ""},
      {"unproven, at its limit", led_by('u', 512u << 10), true, ""},
      {"unproven, past its limit", led_by('u', (512u << 10) + 1), false, "the message is longer than 524288 bytes"},
      {"refused", led_by('r', 1u << 20), false, "refused by its first byte"},
      {"refused, though it ends in its first bytes", led_by('r', 100), true, ""},
      {"never decided, ending in its first bytes", led_by('?', transport::kStreamJudgedBytes), true, ""},
      {"never decided, past its first bytes", led_by('?', transport::kStreamJudgedBytes + 1), false,
       "its first 4096 bytes name no message this machine takes"},
  };
  std::size_t handled = 0;
  for (const auto& row : rows) {
    const Status sent = send_stream_payload(sender.handle, victim.as_peer(), row.message);
    if (row.taken) {
      EXPECT_TRUE(sent.ok()) << row.name << ": " << sent.error();
      ++handled;
    } else {
      EXPECT_TRUE(refused_as_it_arrived(sent)) << row.name << ": " << (sent.ok() ? "ok" : sent.error());
      EXPECT_TRUE(logs.contains("QUIC stream read failed from 127.0.0.1:" + std::to_string(sender.handle.port()) +
                                ": " + row.cause))
          << row.name;
    }
    // What is refused as it arrives never reaches the handler.
    EXPECT_EQ(victim.inbox->messages().size(), handled) << row.name;
  }
}

// Messages the judge took as unproven hold no more than their share of the budget together, their
// first bytes aside; proven ones and short ones still get in while that share is full.
TEST(LoopbackHostile, UnprovenMessagesHoldOnlyTheirShareAndTheRestStillGetsIn) {
  LogCapture logs;
  Peer victim, sender;
  auto settings = judged_by_first_byte();
  settings.max_buffered_unproven = 1u << 20;  // two unproven messages of 400 KiB (each charged 512 KiB)
  victim.start(0, settings);
  auto many = judged_by_first_byte();
  many.max_streams_in_flight = 16;
  sender.start(0, many);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto holding = std::make_shared<std::atomic<int>>(0);
  *victim.decide = [gate, holding](const transport::Payload& payload) {
    if (payload.size() == 400u << 10) {
      ++*holding;
      while (!*gate) std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  ASSERT_TRUE(send_stream_payload(sender.handle, victim.as_peer(), led_by('p', 10)).ok());
  std::vector<std::thread> held;
  std::vector<Status> held_sent(2);
  for (int i = 0; i < 2; ++i) {
    held.emplace_back([&, i] { held_sent[i] = send_stream_payload(sender.handle, victim.as_peer(), led_by('u', 400u << 10)); });
  }
  ASSERT_TRUE(eventually([&] { return holding->load() == 2; }));  // both workers hold the share
  const Status third = send_stream_payload(sender.handle, victim.as_peer(), led_by('u', 400u << 10));
  EXPECT_TRUE(refused_as_it_arrived(third)) << (third.ok() ? "ok" : third.error());
  EXPECT_TRUE(logs.contains("QUIC stream read failed from 127.0.0.1:" + std::to_string(sender.handle.port()) +
                            ": incoming stream buffers are full"));
  // Taken while the share is full; they wait for a worker.
  Status short_one, proven_one;
  std::thread short_sender([&] { short_one = send_stream_payload(sender.handle, victim.as_peer(), led_by('u', 4000)); });
  std::thread proven_sender(
      [&] { proven_one = send_stream_payload(sender.handle, victim.as_peer(), led_by('p', 8u << 20)); });
  std::this_thread::sleep_for(300ms);
  *gate = true;
  short_sender.join();
  proven_sender.join();
  for (auto& t : held) t.join();
  EXPECT_TRUE(short_one.ok()) << short_one.error();
  EXPECT_TRUE(proven_one.ok()) << proven_one.error();
  for (const auto& sent : held_sent) EXPECT_TRUE(sent.ok()) << sent.error();
  // The share is free again.
  EXPECT_TRUE(send_stream_payload(sender.handle, victim.as_peer(), led_by('u', 400u << 10)).ok());
}

// Credentials for the hostile clients, which take any certificate.
std::unique_ptr<transport::TlsCredentials> client_credentials(const TempDir& dir) {
  auto identity = transport::load_or_create_transport_identity(dir.path());
  EXPECT_TRUE(identity.ok());
  auto credentials = transport::TlsCredentials::for_identity(identity.value());
  EXPECT_TRUE(credentials.ok());
  return std::move(credentials).value();
}

// A connection window at least this large is the full one; an unproven connection's is far smaller
// (and bounds what all its streams may bring together, each counted up to its furthest byte).
constexpr std::uint64_t kFull = 16u << 20;
constexpr std::uint64_t kUnprovenConnection = 256u << 10;

// A connection that has not carried an accepted message is granted a small connection flow window,
// whatever it sends; one accepted message (a datagram the handler takes, on the network thread or a
// worker, a stream message that proves its sender, or one whose first bytes carry the credentials)
// raises it. A stream's own window is the full one from the start.
TEST(LoopbackHostile, AConnectionGetsTheFullFlowWindowOnlyOnceItCarriedAnAcceptedMessage) {
  TempDir dir;
  const auto credentials = client_credentials(dir);
  struct Row {
    const char* name;
    bool fast_path;
    bool take_datagrams;
    bool decide;
    char lead;  // the stream message's first byte, 0 for a datagram
    bool raised;
  };
  const std::vector<Row> rows = {
      {"a datagram the handler takes", false, true, true, 0, true},
      {"a datagram the network thread takes", true, true, true, 0, true},
      {"a datagram the handler refuses", false, false, true, 0, false},
      {"a message that proves its sender", false, false, true, 'u', true},
      {"a message answered without proof", false, false, false, 'u', false},
      {"a message whose first bytes carry the credentials", false, false, false, 'p', true},
  };
  for (const auto& row : rows) {
    Peer victim;
    auto settings = judged_by_first_byte(bound_to("127.0.0.1"));
    if (row.fast_path) {
      settings.datagram_fast_path = [](const transport::Payload&, const transport::PeerSocketAddress&) {
        return transport::FastPathVerdict::taken;
      };
    }
    victim.start(0, settings);
    *victim.take_datagrams = row.take_datagrams;
    const bool decide = row.decide;
    *victim.decide = [decide](const transport::Payload&) { return transport::StreamAnswer(decide, decide); };
    FlowClient client("127.0.0.2", victim.handle.port(), *credentials);
    ASSERT_TRUE(client.connected()) << row.name;
    EXPECT_EQ(client.initial_connection_window(), kUnprovenConnection) << row.name;
    EXPECT_EQ(client.initial_stream_window(), kFull) << row.name;
    if (row.lead == 0) {
      client.send_datagram(bytes_of("input"));
      // What the network thread takes never reaches the handler.
      if (!row.fast_path) {
        ASSERT_TRUE(client.pump_until([&] { return !victim.inbox->datagrams().empty(); }, 3s)) << row.name;
      }
    } else {
      const std::int64_t sid = client.open_stream(led_by(row.lead, 6000), true, false);
      ASSERT_TRUE(client.pump_until([&] { return !client.answer(sid).empty(); }, 3s)) << row.name;
    }
    const auto raised = [&] { return client.connection_window_left() >= kFull; };
    if (row.raised) {
      EXPECT_TRUE(client.pump_until(raised, 3s)) << row.name << ": " << client.connection_window_left();
    } else {
      EXPECT_FALSE(client.pump_until(raised, 300ms)) << row.name;
      EXPECT_LE(client.connection_window_left(), kUnprovenConnection) << row.name;
    }
  }
}

// Unproven hosts that withhold each stream's first bytes hold at most the small windows of their
// connections on the victim, even after sending in-order bytes that the victim took and dropped
// (credited back at once, which window auto-tuning would have answered with larger windows); a
// paired peer's input and messages go through meanwhile.
TEST(LoopbackHostile, HostsThatWithholdFirstBytesHoldNoMoreThanTheSmallWindows) {
  TempDir dir;
  const auto credentials = client_credentials(dir);
  Peer victim, friendly;
  victim.start(0, judged_by_first_byte(bound_to("127.0.0.1")));
  friendly.start(0, bound_to("127.0.0.3"));
  *victim.decide = [](const transport::Payload& payload) {
    return transport::StreamAnswer(!payload.empty() && payload[0] != 'u', !payload.empty() && payload[0] != 'u');
  };
  ASSERT_TRUE(open_datagram_path(friendly, victim));
  std::vector<std::unique_ptr<FlowClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<FlowClient>("127.0.0.2", victim.handle.port(), *credentials));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // The first sends 8 MiB in order first, as messages the victim reads and refuses.
  FlowClient& eager = *clients.front();
  for (int m = 0; m < 16; ++m) {
    const std::int64_t sid = eager.open_stream(led_by('u', 500u << 10), true, false);
    ASSERT_TRUE(eager.pump_until([&] { return eager.answer(sid) == "reject"; }, 5s)) << m;
  }
  EXPECT_LE(eager.connection_window_left(), kUnprovenConnection);
  // Two streams of 16 MB each, their first bytes withheld.
  auto withheld = filled(16'000'000);
  FlowClient::mark_withheld(withheld);
  const auto shared = std::make_shared<const transport::Payload>(std::move(withheld));
  std::vector<std::pair<FlowClient*, std::int64_t>> streams;
  for (auto& client : clients) {
    for (int s = 0; s < 2; ++s) streams.emplace_back(client.get(), client->open_stream(shared, false));
  }
  const std::size_t messages = victim.inbox->messages().size();
  const auto all_written = [&] {
    return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->connection_window_left() == 0; });
  };
  int keys = 0;
  for (const auto deadline = Clock::now() + 10s; !all_written() && Clock::now() < deadline; ++keys) {
    for (auto& client : clients) client->pump(5ms);
    ASSERT_TRUE(send_datagram_payload(friendly.handle, victim.as_peer(), bytes_of("key " + std::to_string(keys))).ok());
  }
  ASSERT_TRUE(all_written()) << "each client wrote all its windows let it";
  for (auto& client : clients) EXPECT_FALSE(client->closed());
  std::map<FlowClient*, std::size_t> sent;
  for (auto [client, sid] : streams) sent[client] += client->written(sid);
  for (auto [client, bytes] : sent) EXPECT_LE(bytes, kUnprovenConnection);
  EXPECT_TRUE(victim.inbox->wait_datagram(bytes_of("key " + std::to_string(keys - 1)), 0));
  EXPECT_TRUE(send_stream_payload(friendly.handle, victim.as_peer(), led_by('p', 4u << 20)).ok());
  EXPECT_EQ(victim.inbox->messages().size(), messages + 1) << "no withheld message reached the handler";
}

// Short streams whose first bytes are withheld cost the victim a buffer each, far more than the
// window counts for them: an unproven connection that makes the QUIC layer hold more than its
// bound is closed, while one that carried an accepted message may hold as much, and a host that
// sends its messages in order still gets through under the same bound.
TEST(LoopbackHostile, AnUnprovenConnectionThatMakesTheQuicLayerHoldTooMuchIsClosed) {
  TempDir dir;
  const auto credentials = client_credentials(dir);
  Peer victim;
  victim.start(0, judged_by_first_byte(bound_to("127.0.0.1")));
  *victim.decide = [](const transport::Payload&) { return transport::StreamAnswer(false, false); };
  auto bytes = filled(1100);
  FlowClient::mark_withheld(bytes);
  const auto short_withheld = std::make_shared<const transport::Payload>(std::move(bytes));
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "after an accepted datagram" : "unproven");
    FlowClient client("127.0.0.2", victim.handle.port(), *credentials);
    ASSERT_TRUE(client.connected());
    if (accepted) {
      client.send_datagram(bytes_of("input"));
      ASSERT_TRUE(client.pump_until([&] { return client.connection_window_left() >= kFull; }, 3s));
    }
    std::vector<std::int64_t> sids;
    for (int s = 0; s < 60; ++s) {
      sids.push_back(client.open_stream(short_withheld, false));
      client.pump(std::chrono::milliseconds(0));
    }
    client.pump_until([&] {
      return client.closed() || std::all_of(sids.begin(), sids.end(), [&](auto sid) { return client.all_written(sid); });
    }, 3s);
    client.pump_until([&] { return client.closed(); }, 500ms);
    EXPECT_EQ(client.closed(), !accepted) << client.close_reason();
  }
  FlowClient orderly("127.0.0.3", victim.handle.port(), *credentials);
  const std::int64_t sid = orderly.open_stream(led_by('u', 500u << 10), true, false);
  EXPECT_TRUE(orderly.pump_until([&] { return orderly.answer(sid) == "reject"; }, 5s)) << orderly.close_reason();
}

TEST(LoopbackHostile, DatagramsToManyPeersStartNoMoreAttemptsThanTheCap) {
  Peer a;
  a.start(0, bound_to("127.0.0.1"));
  // 200 peers that never answer, each with its own port: sockets that take the packets unread (a
  // closed port would answer, and its answer would end an attempt early and free its place).
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.5", &addr.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    transport::TransportPeer peer{"127.0.0.5:" + std::to_string(ntohs(addr.sin_port)), a.handle.transportPublicKey(), 1};
    EXPECT_TRUE(transport::send_datagram_payload(a.handle, peer, {}).ok());
  }
  const auto& counters = *a.handle.counters();
  ASSERT_TRUE(eventually([&] { return counters.connect_attempts.load() + counters.connect_attempts_refused.load() == 200; }));
  EXPECT_EQ(counters.connect_attempts.load(), 16u);
  EXPECT_EQ(counters.connect_attempts_peak.load(), 16u);
  EXPECT_LE(counters.outgoing_peak.load(), 64u);
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace velto::test
