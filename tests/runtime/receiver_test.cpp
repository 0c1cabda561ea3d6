#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/fake/clock.hpp"
#include "platform/fake/input_injection.hpp"
#include "runtime/receiver.hpp"
#include "support/log_capture.hpp"

namespace velto::runtime {
namespace {

using platform::fake::FakeInjector;
using platform::fake::InjectedAction;
using Kind = platform::fake::InjectedAction::Kind;
using protocol::InputPacket;
using protocol::PointerButton;

const transport::PeerSocketAddress kServer{"192.0.2.10", 50000, 7};
// A second connection from the server's address: a host that took the address over.
const transport::PeerSocketAddress kImpostor{"192.0.2.10", 50000, 8};

layout::Screen screen(std::string id, int x, int y, int w, int h, bool primary = false, double scale = 1.0) {
  layout::Screen s;
  s.id = std::move(id);
  s.deviceId = "local-device";
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.isPrimary = primary;
  s.scale = scale;
  return s;
}

layout::LayoutState client_layout() {
  layout::LayoutState layout;
  layout.machineRole = "client";
  layout.inputMode = "receive";
  layout.clusterId = "cluster-a";
  layout.pairSecret = "secret-a";
  layout.pairedControllers = {{"peer-server", "Desk", "desk", "192.0.2.10", "key-server", 1, "cluster-a", 5}};
  layout::Device local;
  local.id = "local-device";
  local.role = "local";
  local.screens = {screen("screen-1", 0, 0, 1920, 1080, true)};
  layout.devices = {local};
  return layout;
}

// This machine's real monitors: the same screen at four times the pixels.
layout::LayoutState physical_layout() {
  auto layout = client_layout();
  layout.devices[0].screens = {screen("screen-1", 0, 0, 3840, 2160, true)};
  return layout;
}

// An identified packet of a Velto server declares that it keeps what it holds alive; one of a
// server of another make (`refreshes` false) never does.
InputPacket packet(protocol::InputEvent event, bool identified = true, bool refreshes = false) {
  InputPacket p;
  p.protocol = kInputProtocol;
  p.target_device_id = "";
  p.event = std::move(event);
  if (identified) {
    p.origin_device_id = "peer-server";
    p.origin_port = 47834;
    p.origin_transport_public_key = "key-server";
    p.cluster_id = "cluster-a";
    p.pair_secret = "secret-a";
    p.refreshes_held_input = refreshes;
  }
  return p;
}

protocol::InputEvent move(int x, int y, std::string screen_id = "screen-1") {
  return protocol::MouseMoveEvent{std::move(screen_id), x, y};
}
protocol::InputEvent key(std::uint16_t vk, bool down) { return protocol::KeyEvent{vk, down}; }
protocol::InputEvent button(PointerButton b, bool down) { return protocol::MouseButtonEvent{b, down}; }

struct Receiver {
  platform::fake::FakeClock clock;
  FakeInjector injector;
  bool default_desktop = true;
  std::optional<std::string> helper_error = "open input helper pipe /run/velto/velto-input-s1: No such file";
  std::vector<protocol::InputCommand> helper_commands;
  input::FocusPeerSlot focus;
  Guarded<layout::LayoutState> live{client_layout()};
  layout::LayoutState physical = physical_layout();
  std::atomic<std::uint64_t> input_events{0};
  InputReceiver receiver{
      InjectionTargets{[this] { return &injector; },
                       [this](const protocol::InputCommand& command) -> Status {
                         helper_commands.push_back(command);
                         if (helper_error) return fail(*helper_error);
                         return {};
                       },
                       [this] { return default_desktop; }},
      clock, [] { return discovery::LocalFacts{"box", "192.0.2.20", 0}; }, ReceiverSettings{.watch_silence = false}};

