// A client fed by a server that behaves as the design's does (test::DesignServer): it sends its
// clipboard every 2 s and closes its connection whenever the answer is "reject", it puts its
// identity on an input datagram only once every 2 s, whatever connection the datagram goes on, it
// never refreshes what it holds and it auto-repeats the last key held. The client here is the real
// receiving stack: its transport, the datagram gate and stream dispatch in front of the input
// receiver, and a fake injector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/clock.hpp"
#include "platform/fake/input_injection.hpp"
#include "platform/fake/secret_protector.hpp"
#include "layout/ids.hpp"
#include "runtime/dispatch.hpp"
#include "support/machine_layout.hpp"
#include "support/temp_dir.hpp"
#include "discovery/peer_table.hpp"
#include "transport/design_server.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStrictPeriod = 2s;  // the strict server's clipboard period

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
  Client() : Client(ReceiverSettings{.watch_silence = false}) {}
  explicit Client(ReceiverSettings settings)
      : receiver{InjectionTargets{[this] { return &injector; }, {}, {}}, platform::system_clock(), facts, settings} {}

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
  InputReceiver receiver;
  ControllerLinks links;
  DatagramGate gate{receive_only, live, client_layout(), receiver, input_events, transport_packets, focus, &links};
  StreamDispatch dispatch{PairConfirmContext{live, file, challenge, peers, platform::system_clock(), facts},
                          clipboard_active, transport_packets, clipboard_packets, ContentHandlers{}};
  std::atomic<int> clipboard_refused{0};
  transport::QuicTransportHandle handle;

  void start(transport::TransportSettings settings = test::quick_settings()) {
    settings.connection_lost = [this](const transport::PeerSocketAddress& from) {
      links.lost(from.ip, from.connection, layout::now_ms());
      receiver.connection_lost(from, focus);
    };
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
TEST(DesignServer, InputFollowsWhileClipboardSyncIsOffHereOnly) {
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.start());
  test::DesignServer server(client.as_peer());
  client.live.update([&](layout::LayoutState& layout) { layout.pairedControllers[0].transportPublicKey = server.key(); });

  // The connection is up before the clipboard starts, as it is once control went to the client.
  server.key(0x10, true);
  server.key(0x10, false);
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
    server.key(0x41, true);
    server.key(0x41, false);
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

// A design server announced as such, its key paired, its connection up.
struct DesignPair {
  Client client{ReceiverSettings{}};  // the silence watch runs, as in the program
  std::unique_ptr<test::DesignServer> server;

  void start() {
    ASSERT_NO_FATAL_FAILURE(client.start());
    server = std::make_unique<test::DesignServer>(client.as_peer());
    client.live.update([&](layout::LayoutState& layout) { layout.pairedControllers[0].transportPublicKey = server->key(); });
    protocol::LanPeer announced;
    announced.id = "peer-server";
    announced.platform = "windows";
    announced.transport_public_key = server->key();
    client.peers.update([&](std::vector<protocol::LanPeer>& peers) { peers.push_back(announced); });
    server->key(0x10, true);
    server->key(0x10, false);
    ASSERT_TRUE(wait_for([&] { return client.key_presses() == 1; }));
  }

  static bool wait_for(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 5s;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Whether the injector let go of the key or button between the two actions (a release or a
  // release of everything).
  bool released_between(std::size_t from, std::size_t to, const platform::fake::InjectedAction& release) const {
    const auto actions = client.injector.actions();
    for (std::size_t i = from; i < std::min(to, actions.size()); ++i) {
      if (actions[i] == release || actions[i].kind == platform::fake::InjectedAction::Kind::ReleaseAll) return true;
    }
    return false;
  }
  std::size_t actions() const { return client.injector.actions().size(); }
};

using Kind = platform::fake::InjectedAction::Kind;

// The product's transport times, on loopback.
transport::TransportSettings product_transport() {
  transport::TransportSettings settings;
  settings.bind_address = "127.0.0.1";
  return settings;
}

// The header's "online" for the controller, as the client reports it.
bool controller_online(Client& client) {
  const auto now = layout::now_ms();
  const auto peers = client.peers.read([&](const std::vector<protocol::LanPeer>& entries) {
    return discovery::fresh_discovered_peers(entries, "box", now);
  });
  const auto controllers = client.live.read([](const layout::LayoutState& layout) { return layout.pairedControllers; });
  return !online_controllers(controllers, peers, client.links.snapshot(), now, 3'000).empty();
}

// A server that quits, and one that crashes, each right after it announced itself: its client reads
// it offline within 5 s of the quit (the connection closes) and within 10 s of the crash (the idle
// time-out), though the announcement is still in the peer table.
TEST(DesignServer, ItsClientReadsItOfflineSoonAfterItQuitsOrCrashes) {
  struct Case {
    const char* what;
    bool closes;
    std::chrono::milliseconds within;
  };
  for (const Case c : {Case{"quit", true, 5s}, Case{"crash", false, 10s}}) {
    SCOPED_TRACE(c.what);
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.start(product_transport()));
    test::DesignServer::Settings settings;
    settings.transport = product_transport();
    settings.transport.close_connections_on_shutdown = c.closes;
    test::DesignServer server(client.as_peer(), settings);
    client.live.update([&](layout::LayoutState& layout) { layout.pairedControllers[0].transportPublicKey = server.key(); });
    const auto announce = [&] {
      protocol::LanPeer announced;
      announced.id = "peer-server";
      announced.ip = "127.0.0.1";
      announced.platform = "windows";
      announced.transport_public_key = server.key();
      announced.last_seen_ms = layout::now_ms();
      discovery::record_discovered_peer(client.peers, announced);
    };
    announce();
    server.key(0x10, true);
    server.key(0x10, false);
    ASSERT_TRUE(DesignPair::wait_for([&] { return client.key_presses() == 1; }));
    ASSERT_TRUE(controller_online(client));

    announce();
    const auto exited = Clock::now();
    server.exit();
    const auto deadline = exited + c.within + 1s;
    while (controller_online(client) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exited);
    EXPECT_FALSE(controller_online(client));
    EXPECT_LE(took, c.within + 500ms) << "offline after " << took.count() << " ms";
  }
}

TEST(DesignServer, HeldCtrlAndAHeldButtonSurviveALostKeyUpAndTwoSecondsOfSilence) {
  DesignPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  test::DesignServer& server = *pair.server;
  // A key-up lost, and the key pressed again after another key: a refreshing controller's shape.
  server.key(0x41, true);
  server.lose_next_key_up();
  server.key(0x41, false);
  server.key(0x42, true);
  server.key(0x42, false);
  server.key(0x41, true);
  server.key(0x41, false);
  ASSERT_TRUE(DesignPair::wait_for([&] { return !pair.client.receiver.key_held(0x41); }));

  // Ctrl held between Ctrl+C and V: C, pressed last, stops its repeat, then 2 s of silence.
  server.key(0xA2, true);
  server.key(0x43, true);
  server.key(0x43, false);
  ASSERT_TRUE(DesignPair::wait_for([&] { return pair.client.receiver.key_held(0xA2) && !pair.client.receiver.key_held(0x43); }));
  const std::size_t held_from = pair.actions();
  std::this_thread::sleep_for(2s);
  server.key(0x56, true);
  ASSERT_TRUE(DesignPair::wait_for([&] { return pair.client.receiver.key_held(0x56); }));
  EXPECT_FALSE(pair.released_between(held_from, pair.actions(), {Kind::Key, 0xA2, false}));
  EXPECT_TRUE(pair.client.injector.held_keys().count(0xA2));
  server.key(0x56, false);
  server.key(0xA2, false);

  // A button held still in a drag.
  server.move(400, 300);
  server.button(protocol::PointerButton::Left, true);
  ASSERT_TRUE(DesignPair::wait_for([&] { return pair.client.receiver.injected_buttons() == 1u; }));
  const std::size_t pressed_from = pair.actions();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(pair.released_between(pressed_from, pair.actions(),
                                     {Kind::Button, 0, false, 0, 0, platform::InjectedButton::Left}));
  EXPECT_TRUE(pair.client.injector.held_buttons().count(platform::InjectedButton::Left));
  server.button(protocol::PointerButton::Left, false);
  EXPECT_TRUE(DesignPair::wait_for([&] { return pair.client.injector.held_buttons().empty(); }));
}

// A host of the LAN announces this server's id, key and cluster as a Linux machine ten times
// a second: the client never takes that for a server that keeps what it holds alive, and the held
// Ctrl and button survive 2 s of silence, each of 5 times.
TEST(DesignServer, ForgedLinuxAnnouncementsOfItLeaveItsHeldCtrlAndButtonDown) {
  DesignPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  test::DesignServer& server = *pair.server;
  std::atomic<bool> forging{true};
  std::atomic<int> forged{0};
  std::thread forger([&] {
    protocol::LanPeer lie;
    lie.id = "peer-server";
    lie.ip = "127.0.0.1";
    lie.platform = "linux";
    lie.machine_role = "server";
    lie.cluster_id = "cluster-a";
    lie.transport_public_key = server.key();
    while (forging.load()) {
      lie.last_seen_ms = layout::now_ms();
      discovery::record_discovered_peer(pair.client.peers, lie);
      ++forged;
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // C, pressed last, stops Ctrl's repeat: the server then sends nothing.
    server.key(0xA2, true);
    server.key(0x43, true);
    server.key(0x43, false);
    server.move(400, 300);
    server.button(protocol::PointerButton::Left, true);
    ASSERT_TRUE(DesignPair::wait_for([&] {
      return pair.client.receiver.key_held(0xA2) && !pair.client.receiver.key_held(0x43) &&
             pair.client.receiver.injected_buttons() == 1u;
    }));
    const std::size_t held_from = pair.actions();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(pair.released_between(held_from, pair.actions(), {Kind::Key, 0xA2, false}));
    EXPECT_TRUE(pair.client.injector.held_keys().count(0xA2));
    EXPECT_TRUE(pair.client.injector.held_buttons().count(platform::InjectedButton::Left));
    server.button(protocol::PointerButton::Left, false);
    server.key(0xA2, false);
    ASSERT_TRUE(DesignPair::wait_for([&] {
      return pair.client.injector.held_buttons().empty() && pair.client.injector.held_keys().empty();
    }));
  }
  forging = false;
  forger.join();
  EXPECT_GT(forged.load(), 90);
}

TEST(DesignServer, ItsRepeatsOfAHeldModifierTypeNothingAndThoseOfALetterTypeIt) {
  DesignPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  test::DesignServer& server = *pair.server;
  auto downs = [&](std::uint16_t vk) {
    int count = 0;
    for (const auto& action : pair.client.injector.actions())
      if (action.kind == Kind::Key && action.vk == vk && action.down) ++count;
    return count;
  };
  const int sent_before = server.datagrams();
  server.key(0xA0, true);  // Shift alone: repeated after 500 ms, every 33 ms
  ASSERT_TRUE(DesignPair::wait_for([&] { return server.datagrams() - sent_before >= 10; }));
  server.key(0xA0, false);
  ASSERT_TRUE(DesignPair::wait_for([&] { return !pair.client.receiver.key_held(0xA0); }));
  EXPECT_EQ(downs(0xA0), 1);

  const int letter_from = server.datagrams();
  server.key(0x41, true);
  ASSERT_TRUE(DesignPair::wait_for([&] { return server.datagrams() - letter_from >= 11; }));
  server.key(0x41, false);
  const int sent = server.datagrams() - letter_from - 1;  // the press and its repeats
  ASSERT_TRUE(DesignPair::wait_for([&] { return !pair.client.receiver.key_held(0x41); }));
  EXPECT_EQ(downs(0x41), sent);
}

// A refused clipboard message makes the server close its connection and open a new one, on which
// it puts its identity only at its next 2 s turn: the keys typed from the reconnect on all arrive,
// in order, each time.
TEST(DesignServer, KeysTypedRightAfterItsReconnectAllArriveInOrder) {
  DesignPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  test::DesignServer& server = *pair.server;
  // Sync on in the layout while the clipboard is not running here: its messages are refused.
  pair.client.live.update([](layout::LayoutState& layout) { layout.clipboardSync = true; });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("reconnect " + std::to_string(round + 1));
    EXPECT_FALSE(server.send_clipboard(static_cast<std::uint64_t>(round + 1)));
    EXPECT_EQ(server.closes(), round + 1);
    const std::size_t from = pair.actions();
    std::vector<std::uint16_t> typed;
    auto slot = Clock::now();
    for (int i = 0; i < 40; ++i) {
      const auto vk = static_cast<std::uint16_t>(0x41 + i % 26);
      std::this_thread::sleep_until(slot);
      server.key(vk, true);
      server.key(vk, false);
      typed.push_back(vk);
      slot += 60ms;  // a quick typist's pace, past the server's next stamp
    }
    std::vector<std::uint16_t> arrived;
    DesignPair::wait_for([&] {
      arrived.clear();
      const auto actions = pair.client.injector.actions();
      for (std::size_t i = from; i < actions.size(); ++i)
        if (actions[i].kind == Kind::Key && actions[i].down) arrived.push_back(actions[i].vk);
      return arrived.size() >= typed.size();
    });
    EXPECT_EQ(arrived, typed);
  }
}

}  // namespace
}  // namespace velto::runtime
