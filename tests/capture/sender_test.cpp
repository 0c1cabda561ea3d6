#include <gtest/gtest.h>

#include "capture_rig.hpp"
#include "input/input_vocabulary.hpp"

namespace velto::test {
namespace {

using protocol::PointerButton;

input::EdgeLink link_to(const Device& device) {
  LayoutState layout = base_layout({device});
  auto links = input::build_edge_links(layout, layout.devices, "peer-local");
  EXPECT_FALSE(links.empty());
  return links.front();
}

struct SenderRig {
  explicit SenderRig(LayoutState layout)
      : live(std::make_shared<Guarded<LayoutState>>(std::move(layout))),
        sender(transport, live, events, clock, stamps, [](const LayoutState&) { return "peer-local-now"; }) {}
  platform::fake::FakeClock clock;
  RecordingTransport transport;
  input::HeaderStamps stamps;
  std::atomic<std::uint64_t> events{0};
  layout::SharedLayout live;
  input::InputSender sender;
};

TEST(InputVocabulary, ButtonsAndWheelMapToTheWire) {
  struct Case {
    MouseButton button;
    PointerButton wire;
    std::uint64_t bit;
  };
  const Case cases[] = {{MouseButton::Left, PointerButton::Left, 1}, {MouseButton::Right, PointerButton::Right, 2},
                        {MouseButton::Middle, PointerButton::Middle, 4}, {MouseButton::Back, PointerButton::Back, 8},
                        {MouseButton::Forward, PointerButton::Forward, 16}};
  for (const Case& c : cases) {
    EXPECT_EQ(input::wire_button(c.button), c.wire);
    EXPECT_EQ(input::local_button(c.wire), c.button);
    EXPECT_EQ(input::button_bit(c.button), c.bit);
  }
  EXPECT_EQ(input::wheel_notches(60), 0);
  EXPECT_EQ(input::wheel_notches(-240), -2);
  EXPECT_EQ(input::wheel_notches(-119), 0);
  EXPECT_EQ(input::wheel_notches(359), 2);
}

TEST(InputSender, IdentifyingFieldsGoWithTheFirstPacketAndAgainAfterTwoWholeSeconds) {
  const Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)});
  SenderRig rig(base_layout({peer}));
  const input::EdgeLink link = link_to(peer);
  auto identified = [&](std::int64_t after_ms) {
    rig.clock.advance_ms(after_ms);
    EXPECT_TRUE(rig.sender.send(link, move("display-1", 1, 1)));
    const protocol::InputPacket p = rig.transport.sent().back().packet;
    EXPECT_EQ(p.origin_port, 50000);
    EXPECT_EQ(p.target_device_id, "peer-a");
    return !p.origin_device_id.empty() && p.origin_transport_public_key == "SERVER-KEY" &&
           p.cluster_id == "cluster-1" && p.pair_secret == "secret-1";
  };
  EXPECT_TRUE(identified(0));
  EXPECT_FALSE(identified(1500));
  EXPECT_FALSE(identified(499));  // 1.999 s: still one whole second
  EXPECT_TRUE(identified(1));
  EXPECT_FALSE(identified(100));
  EXPECT_EQ(rig.transport.sent().front().packet.origin_device_id, "peer-local");  // the link's id
  EXPECT_EQ(rig.events, 5u);
}

TEST(InputSender, StampsEveryPacketUntilAConnectionIsOpenThenTheFirstOnEachNewOne) {
  const Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)});
  SenderRig rig(base_layout({peer}));
  const input::EdgeLink link = link_to(peer);
  // Per step: the connection the transport reports, and whether the packet is stamped.
  const std::vector<std::pair<std::uint64_t, bool>> steps = {
      {0, true}, {0, true}, {5, true}, {5, false}, {5, false}, {6, true}, {6, false}, {0, true}, {6, true}};
  for (const auto& [connection, stamped] : steps) {
    rig.transport.set_connection(connection);
    rig.clock.advance_ms(100);
    EXPECT_TRUE(rig.sender.send(link, move("display-1", 1, 1)));
    const auto sent = rig.transport.sent().back();
    EXPECT_EQ(!sent.packet.pair_secret.empty(), stamped) << "connection " << connection;
    EXPECT_EQ(sent.traits.identifies, stamped) << "connection " << connection;
  }
  // Moves may give way while a connection opens; keys and buttons may not.
  EXPECT_TRUE(rig.transport.sent().back().traits.replaceable);
  ASSERT_TRUE(rig.sender.send_key(link, 0x41, true));
  EXPECT_FALSE(rig.transport.sent().back().traits.replaceable);
  EXPECT_TRUE(rig.sender.send(link, button(PointerButton::Left, true)));
  EXPECT_FALSE(rig.transport.sent().back().traits.replaceable);
}