  InputHandling deliver(const InputPacket& p, const transport::PeerSocketAddress& from = kServer) {
    return receiver.handle_input_payload(live, physical, protocol::encode(p).value(), from, input_events, focus);
  }
  InputHandling deliver_control(const protocol::InputControlPacket& p, const transport::PeerSocketAddress& from = kServer) {
    return receiver.handle_input_payload(live, physical, protocol::encode_input_control_packet(p).value(), from,
                                         input_events, focus);
  }
  std::vector<InjectedAction> actions() const { return injector.actions(); }
};

TEST(Authorization, ChecksTheClusterTheSecretAndTheController) {
  struct Case {
    const char* name;
    std::function<void(layout::LayoutState&)> change_layout;
    std::string cluster, secret, key, id;
    bool authorised;
  };
  const std::vector<Case> cases = {
      {"by key", {}, "cluster-a", "secret-a", "key-server", "", true},
      {"by id", {}, "cluster-a", "secret-a", "", "peer-server", true},
      {"unknown controller", {}, "cluster-a", "secret-a", "key-other", "peer-other", false},
      {"secret differs", {}, "cluster-a", "secret-b", "key-server", "peer-server", false},
      {"secret padded", {}, "cluster-a", "secret-a ", "key-server", "peer-server", false},
      {"cluster differs", {}, "cluster-b", "secret-a", "key-server", "peer-server", false},
      {"no pairing here", [](auto& l) { l.clusterId = " "; }, " ", "secret-a", "key-server", "peer-server", false},
      {"no secret here", [](auto& l) { l.pairSecret = ""; }, "cluster-a", "", "key-server", "peer-server", false},
      {"blank key is no key", {}, "cluster-a", "secret-a", " ", "peer-other", false},
      {"single controller, local-device with a key", {}, "cluster-a", "secret-a", "any", "local-device", true},
      {"single controller, local-device without a key", {}, "cluster-a", "secret-a", " ", "local-device", false},
      {"two controllers, local-device",
       [](auto& l) { l.pairedControllers.push_back({"peer-2", "", "", "", "key-2", 1, "cluster-a", 6}); },
       "cluster-a", "secret-a", "any", "local-device", false},
      {"server role, local-device", [](auto& l) { l.machineRole = "server"; }, "cluster-a", "secret-a", "any",
       "local-device", false},
  };
  for (const auto& c : cases) {
    auto layout = client_layout();
    if (c.change_layout) c.change_layout(layout);
    EXPECT_EQ(authorize_controller(layout, c.cluster, c.secret, c.key, c.id), c.authorised) << c.name;
  }
}

TEST(Receiver, InjectsAnAuthorisedMoveScaledToThePhysicalScreen) {
  Receiver r;
  EXPECT_TRUE(r.deliver(packet(move(960, 540))).accepted);
  EXPECT_EQ(r.actions(), (std::vector<InjectedAction>{{Kind::MoveAbsolute, 0, false, 1920, 1080}}));
  EXPECT_EQ(r.input_events.load(), 1u);
  EXPECT_EQ(r.focus.copy(),
            (input::FocusPeer{"peer-server", "192.0.2.10:47834", "key-server", "cluster-a", "secret-a", 1}));
}

TEST(Receiver, RejectsAWrongSecretAndWarnsOncePerPeriodWithoutTheKey) {
  Receiver r;
  test::LogCapture log;
  auto wrong = packet(move(1, 1));
  wrong.pair_secret = "guess";
  const auto judged = r.deliver(wrong);
  EXPECT_TRUE(judged.handled);
  EXPECT_FALSE(judged.accepted);  // the transport may close a connection that carries nothing accepted
  r.clock.advance_ms(9'999);
  EXPECT_TRUE(r.deliver(wrong));
  EXPECT_TRUE(r.actions().empty());
  EXPECT_EQ(r.input_events.load(), 0u);
  EXPECT_FALSE(r.focus.copy());
  const std::string warning =
      "rejected input from controller id=peer-server key=<set> address=192.0.2.10: pairing secret/cluster mismatch — controller and "
      "this device are not paired with the same credentials; re-pair them (removing/re-adding the device does NOT "
      "re-pair)";
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == warning; }), 1);

  r.clock.advance_ms(1);
  r.deliver(wrong);
  EXPECT_TRUE(log.contains(warning + " (1 more like it from 1 source left out)"));
  // The id the packet names is the peer's text: it cannot start a line of its own (a period later:
  // the reason's lines share one budget across sources).
  r.clock.advance_ms(10'000);
  auto chosen = packet(move(1, 1));
  chosen.origin_device_id = "peer\nforged line";
  chosen.pair_secret = "guess";
  r.deliver(chosen, transport::PeerSocketAddress{"192.0.2.99", 50000, 7});
  EXPECT_TRUE(log.contains_prefix("rejected input from controller id=peer\\u{a}forged line key=<set> address=192.0.2.99: "));
  auto unknown = packet(move(1, 1));
  unknown.origin_device_id = " ";
  unknown.origin_transport_public_key = "key-rotated";
  r.deliver(unknown);
  EXPECT_TRUE(log.contains("rejected input from controller id=<none> key=<set> address=192.0.2.10: controller is not in this device's "
                           "paired-controllers list (likely a rotated transport key) — re-pair"));
}

TEST(Receiver, RemembersTheConnectionOfTheLastSecretForFiveWholeSeconds) {
  Receiver r;
  ASSERT_TRUE(r.deliver(packet(move(0, 0))));
  r.clock.advance_ms(4'999);
  EXPECT_TRUE(r.deliver(packet(move(10, 0), false)).accepted);
  EXPECT_FALSE(r.deliver(packet(move(20, 0), false), {"192.0.2.10", 50001, 7}).accepted);  // another port
  EXPECT_FALSE(r.deliver(packet(move(30, 0), false), {"192.0.2.99", 50000, 7}).accepted);  // another host
  EXPECT_FALSE(r.deliver(packet(move(35, 0), false), kImpostor).accepted);  // another connection
  r.clock.advance_ms(1);
  EXPECT_FALSE(r.deliver(packet(move(40, 0), false)).accepted);
  const auto actions = r.actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].x, 20);  // only the header-less move on the remembered connection, 4.999 s on

  // A valid secret on a new connection moves the authorisation there: the old one loses it.
  ASSERT_TRUE(r.deliver(packet(move(50, 0)), kImpostor).accepted);
  EXPECT_TRUE(r.deliver(packet(move(60, 0), false), kImpostor).accepted);
  EXPECT_FALSE(r.deliver(packet(move(70, 0), false)).accepted);
}

