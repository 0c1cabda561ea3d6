// A client with clipboard sync off, fed by a server that behaves as a strict peer does: it sends
// its clipboard every 2 s and closes its connection whenever the answer is "reject", and it puts
// its identity on an input datagram only once every 2 s, whatever connection the datagram goes on.
// The client here is the real receiving stack: its transport, the datagram gate and stream
// dispatch in front of the input receiver, and a fake injector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/clock.hpp"
#include "platform/fake/input_injection.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/dispatch.hpp"
#include "support/machine_layout.hpp"
#include "support/temp_dir.hpp"
#include "transport/loopback_fixture.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStrictPeriod = 2s;  // the strict server's clipboard and identity periods

// The server: a transport of its own, restarted on its port (the same identity) to close its
// connection, as a strict server does after a "reject".
class StrictServer {
 public:
  explicit StrictServer(transport::TransportPeer client) : client_(std::move(client)) { peer_.start(); }

  std::string key() const { return peer_.handle.transportPublicKey(); }

  // One key press or release; identified when 2 s passed since the last identified one.
  void send_key(std::uint16_t vk, bool down) {
    protocol::InputPacket packet;
    packet.protocol = kInputProtocol;
    packet.event = protocol::KeyEvent{vk, down};
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!last_stamp_ || now - *last_stamp_ >= kStrictPeriod) {
      last_stamp_ = now;
      packet.origin_device_id = "peer-server";
      packet.origin_port = peer_.handle.port();
      packet.origin_transport_public_key = peer_.handle.transportPublicKey();
      packet.cluster_id = "cluster-a";
      packet.pair_secret = "secret-a";
    }
    ASSERT_TRUE(transport::send_datagram_payload(peer_.handle, client_, protocol::encode(packet).value()).ok());
  }

  // Sends a new clipboard text and waits for the answer; closes the connection on a "reject".
  bool send_clipboard(std::uint64_t sequence) {
    protocol::ClipboardPacket packet;
    packet.protocol = "velto.clipboard.v1";
    packet.origin_id = "peer-server";
    packet.origin_transport_public_key = key();
    packet.cluster_id = "cluster-a";
    packet.pair_secret = "secret-a";
    packet.text = "copied " + std::to_string(sequence);
    packet.formats = {protocol::ClipboardFormat{"plainText", packet.text, std::nullopt}};
    packet.sequence = sequence;
    transport::QuicTransportHandle handle;
    {
      std::lock_guard lock(mutex_);
      handle = peer_.handle;
    }
    const bool ok = transport::send_stream_payload(handle, client_, protocol::encode(packet).value()).ok();
    if (!ok) {
      std::lock_guard lock(mutex_);
      const auto port = peer_.handle.port();
      handle = {};
      peer_.stop();
      peer_.start(port);
      ++closes_;
    }
    return ok;
  }

  int closes() const { return closes_; }

 private:
  transport::TransportPeer client_;
  std::mutex mutex_;
  test::Peer peer_;
  std::optional<Clock::time_point> last_stamp_;
  std::atomic<int> closes_{0};
};

layout::LayoutState client_layout() {
  auto layout = test::machine_layout("client", "box");
  layout.inputMode = "receive";
  layout.clusterId = "cluster-a";
  layout.pairSecret = "secret-a";
  layout.clipboardSync = false;
  layout.pairedControllers = {{"peer-server", "Desk", "desk", "127.0.0.1", "", 1, "cluster-a", 5}};
  return layout;
}

discovery::LocalFacts facts() { return {"box", "127.0.0.1", 0}; }

// The receiving side of a client, wired as the runtime wires it.
struct Client {
  platform::fake::FakeInjector injector;
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  Guarded<layout::LayoutState> live{client_layout()};
  layout::LayoutFile file{dir.path() / "layout.json", protector};
  discovery::PairingChallengeSlot challenge{{}, {}, platform::system_clock()};
  discovery::PeerTable peers;
  std::atomic<bool> receive_only{true}, clipboard_active{false};
  std::atomic<std::uint64_t> input_events{0}, transport_packets{0}, clipboard_packets{0};
  input::FocusPeerSlot focus;
  InputReceiver receiver{InjectionTargets{[this] { return &injector; }, {}, {}}, platform::system_clock(), facts,
                         ReceiverSettings{.watch_silence = false}};
  DatagramGate gate{receive_only, live, client_layout(), receiver, input_events, transport_packets, focus};
  StreamDispatch dispatch{PairConfirmContext{live, file, challenge, peers, platform::system_clock(), facts},
                          clipboard_active, transport_packets, clipboard_packets, ContentHandlers{}};
  std::atomic<int> clipboard_refused{0};
  transport::QuicTransportHandle handle;

  void start() {
    auto settings = test::quick_settings();
    settings.connection_lost = [this](const transport::PeerSocketAddress& from) { receiver.connection_lost(from, focus); };
    settings.datagram_fast_path = [this](const transport::Payload& payload, const transport::PeerSocketAddress& from) {
      return gate.on_input_datagram_inline(payload, from);
    };
    auto started = transport::start_quic_transport(
        static_cast<std::uint16_t>(20'020 + (::getpid() % 1'000) * 40), dir.path(),
        [this](transport::Payload payload, const transport::PeerSocketAddress& from) {
          return gate.on_input_datagram(payload, from);
        },
        [this](transport::Payload payload, const transport::PeerSocketAddress& from) {
          return dispatch.dispatch_channel_stream(payload, from);
        },
        settings);
    ASSERT_TRUE(started.ok()) << started.error();
    handle = started.value();
  }

  transport::TransportPeer as_peer() const {
    return {"127.0.0.1:" + std::to_string(handle.port()), handle.transportPublicKey(), 1};
  }

  int key_presses() const {
    int presses = 0;
    for (const auto& action : injector.actions())
      if (action.kind == platform::fake::InjectedAction::Kind::Key && action.down) ++presses;
    return presses;
  }
};

// Key presses typed every 100 ms for 5 s while the server sends its clipboard every 2 s: every one
// of them is injected, and the server never has cause to close its connection.
TEST(StrictServer, InputFollowsWhileClipboardSyncIsOffHereOnly) {
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.start());
  StrictServer server(client.as_peer());
  client.live.update([&](layout::LayoutState& layout) { layout.pairedControllers[0].transportPublicKey = server.key(); });

  // The connection is up before the clipboard starts, as it is once control went to the client.
  server.send_key(0x10, true);
  server.send_key(0x10, false);
  const auto opened = Clock::now() + 5s;
  while (client.key_presses() < 1 && Clock::now() < opened) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(client.key_presses(), 1);

  std::atomic<bool> typing{true};
  std::thread clipboard([&] {
    std::uint64_t sequence = 1;
    auto next = Clock::now();
    while (typing.load()) {
      server.send_clipboard(sequence++);
      next += kStrictPeriod;
      while (typing.load() && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
  });
  constexpr int kProbes = 50;
  auto slot = Clock::now();
  for (int probe = 0; probe < kProbes; ++probe) {
    std::this_thread::sleep_until(slot);
    server.send_key(0x41, true);
    server.send_key(0x41, false);
    slot += 100ms;
  }
  const auto deadline = Clock::now() + 3s;
  while (client.key_presses() < kProbes + 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  typing = false;
  clipboard.join();

  EXPECT_EQ(kProbes + 1 - client.key_presses(), 0) << "probes lost";
  EXPECT_EQ(server.closes(), 0) << "clipboard messages answered \"reject\"";
  EXPECT_EQ(client.clipboard_packets.load(), 0u) << "a clipboard content taken with sync off";
}

}  // namespace
}  // namespace velto::runtime