// This side keeps what it holds alive only for a peer on Linux, and says so there on every packet
// that carries the identity (the lead of a new connection too), never on one without it; a peer of
// another platform is never told.
TEST(InputSender, OnlyAPeerOnLinuxIsToldOnTheIdentifiedPacketsThatWhatIsHeldIsKeptAlive) {
  for (const std::string platform : {"linux", "windows", "macos"}) {
    SCOPED_TRACE(platform);
    const Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, platform);
    SenderRig rig(base_layout({peer}));
    const input::EdgeLink link = link_to(peer);
    rig.transport.set_connection(5);
    ASSERT_TRUE(rig.sender.send_key(link, 0x10, true));
    ASSERT_TRUE(rig.sender.send_key(link, 0x41, true));
    rig.transport.set_connection(6);
    ASSERT_TRUE(rig.sender.send_key(link, 0x41, true));
    int identified = 0;
    for (const auto& sent : rig.transport.sent()) {
      const bool stamped = !sent.packet.pair_secret.empty();
      identified += stamped ? 1 : 0;
      EXPECT_EQ(sent.packet.refreshes_held_input, stamped && platform == "linux");
    }
    EXPECT_EQ(identified, 4);  // two leads, each followed by its key; the Shift's own packet not
  }
}

// The identity the transport puts ahead of the datagrams waiting for a new connection never takes
// a key, button or notch out of its order: a wheel turn of no notches carries it first.
TEST(InputSender, TheIdentityForANewConnectionLeadsOnANotchlessWheelTurnAheadOfAKeyOrButton) {
  const Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)});
  SenderRig rig(base_layout({peer}));
  const input::EdgeLink link = link_to(peer);
  struct Step {
    std::uint64_t connection;
    char event;  // 'm' a move, 'k' a key, 'b' a button
    std::vector<std::string> sent;  // per datagram: "lead", or the event; '*' marks the one that identifies
  };
  const std::vector<Step> steps = {
      {5, 'k', {"lead*", "k"}},  // a first key: the lead identifies, the key keeps its place
      {5, 'k', {"k"}},           // the same connection: nothing more
      {0, 'b', {"lead*", "b"}},  // no connection open: the first one after leads
      {0, 'k', {"k*"}},          // still none: stamped, behind the lead already waiting
      {6, 'm', {"m*"}},          // a move may go ahead of what waits
      {7, 'k', {"lead*", "k"}},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    rig.transport.set_connection(step.connection);
    rig.clock.advance_ms(100);
    const bool queued = step.event == 'm'   ? rig.sender.send(link, move("display-1", 1, 1))
                        : step.event == 'b' ? rig.sender.send(link, button(PointerButton::Left, true))
                                            : rig.sender.send_key(link, 0x41, true).has_value();
    EXPECT_TRUE(queued);
    const auto sent = rig.transport.sent();
    std::vector<std::string> got;
    for (std::size_t i = seen; i < sent.size(); ++i) {
      const auto& p = sent[i].packet;
      std::string name = std::holds_alternative<protocol::ScrollEvent>(p.event) &&
                                 std::get<protocol::ScrollEvent>(p.event) == protocol::ScrollEvent{0, 0}
                             ? "lead"
                         : std::holds_alternative<protocol::KeyEvent>(p.event)       ? "k"
                         : std::holds_alternative<protocol::MouseButtonEvent>(p.event) ? "b"
                                                                                      : "m";
      if (sent[i].traits.identifies) name += "*";
      EXPECT_EQ(sent[i].traits.replaceable, name.front() == 'm') << name;
      if (name.front() == 'l') {
        EXPECT_EQ(p.pair_secret, "secret-1");
      }
      got.push_back(name);
    }
    seen = sent.size();
    EXPECT_EQ(got, step.sent) << "connection " << step.connection << " event " << step.event;
  }
  EXPECT_EQ(rig.events, steps.size()) << "a lead is not an input event";
}