// Once this machine has unpaired itself, or taken credentials another controller stamps with, the
// connection that carried the old secret gets nothing more in without it either.
TEST(Receiver, TakesNothingMoreFromTheLastSecretsConnectionOnceThatSecretNoLongerHolds) {
  struct Case {
    const char* what;
    void (*change)(layout::LayoutState&);
    bool stamped_again;  // the controller stamps once more with its old secret before the header-less move
  };
  for (const Case& c : {
           Case{"unpaired here", [](layout::LayoutState& l) {
                  l.clusterId.clear();
                  l.pairSecret.clear();
                  l.pairedControllers.clear();
                }, false},
           Case{"paired with other credentials", [](layout::LayoutState& l) {
                  l.clusterId = "cluster-b";
                  l.pairSecret = "secret-b";
                }, true},
       }) {
    Receiver r;
    ASSERT_TRUE(r.deliver(packet(move(0, 0))).accepted) << c.what;
    r.live.update(c.change);
    if (c.stamped_again) {
      EXPECT_FALSE(r.deliver(packet(move(10, 0))).accepted) << c.what;
    }
    r.clock.advance_ms(1'000);
    EXPECT_FALSE(r.deliver(packet(move(20, 0), false)).accepted) << c.what;
    EXPECT_EQ(r.actions().size(), 1u) << c.what;
  }
}

TEST(Receiver, AcceptsOnlyPacketsMeantForThisMachine) {
  Receiver r;
  const std::string own_id = r.receiver.local_device_id(r.live.copy());
  const std::vector<std::pair<std::string, bool>> targets = {
      {"", true}, {"  ", true}, {"local-device", true}, {own_id, true}, {"peer-other", false}, {" local-device", false}};
  for (const auto& [target, accepted] : targets) {
    Receiver fresh;
    auto p = packet(key(0x41, true));
    p.target_device_id = target;
    EXPECT_TRUE(fresh.deliver(p));
    EXPECT_EQ(fresh.actions().size(), accepted ? 1u : 0u) << "target '" << target << "'";
  }
}

TEST(Mapping, ScalesFromTheLayoutScreenToThePhysicalOne) {
  auto local_device = [](std::vector<layout::Screen> screens) {
    layout::Device d;
    d.id = "local-device";
    d.role = "local";
    d.screens = std::move(screens);
    return std::vector<layout::Device>{d};
  };
  struct Case {
    const char* name;
    std::vector<layout::Device> live, physical;
    protocol::MouseMoveEvent event;
    std::int32_t x, y;
  };
  const std::vector<Case> cases = {
      {"four times the pixels", local_device({screen("s", 0, 0, 1920, 1080)}),
       local_device({screen("s", 0, 0, 3840, 2160)}), {"s", 960, 540}, 1920, 1080},
      {"negative origin", local_device({screen("s", 0, 0, 1000, 1000)}),
       local_device({screen("s", -1920, -200, 1920, 1080)}), {"s", 500, 500}, -960, 340},
      {"scaled monitor", local_device({screen("s", 0, 0, 1000, 500)}),
       local_device({screen("s", 100, 0, 1000, 500, false, 2.0)}), {"s", 250, 250}, 700, 500},
      {"layout width below 2", local_device({screen("s", 0, 0, 0, 1)}), local_device({screen("s", 0, 0, 800, 600)}),
       {"s", 1, 1}, 800, 600},
      {"unknown screen maps onto the primary",
       local_device({screen("a", 0, 0, 100, 100), screen("b", 100, 0, 200, 100, true)}),
       local_device({screen("a", 0, 0, 100, 100), screen("b", 100, 0, 400, 200, true)}), {"zzz", 100, 50}, 300, 100},
      {"no physical device: the layout screen", local_device({screen("s", 10, 10, 100, 100)}), {}, {"s", 5, 5}, 15,
       15},
  };
  for (const auto& c : cases) {
    InputReceiver receiver(InjectionTargets{});
    auto command = receiver.map_event_to_command(c.live, c.physical, c.event);
    ASSERT_TRUE(command) << c.name;
    const auto& moved = std::get<protocol::MouseMoveCommand>(*command);
    EXPECT_EQ(moved.x, c.x) << c.name;
    EXPECT_EQ(moved.y, c.y) << c.name;
  }
  InputReceiver receiver(InjectionTargets{});
  EXPECT_FALSE(receiver.map_event_to_command({}, {}, protocol::MouseMoveEvent{"s", 1, 1}));
  EXPECT_FALSE(receiver.map_event_to_command(local_device({}), {}, protocol::MouseMoveEvent{"s", 1, 1}));
}

TEST(Mapping, DragButtonFollowsTheHeldButtonsLeftFirst) {
  Receiver r;
  auto drag_of = [&]() {
    auto command = r.receiver.map_event_to_command(r.live.copy().devices, r.physical.devices,
                                                   protocol::MouseMoveEvent{"screen-1", 1, 1});
    return std::get<protocol::MouseMoveCommand>(*command).drag_button;
  };
  auto press = [&](PointerButton b, bool down) {
    r.receiver.map_event_to_command({}, {}, protocol::MouseButtonEvent{b, down});
  };
  EXPECT_EQ(drag_of(), std::nullopt);
  press(PointerButton::Back, true);
  EXPECT_EQ(drag_of(), std::nullopt);
  press(PointerButton::Middle, true);
  EXPECT_EQ(drag_of(), PointerButton::Middle);
  press(PointerButton::Right, true);
  EXPECT_EQ(drag_of(), PointerButton::Right);
  press(PointerButton::Left, true);
  EXPECT_EQ(drag_of(), PointerButton::Left);
  press(PointerButton::Left, false);
  EXPECT_EQ(drag_of(), PointerButton::Right);
  EXPECT_EQ(r.receiver.injected_buttons(), 2u | 4u | 8u);
}

TEST(Receiver, ClicksAtTheLastMappedPointAndTurnsTheWheelVerticalFirst) {
  Receiver r;
  r.deliver(packet(button(PointerButton::Left, true)));  // before any move: clicks where the cursor is
  r.deliver(packet(button(PointerButton::Left, false)));
  r.deliver(packet(move(100, 50)));
  r.deliver(packet(button(PointerButton::Forward, true)));
  r.deliver(packet(protocol::ScrollEvent{-2, 3}));
  EXPECT_EQ(r.actions(), (std::vector<InjectedAction>{
                             {Kind::Button, 0, true, 0, 0, platform::InjectedButton::Left},
                             {Kind::Button, 0, false, 0, 0, platform::InjectedButton::Left},
                             {Kind::MoveAbsolute, 0, false, 200, 100},
                             {Kind::MoveAbsolute, 0, false, 200, 100},
                             {Kind::Button, 0, true, 0, 0, platform::InjectedButton::Forward},
                             {Kind::WheelVertical, 0, false, 3, 0},
                             {Kind::WheelHorizontal, 0, false, -2, 0},
                         }));
}

TEST(Receiver, InjectsARepeatedKeyDownOnceAndDropsAStrayRelease) {
  Receiver r;
  r.deliver(packet(key(0x10, false)));  // never pressed
  r.deliver(packet(key(0x10, true)));
  r.deliver(packet(key(0x10, true)));  // autorepeat of another system
  r.deliver(packet(key(0x10, true)));
  r.deliver(packet(key(0x10, false)));
  r.deliver(packet(key(0x10, false)));
  EXPECT_EQ(r.injector.actions(), (std::vector<InjectedAction>{{Kind::Key, 0x10, true}, {Kind::Key, 0x10, false}}));
  EXPECT_FALSE(r.receiver.key_held(0x10));
}

TEST(Receiver, GoesThroughTheHelperOffTheDefaultDesktopAndFallsBackWithAMessage) {
  Receiver r;
  test::LogCapture log;
  r.deliver(packet(key(0x41, true)));
  EXPECT_TRUE(r.helper_commands.empty());  // the normal desktop: local injection only

  r.default_desktop = false;
  r.deliver(packet(key(0x41, false)));
  r.deliver(packet(key(0x42, true)));
  ASSERT_EQ(r.helper_commands.size(), 2u);
  EXPECT_EQ(r.helper_commands[0], protocol::InputCommand(protocol::KeyCommand{0x41, false}));
  EXPECT_EQ(r.injector.actions().size(), 3u);  // the helper failed: injected here too
  const std::string message =
      "input helper unavailable (open input helper pipe /run/velto/velto-input-s1: No such file); injecting locally. "
      "Lock-screen / UAC input needs the Velto input service — install it from Settings if clicks and keys stop "
      "working while the screen is locked.";
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == message; }), 1);

  r.helper_error.reset();
  r.deliver(packet(key(0x42, false)));
  EXPECT_EQ(r.helper_commands.size(), 3u);
  EXPECT_EQ(r.injector.actions().size(), 3u);  // the helper took it
}