// Stamps sent while the link was down are lost with it: until the peer is heard again every
// packet carries the identity, without going ahead of what waits.
TEST(InputSender, EveryPacketCarriesTheIdentityWhileThePeerIsQuiet) {
  const Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)});
  SenderRig rig(base_layout({peer}));
  const input::EdgeLink link = link_to(peer);
  rig.transport.set_connection(5);
  ASSERT_TRUE(rig.sender.send(link, move("display-1", 1, 1)));  // stamped: the first
  for (const bool quiet : {true, true, false}) {
    rig.transport.set_peer_gone(quiet);
    rig.clock.advance_ms(100);
    ASSERT_TRUE(rig.sender.send_key(link, 0x41, true));
    const auto sent = rig.transport.sent().back();
    EXPECT_EQ(sent.packet.pair_secret == "secret-1", quiet);
    EXPECT_FALSE(sent.traits.identifies);
    EXPECT_TRUE(std::holds_alternative<protocol::KeyEvent>(sent.packet.event)) << "no lead on the same connection";
  }
}

TEST(InputSender, StampsTwentySecondsOldArePrunedWhenAnyTargetIsStamped) {
  platform::fake::FakeClock clock;
  input::HeaderStamps stamps;
  EXPECT_TRUE(stamps.due("192.0.2.1:1", clock.monotonic(), 1));
  clock.advance_ms(19'999);
  EXPECT_TRUE(stamps.due("192.0.2.2:1", clock.monotonic(), 1));
  EXPECT_EQ(stamps.size(), 2u);
  clock.advance_ms(1);
  EXPECT_FALSE(stamps.due("192.0.2.2:1", clock.monotonic(), 1));  // no stamping, no pruning
  EXPECT_EQ(stamps.size(), 2u);
  clock.advance_ms(2'000);
  EXPECT_TRUE(stamps.due("192.0.2.3:1", clock.monotonic(), 1));
  EXPECT_EQ(stamps.size(), 2u);  // the first address went
}

TEST(InputSender, ModifiersAreRemappedOnlyForMacosWithRemapOn) {
  LayoutState layout = base_layout({});
  layout.modifierMap = {.control = "meta", .alt = "same", .meta = "control"};
  struct Case {
    std::uint16_t code;
    const char* platform;
    bool remap;
    std::uint16_t sent;
  };
  const Case cases[] = {
      {163, "macos", true, 91}, {162, "macos", true, 91}, {17, "macos", true, 91}, {91, "macos", true, 17},
      {92, "macos", true, 17},  {164, "macos", true, 164}, {0x41, "macos", true, 0x41}, {163, "macos", false, 163},
      {163, "windows", true, 163}, {163, "MacOS", true, 163},
  };
  for (const Case& c : cases) {
    layout.modifierRemap = c.remap;
    EXPECT_EQ(input::remap_modifier_key(c.code, c.platform, layout), c.sent) << c.code << " " << c.platform;
  }
  layout.modifierMap.alt = "alt";
  EXPECT_EQ(input::remap_modifier_key(165, "macos", layout), 18);
}

TEST(InputSender, KeysComeFromTheLiveLayoutFollowTheLinkWhileTheDeviceLooksAwayAndSkipOneThatLeft) {
  Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)});
  SenderRig rig(base_layout({peer}));
  const input::EdgeLink link = link_to(peer);
  rig.live->update([](LayoutState& l) {
    l.devices[1].host = "192.0.2.20";
    l.clusterId = "cluster-2";
  });
  ASSERT_EQ(rig.sender.send_key(link, 0x41, true), std::optional<std::uint16_t>(0x41));
  EXPECT_EQ(rig.transport.sent().back().peer.address, "192.0.2.20:47834");
  EXPECT_EQ(rig.transport.sent().back().packet.cluster_id, "cluster-2");
  EXPECT_EQ(rig.transport.sent().back().packet.origin_device_id, "peer-local-now");

  // Shown offline, or not input-ready as a client that starts again first announces itself: the
  // key goes where the link's moves go.
  for (const bool offline : {true, false}) {
    rig.live->update([&](LayoutState& l) {
      l.devices[1].online = !offline;
      l.devices[1].inputReady = offline;
    });
    EXPECT_EQ(rig.sender.send_key(link, 0x42, true), std::optional<std::uint16_t>(0x42)) << offline;
    EXPECT_EQ(rig.transport.sent().back().peer.address, "192.0.2.10:47834") << offline;
    EXPECT_TRUE(rig.sender.send(link, move("display-1", 5, 5)));  // moves use the link
    EXPECT_EQ(rig.transport.sent().back().peer.address, "192.0.2.10:47834");
  }

  // A device that left the layout gets no new key; a release still reaches the link's address.
  rig.live->update([](LayoutState& l) { l.devices.pop_back(); });
  const std::size_t before = rig.transport.sent().size();
  EXPECT_FALSE(rig.sender.send_key(link, 0x43, true));
  EXPECT_EQ(rig.transport.sent().size(), before);
  EXPECT_EQ(rig.sender.send_key(link, 0x41, false, 0x41), std::optional<std::uint16_t>(0x41));
  EXPECT_EQ(rig.transport.sent().back().peer.address, "192.0.2.10:47834");
}