protocol::InputControlPacket secure_attention(std::string secret = "secret-a", std::string id = "peer-server") {
  protocol::InputControlPacket p;
  p.protocol = kInputControlProtocol;
  p.origin_device_id = std::move(id);
  p.origin_transport_public_key = "key-server";
  p.cluster_id = "cluster-a";
  p.pair_secret = std::move(secret);
  return p;
}

TEST(Receiver, SendsTheSecureAttentionSequenceOnlyThroughTheHelper) {
  Receiver r;
  test::LogCapture log;
  EXPECT_TRUE(r.deliver_control(secure_attention()));
  ASSERT_EQ(r.helper_commands.size(), 1u);
  EXPECT_EQ(r.helper_commands[0], protocol::InputCommand(protocol::SecureAttentionCommand{}));
  EXPECT_TRUE(r.injector.actions().empty());
  EXPECT_TRUE(log.contains("SecureAttention control from 192.0.2.10:50000 could not reach input service: open input "
                           "helper pipe /run/velto/velto-input-s1: No such file"));
  // A flood of them from the controller writes that line once in the period.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(r.deliver_control(secure_attention()));
  {
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.message.rfind("SecureAttention control from ", 0) == 0; }),
              1);
  }

  // A flood of refused packets from one address writes one line per 10 s, with the count left out.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(r.deliver_control(secure_attention("guess", " ")));
  EXPECT_EQ(r.helper_commands.size(), 101u);  // the controller's own, none of the refused
  auto lines = log.lines();
  const std::string refused =
      "rejected input control from controller id=<none> key=<set> address=192.0.2.10: pairing secret/cluster "
      "mismatch";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == refused; }), 1);
  r.clock.advance_ms(10'000);
  r.deliver_control(secure_attention("guess", " "));
  EXPECT_TRUE(log.contains(refused + " (999 more like it from 1 source left out)"));

  auto wrong_protocol = secure_attention();
  wrong_protocol.protocol = "velto.input-control.v2";
  EXPECT_FALSE(r.deliver_control(wrong_protocol));
  EXPECT_FALSE(r.receiver.handle_input_payload(r.live, r.physical, std::vector<std::uint8_t>{0xc0}, kServer,
                                               r.input_events, r.focus));
  auto wrong_input = packet(key(1, true));
  wrong_input.protocol = "velto.input.v0";
  EXPECT_FALSE(r.deliver(wrong_input));
}

TEST(Receiver, ReleasesWhatTheLastControllerHeldWhenAnotherTakesFocus) {
  Receiver r;
  r.live.update([](layout::LayoutState& l) {
    l.pairedControllers.push_back({"peer-second", "", "", "", "key-second", 1, "cluster-a", 6});
  });
  r.deliver(packet(key(0x10, true)));
  r.deliver(packet(button(PointerButton::Left, true)));
  r.deliver(packet(key(0x10, true)));  // the same controller again: nothing released
  EXPECT_TRUE(r.injector.held_keys().count(0x10));

  auto second = packet(key(0x41, true));
  second.origin_device_id = "peer-second";
  second.origin_transport_public_key = "key-second";
  r.deliver(second, {"192.0.2.11", 50000});
  EXPECT_EQ(r.injector.held_keys(), (std::set<std::uint16_t>{0x41}));
  EXPECT_TRUE(r.injector.held_buttons().empty());
  EXPECT_EQ(r.receiver.injected_buttons(), 0u);
  EXPECT_EQ(r.focus.copy()->deviceId, "peer-second");
}

TEST(Receiver, ReleasesWhatAControllerHeldWhenItsConnectionEnds) {
  Receiver r;
  r.deliver(packet(key(0x10, true)));
  r.deliver(packet(button(PointerButton::Right, true)));
  r.receiver.connection_lost({"192.0.2.99", 50000, 9}, r.focus);  // someone else's connection
  r.receiver.connection_lost(kImpostor, r.focus);  // another connection from the controller's address
  EXPECT_TRUE(r.receiver.key_held(0x10));
  ASSERT_TRUE(r.focus.copy());

  r.receiver.connection_lost(kServer, r.focus);
  EXPECT_TRUE(r.injector.held_keys().empty());
  EXPECT_TRUE(r.injector.held_buttons().empty());
  EXPECT_EQ(r.receiver.injected_buttons(), 0u);
  EXPECT_FALSE(r.focus.copy());
  // The source is forgotten too: header-less input from it is dropped until it identifies again.
  r.deliver(packet(key(0x41, true), false));
  EXPECT_FALSE(r.receiver.key_held(0x41));
}

// A controller's new connection after it closed the old one (a design server does so after every
// refusal): it stamps its identity only every 2 s.
const transport::PeerSocketAddress kReconnected{"192.0.2.10", 50000, 11};

std::vector<InjectedAction> keys_of(const std::vector<InjectedAction>& actions) {
  std::vector<InjectedAction> keys;
  for (const auto& action : actions)
    if (action.kind == Kind::Key) keys.push_back(action);
  return keys;
}

InjectedAction key_action(std::uint16_t vk, bool down) { return {Kind::Key, vk, down}; }

TEST(Reconnect, InputOnAPairedControllersNewConnectionWaitsForItsStampAndThenGoesInOrder) {
  Receiver r;
  ASSERT_TRUE(r.deliver(packet(move(0, 0))).accepted);
  r.receiver.connection_lost(kServer, r.focus);
  std::vector<InjectedAction> typed;
  for (int i = 0; i < 40; ++i) {
    const auto vk = static_cast<std::uint16_t>(0x41 + i % 26);
    EXPECT_FALSE(r.deliver(packet(key(vk, true), false), kReconnected).accepted);
    EXPECT_FALSE(r.deliver(packet(key(vk, false), false), kReconnected).accepted);
    typed.push_back(key_action(vk, true));
    typed.push_back(key_action(vk, false));
    r.clock.advance_ms(35);
  }
  EXPECT_TRUE(keys_of(r.actions()).empty()) << "injected before the connection stamped";
  ASSERT_TRUE(r.deliver(packet(move(5, 5)), kReconnected).accepted);
  EXPECT_EQ(keys_of(r.actions()), typed);
  EXPECT_EQ(r.actions().back().kind, Kind::MoveAbsolute);  // the stamped packet's own event last
  EXPECT_TRUE(r.deliver(packet(key(0x5A, true), false), kReconnected).accepted);
}

TEST(Reconnect, WaitingInputIsDroppedPastTheWaitAndFromAnAddressNoPairedControllerHas) {
  Receiver r;
  r.deliver(packet(key(0x41, true), false), kReconnected);
  r.clock.advance_ms(2'501);
  r.deliver(packet(key(0x42, true), false), kReconnected);
  ASSERT_TRUE(r.deliver(packet(move(1, 1)), kReconnected).accepted);
  EXPECT_EQ(keys_of(r.actions()), std::vector<InjectedAction>{key_action(0x42, true)});

  // The controller stamping from an address of its own: what came from there before waited for nothing.
  const transport::PeerSocketAddress elsewhere{"192.0.2.99", 50000, 12};
  r.deliver(packet(key(0x43, true), false), elsewhere);
  ASSERT_TRUE(r.deliver(packet(move(2, 2)), elsewhere).accepted);
  EXPECT_FALSE(r.receiver.key_held(0x43));
}

TEST(Reconnect, AFloodOnAnotherConnectionFromTheAddressGetsNothingThroughAndPushesNoRealKeyOut) {
  Receiver r;
  std::vector<InjectedAction> typed;
  for (int i = 0; i < 40; ++i) {
    const auto vk = static_cast<std::uint16_t>(0x41 + i % 26);
    for (bool down : {true, false}) {
      r.deliver(packet(key(vk, down), false), kReconnected);
      typed.push_back(key_action(vk, down));
      for (int f = 0; f < 25; ++f) {
        r.deliver(packet(key(0x70, f % 2 == 0), false), kImpostor);
        r.deliver(packet(move(f, f), false), kImpostor);
      }
    }
    r.clock.advance_ms(30);
  }
  ASSERT_TRUE(r.deliver(packet(move(5, 5)), kReconnected).accepted);
  EXPECT_EQ(keys_of(r.actions()), typed);
  // The flood never stamps: nothing of it is injected, and its end releases nothing.
  r.receiver.connection_lost(kImpostor, r.focus);
  r.clock.advance_ms(3'000);
  EXPECT_FALSE(r.deliver(packet(key(0x70, true), false), kImpostor).accepted);
  const auto actions = r.actions();
  for (const auto& action : actions) EXPECT_NE(action.vk, 0x70);
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                          [](const InjectedAction& a) { return a.kind == Kind::MoveAbsolute; }),
            1);
}