TEST(InputSender, AKeyWhileTheLayoutIsBusyGoesWithTheLinksValuesUnmapped) {
  Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, "macos");
  SenderRig rig(base_layout({peer}));
  const input::EdgeLink link = link_to(peer);
  std::optional<std::uint16_t> sent;
  {
    BusyLayout busy(rig.live);
    sent = rig.sender.send_key(link, 163, true);
  }
  EXPECT_EQ(sent, std::optional<std::uint16_t>(163));
  EXPECT_EQ(rig.transport.sent().back().packet.origin_device_id, "peer-local");
  EXPECT_EQ(rig.transport.sent().back().packet.cluster_id, "cluster-1");
}

TEST(InputSender, AFailedSendMarksOnlyTheFirstDeviceWithTheIdOffline) {
  Device peer = remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)});
  SenderRig rig(base_layout({peer, peer}));
  const input::EdgeLink link = link_to(peer);
  rig.transport.set_failing(true);
  EXPECT_FALSE(rig.sender.send(link, move("display-1", 1, 1)));
  EXPECT_FALSE(rig.live->copy().devices[1].online);
  EXPECT_TRUE(rig.live->copy().devices[2].online);
  EXPECT_EQ(rig.events, 0u);
}

TEST(FocusPeer, FollowsOnlyAnOnlineInputReadyDevice) {
  Device a = remote_device("peer-a", {});
  a.quicPort = 0;
  a.transportPort = 47900;
  Device b = remote_device("peer-b", {});
  b.inputReady = false;
  Guarded<LayoutState> live(base_layout({a, b}));
  input::FocusPeerSlot slot;
  input::focus_remote_device(slot, "peer-a", live);
  const input::FocusPeer expected{"peer-a", "192.0.2.10:47901", "KEY-peer-a", "cluster-1", "secret-1", 1};  // the port after the discovery port
  EXPECT_EQ(input::focus_peer_snapshot(slot), expected);
  input::focus_remote_device(slot, "peer-b", live);
  input::focus_remote_device(slot, "peer-x", live);
  EXPECT_EQ(input::focus_peer_snapshot(slot), expected);
  input::clear_focus_peer(slot);
  EXPECT_FALSE(input::focus_peer_snapshot(slot));
}

}  // namespace
}  // namespace velto::test