TEST(UnstampedInput, PastItsOwnBoundAConnectionGivesWayOldestMovesFirstThenOldestKeys) {
  using Clock = platform::Clock::Monotonic;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, protocol::InputEvent>> held;  // connection, event
    std::vector<protocol::InputEvent> left_on_1;
    std::size_t left_on_2;
  };
  const Case cases[] = {
      {"moves first", {{1, key(1, true)}, {1, move(1, 1)}, {1, key(2, true)}, {1, move(2, 2)}, {1, key(3, true)}},
       {key(1, true), key(2, true), move(2, 2), key(3, true)}, 0},
      {"then the oldest key",
       {{1, key(1, true)}, {1, key(2, true)}, {1, key(3, true)}, {1, key(4, true)}, {1, key(5, true)}},
       {key(2, true), key(3, true), key(4, true), key(5, true)}, 0},
      {"another connection's flood past its bound",
       {{1, key(1, true)}, {2, key(9, true)}, {2, key(9, false)}, {2, move(9, 9)}, {1, key(2, true)}, {2, key(8, true)},
        {2, key(7, true)}, {2, key(6, true)}, {1, move(3, 3)}, {2, key(5, true)}},
       {key(1, true), key(2, true), move(3, 3)}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnstampedInput waiting({std::chrono::milliseconds(2500), 4});
    const Clock now{};
    for (const auto& [connection, event] : c.held) waiting.hold("192.0.2.10", connection, packet(event, false), now);
    EXPECT_EQ(waiting.waiting("192.0.2.10", now), c.left_on_1.size() + c.left_on_2);
    EXPECT_EQ(waiting.waiting("192.0.2.10", now, 2), c.left_on_2);
    std::vector<protocol::InputEvent> left;
    for (const auto& p : waiting.take("192.0.2.10", 1, now)) left.push_back(p.event);
    EXPECT_EQ(left, c.left_on_1);
  }
}

// A design server's 30 keys typed right after its reconnect, while 7 other connections from its
// address flood header-less events (six of them a few each, the seventh far past its own bound):
// all 30 arrive, in order, once its stamp comes; nothing of the floods does.
TEST(Reconnect, SevenFloodingConnectionsFromTheAddressPushNoKeyOfTheReconnectedServerOut) {
  Receiver r;
  const auto flood = [&](std::uint64_t n, int events) {
    const transport::PeerSocketAddress from{"192.0.2.10", static_cast<std::uint16_t>(50100 + n), 100 + n};
    for (int f = 0; f < events; ++f) r.deliver(packet(f % 2 == 0 ? key(0x70, f % 4 == 0) : move(f, f), false), from);
  };
  for (std::uint64_t n = 0; n < 6; ++n) flood(n, 32);
  std::vector<InjectedAction> typed;
  for (int i = 0; i < 30; ++i) {
    const auto vk = static_cast<std::uint16_t>(0x41 + i % 26);
    for (bool down : {true, false}) {
      r.deliver(packet(key(vk, down), false), kReconnected);
      typed.push_back(key_action(vk, down));
      flood(6, 20);
    }
  }
  ASSERT_TRUE(r.deliver(packet(move(5, 5)), kReconnected).accepted);
  EXPECT_EQ(keys_of(r.actions()), typed);
  for (const auto& action : r.actions()) EXPECT_NE(action.vk, 0x70);
}

TEST(Receiver, OnlyTheEndOfTheConnectionWithTheControllersLatestStampReleases) {
  Receiver r;
  r.deliver(packet(button(PointerButton::Left, true)));  // a drag
  // A connection from the controller's address on another port, never stamped, ends by time-out.
  const transport::PeerSocketAddress other_port{"192.0.2.10", 50001, 21};
  r.deliver(packet(key(0x41, true), false), other_port);
  r.receiver.connection_lost(other_port, r.focus);
  EXPECT_EQ(r.receiver.injected_buttons(), 1u);
  EXPECT_TRUE(r.focus.copy());
  // A newer connection stamped: the old one's end says nothing about the controller.
  ASSERT_TRUE(r.deliver(packet(move(1, 1)), kReconnected).accepted);
  r.receiver.connection_lost(kServer, r.focus);
  EXPECT_EQ(r.receiver.injected_buttons(), 1u);
  r.receiver.connection_lost(kReconnected, r.focus);
  EXPECT_EQ(r.receiver.injected_buttons(), 0u);
  EXPECT_FALSE(r.focus.copy());
}

TEST(Receiver, TheEndOfTheStampedConnectionWhileANewerOneWaitsIsDecidedWhenTheWaitEnds) {
  for (const bool newer_stamps : {true, false}) {
    SCOPED_TRACE(newer_stamps ? "the newer connection stamps in time" : "it never stamps");
    Receiver r;
    r.deliver(packet(key(0x10, true)));
    r.deliver(packet(key(0x41, true), false), kReconnected);
    r.receiver.connection_lost(kServer, r.focus);
    EXPECT_TRUE(r.receiver.key_held(0x10));
    r.clock.advance_ms(2'000);
    EXPECT_EQ(r.receiver.release_overdue(), 0);
    if (newer_stamps) {
      ASSERT_TRUE(r.deliver(packet(move(1, 1)), kReconnected).accepted);
    }
    r.clock.advance_ms(501);
    EXPECT_EQ(r.receiver.release_overdue(), newer_stamps ? 0 : 1);
    EXPECT_EQ(r.receiver.key_held(0x10), newer_stamps);
    EXPECT_EQ(r.receiver.key_held(0x41), newer_stamps);
  }
}

// A controller that keeps its input alive replaces a stalled connection with a newer one, whose
// first stamp may come after the old one's end: the end releases nothing until silence would, and
// nothing at all once the newer connection stamps.
// A newer connection that another host opens from the controller's address, with a secret it
// guessed or none, keeps nothing down.
TEST(Receiver, TheEndOfARefreshingControllersConnectionWaitsAsLongAsSilenceForANewerStamp) {
  enum class Newer { stamps, none, forged };
  for (const Newer newer : {Newer::stamps, Newer::none, Newer::forged}) {
    SCOPED_TRACE(newer == Newer::stamps ? "the newer connection stamps in time"
                                        : newer == Newer::none ? "none comes" : "a forged one comes");
    const bool newer_stamps = newer == Newer::stamps;
    Receiver r;
    r.deliver(packet(key(0x10, true), true, true));
    r.receiver.connection_lost(kServer, r.focus);
    EXPECT_TRUE(r.receiver.key_held(0x10));
    r.clock.advance_ms(700);
    EXPECT_EQ(r.receiver.release_overdue(), 0);
    if (newer_stamps) {
      ASSERT_TRUE(r.deliver(packet(key(0x10, true), true, true), kReconnected).accepted);
    }
    if (newer == Newer::forged) {
      InputPacket guessed = packet(key(0x10, true), true, true);
      guessed.pair_secret = "secret-b";
      EXPECT_FALSE(r.deliver(guessed, kImpostor).accepted);
      InputPacket bare = packet(key(0x10, true), false);
      bare.refreshes_held_input = true;
      EXPECT_FALSE(r.deliver(bare, kImpostor).accepted);
    }
    r.clock.advance_ms(51);
    EXPECT_EQ(r.receiver.release_overdue(), newer_stamps ? 0 : 1);
    EXPECT_EQ(r.receiver.key_held(0x10), newer_stamps);
    EXPECT_EQ(static_cast<bool>(r.focus.copy()), newer_stamps);
  }
}

TEST(Receiver, ReleasesOnSilenceOnlyWhatAControllerDeclaredRefreshingOnItsConnectionHolds) {
  // Steps: an event from the server (identified, or not; on its first connection or a newer one),
  // or milliseconds passing; then whether anything is still held.
  struct Step {
    std::optional<protocol::InputEvent> event;
    std::int64_t wait_ms = 0;
    bool held_after = true;
    bool identified = true;
    bool newer = false;
  };
  struct Case {
    const char* name;
    bool refreshes;  // what the server's identified packets declare
    std::vector<Step> steps;
  };
  const auto shift = key(0xA0, true);
  const auto a = key(0x41, true);
  const auto left = button(PointerButton::Left, true);
  const protocol::InputEvent keep_alive = protocol::ScrollEvent{0, 0};
  const Case cases[] = {
      // From the first key of a fresh start: nothing has to be seen before.
      {"a single key", true, {{a}, {{}, 749}, {{}, 1, false}}},
      {"a button alone", true, {{left}, {{}, 749}, {{}, 1, false}}},
      {"keep-alives hold it", true,
       {{a}, {{}, 500}, {keep_alive}, {{}, 500}, {keep_alive, 0, true, false}, {{}, 749}, {{}, 1, false}}},
      {"header-less keys of a declared connection", true,
       {{keep_alive, 0, false}, {a, 0, true, false}, {{}, 750, false}}},
      // A reconnection while a key is held: the newer connection's first identified packet
      // declares again, and a release lost after it is still made on silence.
      {"declared again on a newer connection", true,
       {{a}, {{}, 300}, {keep_alive, 0, true, true, true}, {a, 0, true, false, true}, {{}, 749}, {{}, 1, false}}},
      // A server of another make never refreshes: its held Ctrl and button stay through any
      // silence, even after it lost a key-up and pressed that key again after another one.
      {"another make's server", false, {{a}, {left}, {{}, 5000}}},
      {"another make's server after a lost key-up", false, {{shift}, {a}, {shift}, {move(5, 5)}, {left}, {{}, 5000}}},
      {"another make's server's Ctrl", false, {{key(0x11, true)}, {{}, 5000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      if (step.event) r.deliver(packet(*step.event, step.identified, c.refreshes), step.newer ? kReconnected : kServer);
      r.clock.advance_ms(step.wait_ms);
      const bool released = r.receiver.release_if_silent();
      if (!step.event) {
        EXPECT_EQ(released, !step.held_after);
      }
      EXPECT_EQ(!r.injector.held_keys().empty() || !r.injector.held_buttons().empty(), step.held_after);
    }
  }
}

// Refreshing is what a connection's accepted identity declared, for that connection alone: a
// declaration on a packet whose identity is refused (from another connection of the address), or
// one made on another connection from the controller's address, never makes what the controller's
// own connection holds go on silence.
TEST(Receiver, ADeclarationCountsOnlyOnAnAcceptedPacketForItsOwnConnection) {
  struct Case {
    const char* name;
    std::function<void(Receiver&)> declare;
  };
  const Case cases[] = {
      {"a refused identity",
       [](Receiver& r) {
         InputPacket forged = packet(move(2, 2), true, true);
         forged.pair_secret = "secret-b";
         EXPECT_FALSE(r.deliver(forged, kImpostor).accepted);
       }},
      {"declared on another connection",
       [](Receiver& r) {
         const transport::PeerSocketAddress other{"192.0.2.10", 50001, 21};
         ASSERT_TRUE(r.deliver(packet(move(2, 2), true, true), other).accepted);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    // The controller's connection, identified without the declaration (as another make's is).
    ASSERT_TRUE(r.deliver(packet(move(1, 1))).accepted);
    c.declare(r);
    ASSERT_TRUE(r.deliver(packet(key(0x11, true), false)).accepted);
    ASSERT_TRUE(r.deliver(packet(button(PointerButton::Left, true), false)).accepted);
    r.clock.advance_ms(5000);
    EXPECT_FALSE(r.receiver.release_if_silent());
    EXPECT_TRUE(r.receiver.key_held(0x11));
    EXPECT_EQ(r.receiver.injected_buttons(), 1u);
  }
}

TEST(Receiver, AKeepAliveInjectsNothingAnywhere) {
  Receiver r;
  r.deliver(packet(protocol::ScrollEvent{0, 0}, true, true));
  r.default_desktop = false;
  r.deliver(packet(protocol::ScrollEvent{0, 0}, true, true));
  EXPECT_TRUE(r.actions().empty());
  EXPECT_TRUE(r.helper_commands.empty());
}

TEST(Receiver, TypesAHeldKeyAgainOnlyWhenItIsNoModifierAndRepeatsHere) {
  struct Case {
    const char* name;
    std::uint16_t vk;
    std::set<std::uint16_t> non_repeating;
    bool default_desktop = true;
    std::vector<InjectedAction> expected;
  };
  const Case cases[] = {
      {"a letter", 0x41, {}, true, {{Kind::Key, 0x41, true}, {Kind::Key, 0x41, false}, {Kind::Key, 0x41, true}}},
      {"shift", 0xA0, {}, true, {{Kind::Key, 0xA0, true}}},
      {"control", 0x11, {}, true, {{Kind::Key, 0x11, true}}},
      {"the windows key", 0x5B, {}, true, {{Kind::Key, 0x5B, true}}},
      {"a key that does not repeat here", 0x14, {0x14}, true, {{Kind::Key, 0x14, true}}},
      // The helper's desktop gets no repeats (its press falls back to the local injector here).
      {"a letter while another desktop has the input", 0x41, {}, false, {{Kind::Key, 0x41, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.default_desktop = c.default_desktop;
    r.injector.set_non_repeating(c.non_repeating);
    r.deliver(packet(key(c.vk, true)));
    r.deliver(packet(key(c.vk, true)));
    EXPECT_EQ(r.actions(), c.expected);
    EXPECT_TRUE(r.receiver.key_held(c.vk));
  }
}

TEST(Receiver, APressArrivingWhileASilentControllerIsReleasedIsKept) {
  // The release decided on silence and a press of the same controller's next key race: the press
  // must come after the release, never be taken by it.
  Receiver r;
  r.deliver(packet(key(0x10, true), true, true));
  r.clock.advance_ms(750);
  std::thread press;
  std::atomic<bool> pressed{false};
  r.injector.on_release_all([&] {
    press = std::thread([&] {
      r.deliver(packet(key(0x41, true), false));
      pressed = true;
    });
    // The press may not get through while the release runs; give it the chance to.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!pressed && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  });
  EXPECT_TRUE(r.receiver.release_if_silent());
  press.join();
  EXPECT_EQ(r.injector.held_keys(), (std::set<std::uint16_t>{0x41}));
  EXPECT_TRUE(r.receiver.key_held(0x41));
  EXPECT_FALSE(r.receiver.key_held(0x10));
}

// A receiver with its own silence watch on the system clock, releasing 100 ms after the last
// datagram of a controller that declares it refreshes.
struct WatchedReceiver {
  FakeInjector injector;
  input::FocusPeerSlot focus;
  Guarded<layout::LayoutState> live{client_layout()};
  const layout::LayoutState physical = physical_layout();
  std::atomic<std::uint64_t> input_events{0};
  std::atomic<bool> refreshing{true};  // whether the controller declares on its packets that it refreshes
  InputReceiver receiver{InjectionTargets{[this] { return &injector; }, {}, {}},
                         platform::system_clock(), [] { return discovery::LocalFacts{"box", "192.0.2.20", 0}; },
                         ReceiverSettings{.silence_release = std::chrono::milliseconds(100)}};

  void deliver(const protocol::InputEvent& event) {
    receiver.handle_input_payload(live, physical, protocol::encode(packet(event, true, refreshing.load())).value(),
                                  kServer, input_events, focus);
  }
  // Whether nothing is held, within 5 s.
  bool released() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (injector.held_keys().empty() && injector.held_buttons().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(Receiver, ItsOwnWatchReleasesAQuietControllersInputEachTimeItGoesQuiet) {
  // The watch sleeps while nothing is held; what a Linux controller presses later must still
  // wake it, the second time as the first.
  WatchedReceiver r;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    r.deliver(key(0x41, true));  // one key from a fresh start
    EXPECT_TRUE(r.released());
    r.deliver(key(0x41, false));
    r.deliver(button(PointerButton::Left, true));
    EXPECT_TRUE(r.released());
    r.deliver(button(PointerButton::Left, false));
  }
}

TEST(Receiver, ItsOwnWatchWakesWhenAControllerHoldingAKeyIsFoundRefreshing) {
  // The watch sleeps through datagrams while nothing it could release is held; a key held by a
  // controller not known to refresh, which then turns out to, must still wake it.
  WatchedReceiver r;
  const protocol::InputEvent keep_alive = protocol::ScrollEvent{0, 0};
  r.deliver(keep_alive);  // the watch starts, with nothing held
  r.refreshing = false;
  r.deliver(key(0x41, true));
  // Past the release time, of a controller not known to refresh: it keeps its key.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.injector.held_keys(), (std::set<std::uint16_t>{0x41}));
  r.refreshing = true;
  r.deliver(keep_alive);
  EXPECT_TRUE(r.released());
}

}  // namespace
}  // namespace velto::runtime
