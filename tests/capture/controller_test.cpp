#include <gtest/gtest.h>

#include <ostream>

#include "capture_rig.hpp"
#include "input/input_vocabulary.hpp"
#include "platform/input_injection.hpp"
#include "support/log_capture.hpp"

namespace velto::test {
namespace {

using protocol::PointerButton;

// ---- Crossing --------------------------------------------------------------------------------

struct CrossingCase {
  const char* name;
  Screen local;   // the local screen (layout units; its scale gives the physical size)
  Screen remote;  // the remote device's screen
  input::PointD from, to;  // the hook points: the last local one, then the push
  protocol::InputEvent entry;
  input::PointD park;
};

TEST(Crossing, EntersAtTheOppositeEdgeAndParksOnTheLocalEdge) {
  const CrossingCase cases[] = {
      {"right", screen("local-1", 0, 0), screen("peer-a-display-1", 1920, 0), {1919, 500}, {1922, 500},
       move("display-1", 4, 500), {1919, 500}},
      {"left", screen("local-1", 0, 0), screen("peer-a-display-1", -1920, 0), {0, 500}, {-3, 500},
       move("display-1", 1915, 500), {0, 500}},
      {"up", screen("local-1", 0, 0), screen("peer-a-display-1", 0, -1080), {700, 0}, {700, -3},
       move("display-1", 700, 1075), {700, 0}},
      {"down", screen("local-1", 0, 0), screen("peer-a-display-1", 0, 1080), {700, 1079}, {700, 1082},
       move("display-1", 700, 4), {700, 1079}},
      // Scale 2: 1920x1080 physical pixels are 960x540 layout units; the overshoot scales by half.
      {"scaled", screen("local-1", 0, 0, 960, 540, 2.0), screen("peer-a-display-1", 960, 0, 960, 540),
       {1919, 500}, {1922, 500}, move("display-1", 3, 250), {1919, 500}},
      // A smaller remote screen lower down: the row is limited to it, the park row follows it.
      {"other size", screen("local-1", 0, 0), screen("peer-a-display-1", 1920, 200, 1280, 720), {1919, 1000},
       {1922, 1000}, move("display-1", 4, 719), {1919, 919}},
  };
  for (const CrossingCase& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutState layout = base_layout({remote_device("peer-a", {c.remote})});
    layout.devices[0].screens = {c.local};
    CaptureRig rig(layout);
    EXPECT_EQ(rig.at(c.from.x, c.from.y), Verdict::Pass);
    EXPECT_TRUE(rig.transport.sent().empty());
    EXPECT_EQ(rig.at(c.to.x, c.to.y), Verdict::Swallow);
    ASSERT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{c.entry});
    ASSERT_EQ(rig.capture.enters.size(), 1u);
    EXPECT_EQ(rig.capture.enters[0], (platform::PhysicalPoint{c.park.x, c.park.y}));
    EXPECT_EQ(rig.cursor.warps().back(), (platform::CursorPoint{input::round_to_i32(c.park.x),
                                                                input::round_to_i32(c.park.y)}));
    EXPECT_TRUE(rig.cursor.hidden());
    EXPECT_TRUE(rig.remote_active);
    ASSERT_TRUE(rig.focus.copy().has_value());
    EXPECT_EQ(rig.focus.copy()->deviceId, "peer-a");
    EXPECT_EQ(rig.focus.copy()->address, "192.0.2.10:47834");
  }
}

TEST(Crossing, BusyOrFailedFirstMoveStaysLocalAndRetriesOnTheNextPush) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.capture.results = {platform::ExclusiveResult::Busy};
  rig.at(1919, 500);
  EXPECT_EQ(rig.at(1922, 500), Verdict::Pass);
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_TRUE(rig.transport.sent().empty());
  EXPECT_FALSE(rig.cursor.hidden());

  rig.transport.set_failing(true);
  rig.at(1919, 500);
  EXPECT_EQ(rig.at(1922, 500), Verdict::Pass);
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_FALSE(rig.capture.exclusive());
  EXPECT_FALSE(rig.cursor.hidden());
  EXPECT_FALSE(rig.remote_active);

  // The failed send showed the client offline: no link until discovery hears it again.
  EXPECT_FALSE(rig.live->copy().devices[1].online);
  rig.transport.set_failing(false);
  rig.at(1919, 500);
  EXPECT_EQ(rig.at(1922, 500), Verdict::Pass);
  rig.live->update([](LayoutState& l) { l.devices[1].online = true; });
  rig.at(1919, 500);
  EXPECT_EQ(rig.at(1922, 500), Verdict::Swallow);
  EXPECT_TRUE(rig.controller.active_remote());
}

// ---- The remote cursor -----------------------------------------------------------------------

TEST(RemoteCursor, TheEchoOfTheWarpStaysAndTheFirstMoveAfterTheCrossingGoes) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.at(1919, 500);
  rig.at(1922, 500);
  rig.transport.clear();
  const auto warps = rig.cursor.warps().size();
  EXPECT_EQ(rig.by(0.05, 0.05), Verdict::Swallow);  // the echo of our own warp
  EXPECT_EQ(rig.cursor.warps().size(), warps);
  EXPECT_TRUE(rig.transport.sent().empty());
  // The first move after the crossing moves the remote cursor, and the local pointer goes back.
  EXPECT_EQ(rig.by(30, 0), Verdict::Swallow);
  EXPECT_EQ(rig.cursor.warps().size(), warps + 1);
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{move("display-1", 34, 500)});
  EXPECT_EQ(rig.by(10, 5), Verdict::Swallow);
  EXPECT_EQ(rig.transport.events(),
            (std::vector<protocol::InputEvent>{move("display-1", 34, 500), move("display-1", 44, 505)}));
  EXPECT_EQ(rig.cursor.warps().back(), (platform::CursorPoint{1919, 500}));
}

TEST(RemoteCursor, MovesAcrossTheDevicesScreensAndReturnsThroughTheEntryEdge) {
  CaptureRig rig(base_layout({remote_device(
      "peer-a", {screen("peer-a-display-1", 1920, 0), screen("peer-a-display-2", 3840, 0)})}));
  rig.cross_right();
  rig.by(1920, 0);  // from x 4 to 1924: past the first screen, onto the second at 4
  rig.by(0, 3000);  // down past every screen: held at the bottom row
  rig.by(-1920, -1000);  // back onto the entry screen
  rig.by(-10, 0);  // out through the entry edge
  EXPECT_EQ(rig.transport.events(),
            (std::vector<protocol::InputEvent>{move("display-2", 4, 500), move("display-2", 4, 1079),
                                               move("display-1", 4, 79), move("display-1", 1919, 79)}));
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_FALSE(rig.remote_active);
  EXPECT_FALSE(rig.capture.exclusive());
  EXPECT_FALSE(rig.cursor.hidden());
  EXPECT_EQ(rig.cursor.warps().back(), (platform::CursorPoint{1919, 79}));
  ASSERT_TRUE(rig.focus.copy().has_value());  // returning keeps the focus peer
}

struct ReturnCase {
  const char* platform;
  Screen remote;
  input::PointD push, back;  // the crossing push (from the edge pixel) and the move back
  protocol::InputEvent final_move;
};

TEST(RemoteCursor, FinalMoveOfAReturnByPlatformAndEdge) {
  const Screen right = screen("peer-a-display-1", 1920, 0), left = screen("peer-a-display-1", -1920, 0);
  const Screen up = screen("peer-a-display-1", 0, -1080), down = screen("peer-a-display-1", 0, 1080);
  const ReturnCase cases[] = {
      {"windows", right, {1922, 500}, {-10, 0}, move("display-1", 1919, 500)},
      {"windows", left, {-3, 500}, {10, 0}, move("display-1", 1919, 500)},
      {"windows", up, {700, -3}, {0, 10}, move("display-1", 1919, 1015)},
      {"windows", down, {700, 1082}, {0, -10}, move("display-1", 1919, 64)},
      {"macos", right, {1922, 500}, {-10, 0}, move("display-1", 64, 1079)},
      {"macos", left, {-3, 500}, {10, 0}, move("display-1", 1919, 500)},
      {"macos", up, {700, -3}, {0, 10}, move("display-1", 700, 1079)},
      {"macos", down, {700, 1082}, {0, -10}, move("display-1", 1919, 64)},
  };
  for (const ReturnCase& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + std::to_string(c.remote.x) + "," + std::to_string(c.remote.y));
    CaptureRig rig(base_layout({remote_device("peer-a", {c.remote}, c.platform)}));
    const input::PointD edge{std::clamp(c.push.x, 0.0, 1919.0), std::clamp(c.push.y, 0.0, 1079.0)};
    rig.at(edge.x, edge.y);
    ASSERT_EQ(rig.at(c.push.x, c.push.y), Verdict::Swallow);
    rig.transport.clear();
    EXPECT_EQ(rig.by(c.back.x, c.back.y), Verdict::Swallow);
    EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{c.final_move});
    EXPECT_FALSE(rig.controller.active_remote());
  }
}

TEST(RemoteCursor, MovesArePacedAndTheLastSkippedOneIsFlushed) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cross_right();
  const input::PointD a = *rig.controller.anchor();
  rig.clock.advance_ms(10);
  rig.at(a.x + 5, a.y);  // sent
  rig.clock.advance_ms(5);
  rig.at(a.x + 5, a.y);  // 5 ms later: skipped, the remote cursor still moves
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{move("display-1", 9, 500)});
  ASSERT_TRUE(rig.next_send_within().has_value());
  EXPECT_EQ(*rig.next_send_within(), std::chrono::milliseconds(3));
  rig.tick_after(2);  // 7 ms since the last send
  EXPECT_EQ(rig.transport.sent().size(), 1u);
  rig.tick_after(1);
  EXPECT_EQ(rig.transport.events(),
            (std::vector<protocol::InputEvent>{move("display-1", 9, 500), move("display-1", 14, 500)}));
  rig.tick_after(20);  // nothing more to flush
  EXPECT_EQ(rig.transport.sent().size(), 2u);
  EXPECT_FALSE(rig.next_send_within().has_value());
}

TEST(RemoteCursor, AFailedMoveEndsRemoteControlAndReleasesWhatIsHeld) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cross_right();
  rig.press(0x41, true);
  rig.click(MouseButton::Right, true);
  rig.transport.clear();
  rig.transport.set_failing(true);
  EXPECT_EQ(rig.by(10, 0), Verdict::Pass);
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_FALSE(rig.remote_active);
  EXPECT_FALSE(rig.focus.copy().has_value());
  EXPECT_FALSE(rig.capture.exclusive());
  EXPECT_FALSE(rig.cursor.hidden());
  EXPECT_TRUE(rig.controller.held().empty());
  // The move, then best-effort releases of the key and the button.
  EXPECT_EQ(rig.transport.events(),
            (std::vector<protocol::InputEvent>{move("display-1", 14, 500), key(0x41, false),
                                               button(PointerButton::Right, false)}));
  // The failed send showed the client offline (key events now have no target), and what discovery
  // heard of it is forgotten, so that it stays offline until discovery hears it anew.
  EXPECT_FALSE(rig.live->copy().devices[1].online);
  EXPECT_EQ(rig.went_away, std::vector<std::string>{"peer-a"});
}

// ---- Buttons, wheel and keys -----------------------------------------------------------------

TEST(RemoteInput, WheelNotchesTruncateTowardZeroAndAreStillSent) {
  struct Case {
    std::int32_t delta;
    bool horizontal;
    protocol::ScrollEvent sent;
  };
  const Case cases[] = {{60, false, {0, 0}}, {-240, false, {0, -2}}, {120, true, {1, 0}}, {-359, true, {-2, 0}}};
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cross_right();
  for (const Case& c : cases) {
    rig.transport.clear();
    EXPECT_EQ(rig.controller.on_event(platform::MouseWheel{c.delta, c.horizontal}), Verdict::Swallow);
    EXPECT_EQ(rig.transport.events(), (std::vector<protocol::InputEvent>{move("display-1", 4, 500), c.sent}));
  }
}

TEST(RemoteInput, ButtonsAndKeysAreSwallowedOnlyWhenSent) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  // Local: everything passes, nothing is sent.
  EXPECT_EQ(rig.click(MouseButton::Left, true), Verdict::Pass);
  EXPECT_EQ(rig.press(0x41, true), Verdict::Pass);
  EXPECT_EQ(rig.controller.on_event(platform::MouseWheel{120, false}), Verdict::Pass);
  EXPECT_TRUE(rig.transport.sent().empty());
  rig.press(0x41, false);
  rig.click(MouseButton::Left, false);

  rig.cross_right();
  EXPECT_EQ(rig.click(MouseButton::Middle, true), Verdict::Swallow);
  EXPECT_EQ(rig.press(0x42, true), Verdict::Swallow);
  EXPECT_EQ(rig.controller.held().buttons(), 4u);
  rig.transport.set_failing(true);
  EXPECT_EQ(rig.click(MouseButton::Right, true), Verdict::Pass);
  EXPECT_EQ(rig.press(0x43, true), Verdict::Pass);
  EXPECT_EQ(rig.press(0x42, false), Verdict::Pass);
  EXPECT_EQ(rig.controller.held().buttons(), 4u);
  EXPECT_EQ(rig.controller.held().keys(), (std::vector<input::HeldInput::Key>{{0x42, 0x42}}));
}

TEST(RemoteInput, PressedKeysKeepFirstPressOrderWithoutRepeats) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cross_right();
  rig.press(0x41, true);
  rig.press(0x42, true);
  rig.press(0x41, true);
  EXPECT_EQ(rig.controller.held().keys(), (std::vector<input::HeldInput::Key>{{0x41, 0x41}, {0x42, 0x42}}));
  rig.press(0x41, false);
  EXPECT_EQ(rig.controller.held().keys(), (std::vector<input::HeldInput::Key>{{0x42, 0x42}}));
}

TEST(RemoteInput, EveryReleaseGoesThreeTimesAndANewPressCancelsTheCopies) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cross_right();
  rig.press(0x41, true);
  rig.click(MouseButton::Left, true);
  rig.transport.clear();
  rig.press(0x41, false);
  rig.click(MouseButton::Left, false);
  EXPECT_EQ(*rig.next_send_within(), std::chrono::milliseconds(10));
  rig.tick_after(10);
  rig.tick_after(10);
  rig.tick_after(10);
  const auto up = key(0x41, false);
  const auto left_up = button(PointerButton::Left, false);
  const auto m = move("display-1", 4, 500);
  EXPECT_EQ(rig.transport.events(), (std::vector<protocol::InputEvent>{up, m, left_up, up, left_up, up, left_up}));

  rig.transport.clear();
  rig.press(0x41, true);
  rig.press(0x41, false);
  rig.tick_after(10);
  rig.press(0x41, true);  // the copy still due is dropped: it would release this press
  rig.tick_after(10);
  rig.tick_after(10);
  EXPECT_EQ(rig.transport.events(), (std::vector<protocol::InputEvent>{key(0x41, true), up, up, key(0x41, true)}));
}

// A release lost with its quick copies (a burst of loss) would leave the key held on the client:
// late copies follow at doubling gaps, and a new press cancels them too.
TEST(RemoteInput, LateCopiesOfAReleaseFollowAtDoublingGaps) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cross_right();
  rig.tick_after(10);
  rig.press(0x41, true);
  rig.transport.clear();
  rig.press(0x41, false);
  std::vector<std::chrono::microseconds> gaps;
  while (auto within = rig.next_send_within()) {
    gaps.push_back(*within);
    rig.tick_after(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*within).count()));
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(gaps, (std::vector<std::chrono::microseconds>{milliseconds(10), milliseconds(10), milliseconds(50),
                                                          milliseconds(100), milliseconds(200), milliseconds(400),
                                                          milliseconds(800), milliseconds(1600)}));
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>(9, key(0x41, false)));

  rig.press(0x41, true);
  rig.transport.clear();
  rig.press(0x41, false);
  rig.tick_after(10);
  rig.tick_after(10);
  rig.tick_after(50);
  rig.press(0x41, true);  // the late copies still due are dropped
  rig.tick_after(400);
  EXPECT_EQ(rig.transport.events(), (std::vector<protocol::InputEvent>{key(0x41, false), key(0x41, false),
                                                                       key(0x41, false), key(0x41, false),
                                                                       key(0x41, true)}));
}

TEST(RemoteInput, ReturnToLocalReleasesEveryHeldKeyAndButton) {
  for (bool clear_focus : {false, true}) {
    CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
    rig.cross_right();
    rig.press(0xA2, true);
    rig.press(0x41, true);
    for (MouseButton b : {MouseButton::Back, MouseButton::Left, MouseButton::Forward}) rig.click(b, true);
    rig.transport.clear();
    rig.controller.return_to_local(clear_focus);
    EXPECT_EQ(rig.transport.events(),
              (std::vector<protocol::InputEvent>{key(platform::kMenuMaskVk, true), key(platform::kMenuMaskVk, false),
                                                 key(0xA2, false), key(0x41, false), button(PointerButton::Left, false),
                                                 button(PointerButton::Back, false),
                                                 button(PointerButton::Forward, false)}));
    EXPECT_TRUE(rig.controller.held().empty());
    EXPECT_FALSE(rig.remote_active);
    EXPECT_FALSE(rig.capture.exclusive());
    EXPECT_FALSE(rig.cursor.hidden());
    EXPECT_EQ(rig.focus.copy().has_value(), !clear_focus);
  }
}

TEST(RemoteInput, HeldKeysRepeatAtTheKeyboardsDelayAndRate) {
  platform::KeyRepeatInfo repeat;
  repeat.delay = std::chrono::milliseconds(500);
  repeat.interval = std::chrono::milliseconds(30);
  repeat.repeating.set(0x41);  // A repeats, Shift (0xA0) does not
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}), repeat);
  rig.cross_right();
  rig.press(0xA0, true);
  rig.press(0x41, true);
  EXPECT_EQ(*rig.next_send_within(), std::chrono::milliseconds(250));  // the held Shift's refresh
  rig.tick_after(499);
  EXPECT_EQ(rig.transport.sent().size(), 3u);
  rig.tick_after(1);
  rig.tick_after(29);
  rig.tick_after(1);
  rig.press(0x41, false);
  rig.tick_after(10);
  rig.tick_after(10);
  rig.tick_after(30);  // no repeat after the release (its late copies come later)
  const auto a_down = key(0x41, true);
  const auto a_up = key(0x41, false);
  EXPECT_EQ(rig.transport.events(),
            (std::vector<protocol::InputEvent>{key(0xA0, true), a_down, key(0xA0, true), a_down, a_down, a_up, a_up,
                                               a_up}));
}

TEST(RemoteInput, APeerThatKeepsHeldInputIsRefreshedOnlyItsModifiersAndTheHeldButtonsPosition) {
  platform::KeyRepeatInfo repeat;
  repeat.delay = std::chrono::milliseconds(2000);
  repeat.repeating.set(0x41);  // A repeats; Shift (0xA0) and Print Screen (0x2C) do not
  // A receiver that injects every down must not see Print Screen again; A goes at the repeat rate.
  const std::vector<protocol::InputEvent> refreshed = {key(0xA0, true)};
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, "windows")}), repeat);
  rig.cross_right();
  rig.press(0xA0, true);
  rig.press(0x2C, true);
  rig.press(0x41, true);
  rig.transport.clear();
  rig.tick_after(249);
  EXPECT_TRUE(rig.transport.events().empty());
  EXPECT_EQ(*rig.next_send_within(), std::chrono::milliseconds(1));
  rig.tick_after(1);
  EXPECT_EQ(rig.transport.events(), refreshed);

  // A held button: the position goes too.
  rig.transport.clear();
  rig.click(MouseButton::Left, true);
  const protocol::InputEvent position = rig.transport.events().at(0);  // the move before the press
  rig.transport.clear();
  rig.tick_after(250);
  std::vector<protocol::InputEvent> expected = refreshed;
  expected.push_back(position);
  EXPECT_EQ(rig.transport.events(), expected);

  // Nothing held: nothing refreshed.
  for (std::uint16_t vk : {0xA0, 0x2C, 0x41}) rig.press(vk, false);
  rig.click(MouseButton::Left, false);
  rig.transport.clear();
  for (int i = 0; i < 10; ++i) rig.tick_after(250);
  for (const auto& event : rig.transport.events()) {
    EXPECT_FALSE(std::holds_alternative<protocol::MouseMoveEvent>(event));
    EXPECT_FALSE(std::holds_alternative<protocol::KeyEvent>(event) && std::get<protocol::KeyEvent>(event).down);
    EXPECT_FALSE(std::holds_alternative<protocol::ScrollEvent>(event));
  }
}

std::size_t keep_alives(const std::vector<protocol::InputEvent>& events) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), protocol::InputEvent{protocol::ScrollEvent{0, 0}}));
}

TEST(RemoteInput, ALinuxPeerGetsAKeepAliveAtEachPressAndEvery100MsWhileAnythingIsHeld) {
  for (const char* platform : {"linux", "windows", "macos"}) {
    SCOPED_TRACE(platform);
    const bool linux_peer = std::string(platform) == "linux";
    CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, platform)}));
    rig.cross_right();
    rig.transport.clear();
    rig.press(0x41, true);
    EXPECT_EQ(rig.transport.events(), linux_peer ? (std::vector<protocol::InputEvent>{key(0x41, true), protocol::ScrollEvent{0, 0}})
                                                 : (std::vector<protocol::InputEvent>{key(0x41, true)}));
    rig.transport.clear();
    rig.tick_after(99);
    EXPECT_EQ(keep_alives(rig.transport.events()), 0u);
    if (linux_peer) {
      EXPECT_EQ(*rig.next_send_within(), std::chrono::milliseconds(1));
    }
    rig.tick_after(1);
    for (int i = 0; i < 9; ++i) rig.tick_after(100);
    EXPECT_EQ(keep_alives(rig.transport.events()), linux_peer ? 10u : 0u);
    // The held key itself is not told again: the keep-alives stand for it.
    for (const auto& event : rig.transport.events()) EXPECT_FALSE(std::holds_alternative<protocol::KeyEvent>(event));

    // A button alone, pressed after the key's release, keeps them coming.
    rig.press(0x41, false);
    rig.transport.clear();
    for (int i = 0; i < 10; ++i) rig.tick_after(100);
    EXPECT_EQ(keep_alives(rig.transport.events()), 0u);
    rig.click(MouseButton::Right, true);
    EXPECT_EQ(keep_alives(rig.transport.events()), linux_peer ? 1u : 0u);
    for (int i = 0; i < 5; ++i) rig.tick_after(100);
    EXPECT_EQ(keep_alives(rig.transport.events()), linux_peer ? 6u : 0u);
    rig.click(MouseButton::Right, false);
    rig.transport.clear();
    for (int i = 0; i < 10; ++i) rig.tick_after(100);
    EXPECT_EQ(keep_alives(rig.transport.events()), 0u);
  }
}

// How many datagrams of one kind went as events of their own and how many as repeats.
struct SentCount {
  int own = 0, repeats = 0;
  bool operator==(const SentCount&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const SentCount& c) {
    return out << c.own << " of their own, " << c.repeats << " repeats";
  }
};

// A queue that a slow link fills gives up repeats before keys and buttons: the copies of a
// letter's release and the keep-alives go as repeats, the presses and each release itself never.
// Nor do the copies of a modifier's or a button's release, which, left down, change what follows.
TEST(RemoteInput, OnlyTheCopiesOfALettersReleaseAndTheKeepAlivesGoAsRepeats) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, "linux")}));
  rig.cross_right();
  rig.press(0x41, true);
  rig.tick_after(100);  // a keep-alive while the key is held
  rig.press(0x41, false);
  rig.press(0xA0, true);  // left Shift
  rig.press(0xA0, false);
  rig.click(MouseButton::Right, true);
  rig.click(MouseButton::Right, false);
  for (int i = 0; i < 40; ++i) rig.tick_after(100);  // every copy of the releases
  SentCount key_downs, key_ups, shift_downs, shift_ups, button_downs, button_ups, keep_alives_sent;
  for (const auto& sent : rig.transport.sent()) {
    const protocol::InputEvent& event = sent.packet.event;
    SentCount* count = nullptr;
    if (const auto* k = std::get_if<protocol::KeyEvent>(&event)) {
      const bool shift = input::is_modifier_key(k->key_code);
      count = k->down ? (shift ? &shift_downs : &key_downs) : (shift ? &shift_ups : &key_ups);
    }
    if (const auto* b = std::get_if<protocol::MouseButtonEvent>(&event)) count = b->down ? &button_downs : &button_ups;
    if (event == protocol::InputEvent{protocol::ScrollEvent{0, 0}} && !sent.traits.identifies) count = &keep_alives_sent;
    if (count == nullptr) {
      EXPECT_FALSE(sent.traits.repeats);
      continue;
    }
    ++(sent.traits.repeats ? count->repeats : count->own);
  }
  EXPECT_EQ(key_downs, (SentCount{1, 0}));
  EXPECT_EQ(key_ups, (SentCount{1, 8}));  // 2 copies 10 ms apart, then 6 late ones
  EXPECT_EQ(shift_downs, (SentCount{1, 0}));
  EXPECT_EQ(shift_ups, (SentCount{9, 0}));
  EXPECT_EQ(button_downs, (SentCount{1, 0}));
  EXPECT_EQ(button_ups, (SentCount{9, 0}));
  EXPECT_EQ(keep_alives_sent.own, 0);
  EXPECT_GE(keep_alives_sent.repeats, 3);  // at the key's press, 100 ms on, at the button's press
}

// Those told again go as leading the key after them, so that one the key leaves behind on a
// connection goes again with it.
TEST(RemoteInput, ALinuxPeerIsToldTheHeldModifiersAgainRightBeforeEachTypingKey) {
  struct Case {
    const char* platform;
    std::vector<protocol::InputEvent> keys;  // the key events sent, keep-alives left out
    std::vector<bool> leads;
  };
  const auto shift = key(0xA0, true), control = key(0xA2, true);
  const Case cases[] = {
      {"linux",
       {shift, shift, key(0x50, true), control, shift, control, key(0x58, true)},
       {false, true, false, false, true, true, false}},
      {"windows", {shift, key(0x50, true), control, key(0x58, true)}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, c.platform)}));
    rig.cross_right();
    rig.transport.clear();
    rig.press(0xA0, true);
    rig.press(0x50, true);
    rig.press(0xA2, true);  // a modifier: nothing before it
    rig.press(0x58, true);
    std::vector<protocol::InputEvent> keys;
    std::vector<bool> leads;
    for (const auto& sent : rig.transport.sent()) {
      if (!std::holds_alternative<protocol::KeyEvent>(sent.packet.event)) continue;
      keys.push_back(sent.packet.event);
      leads.push_back(sent.traits.leads);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(leads, c.leads);
  }
}

// The held modifiers go again before every repeat of a held letter too, not only before its press:
// a Linux peer that let go of Shift in a pause has it back before the next repeat.
TEST(RemoteInput, ALinuxPeerIsToldTheHeldModifiersAgainBeforeEachRepeatOfAHeldLetter) {
  platform::KeyRepeatInfo repeat;
  repeat.delay = std::chrono::milliseconds(500);
  repeat.interval = std::chrono::milliseconds(30);
  repeat.repeating.set(0x41);
  for (const std::string platform : {"linux", "windows"}) {
    SCOPED_TRACE(platform);
    CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, platform)}), repeat);
    rig.cross_right();
    rig.press(0xA0, true);
    rig.press(0x41, true);
    rig.transport.clear();
    rig.tick_after(500);
    for (int i = 0; i < 4; ++i) rig.tick_after(30);
    std::vector<protocol::InputEvent> keys;
    for (const auto& event : rig.transport.events()) {
      if (std::holds_alternative<protocol::KeyEvent>(event)) keys.push_back(event);
    }
    int repeats = 0, after_shift = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != key(0x41, true)) continue;
      ++repeats;
      if (i > 0 && keys[i - 1] == key(0xA0, true)) ++after_shift;
    }
    EXPECT_EQ(repeats, 5);
    // Elsewhere only the held Shift's own refresh may happen to come right before one.
    EXPECT_EQ(after_shift == repeats, platform == "linux") << after_shift << " of " << repeats;
  }
}

TEST(RemoteInput, AHeldModifierIsRefreshedWithTheCodeItsPressWentOutWith) {
  // A Mac peer with Control sent as Command: Ctrl's press goes out as Command, and so does every
  // refresh, even while the layout is busy and could not be read to map it again.
  LayoutState layout = base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, "macos")});
  layout.modifierRemap = true;
  layout.modifierMap.control = "meta";
  CaptureRig rig(layout);
  rig.cross_right();
  rig.press(0xA2, true);
  ASSERT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{key(91, true)});
  rig.transport.clear();
  {
    BusyLayout busy(rig.live);
    rig.tick_after(250);
  }
  rig.tick_after(250);
  EXPECT_EQ(rig.transport.events(), (std::vector<protocol::InputEvent>{key(91, true), key(91, true)}));
  rig.transport.clear();
  rig.press(0xA2, false);
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{key(91, false)});
}

TEST(RemoteInput, AltLeftWhileRemoteReturnsAndReachesNeitherMachine) {
  LayoutState layout = base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})});
  layout.screenSwitchHotkeys.left = "alt+left";
  CaptureRig rig(layout);
  LogCapture logs;
  rig.cross_right();
  // Alt and Shift: not the hotkey, forwarded.
  rig.press(0xA4, true);
  rig.press(0xA0, true);
  EXPECT_EQ(rig.press(0x25, true), Verdict::Swallow);
  EXPECT_TRUE(rig.controller.active_remote());
  rig.press(0x25, false);
  rig.press(0xA0, false);
  rig.transport.clear();
  // Only Alt: the hotkey.
  EXPECT_EQ(rig.press(0x25, true), Verdict::Swallow);
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_TRUE(logs.contains("screen switch hotkey returning to local from keyboard hook"));
  // Alt released, after a key that types nothing: no lone Alt tap opens a menu there.
  EXPECT_EQ(rig.transport.events(), (std::vector<protocol::InputEvent>{key(platform::kMenuMaskVk, true),
                                                                       key(platform::kMenuMaskVk, false),
                                                                       key(0xA4, false)}));
  EXPECT_TRUE(rig.focus.copy().has_value());

  // The releases of Alt and Left come after the return, marked as already told to the remote:
  // Alt is up for the hotkey test, so a plain Left after crossing again is forwarded.
  rig.controller.on_event(platform::KeyChange{0x25, false, true, false});
  rig.controller.on_event(platform::KeyChange{0xA4, false, true, false});
  rig.cross_right();
  EXPECT_EQ(rig.press(0x25, true), Verdict::Swallow);
  EXPECT_TRUE(rig.controller.active_remote());
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{key(0x25, true)});
}

// A probe that reports its changes is asked at the next tick, one that cannot every 100 ms.
TEST(RemoteInput, LeavingTheDefaultDesktopOrExclusiveModeEndsRemoteControl) {
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reported change" : "polled probe");
    CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
    if (!reports) {
      rig.desktop.set_reports_changes(false);
      rig.controller.start();
    }
    rig.cross_right();
    EXPECT_EQ(rig.next_send_within().has_value(), !reports) << "a reporting probe needs no timer";
    rig.press(0x41, true);
    rig.transport.clear();
    rig.desktop.set_name("screen-saver");
    rig.tick_after(50);
    EXPECT_EQ(rig.controller.active_remote().has_value(), !reports);
    rig.tick_after(50);
    EXPECT_FALSE(rig.controller.active_remote());
    EXPECT_FALSE(rig.focus.copy().has_value());
    EXPECT_FALSE(input::input_desktop_is_default());
    EXPECT_EQ(rig.transport.events().at(0), key(0x41, false));
    EXPECT_EQ(rig.press(0x42, true), Verdict::Pass);

    // Away from the default desktop the probe is asked on a timer whatever it reports.
    ASSERT_TRUE(rig.next_send_within().has_value());
    rig.desktop.set_name("Default");
    rig.tick_after(100);
    EXPECT_TRUE(input::input_desktop_is_default());
    rig.cross_right();
    rig.capture.drop_exclusive();
    rig.tick_after(1);
    EXPECT_FALSE(rig.controller.active_remote());
    EXPECT_FALSE(rig.remote_active);
  }
}

// Once control came back from a client the transport took for gone, that client is offline (and
// what discovery heard of it forgotten): the edge does not lead into it again until discovery
// reports it anew.
TEST(RemoteInput, AClientTheTransportTakesForGoneEndsRemoteControl) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}), std::nullopt,
                 input::CaptureTimings{});
  rig.transport.set_peer_gone(true);  // what the transport knew before the crossing
  rig.cross_right();
  rig.press(0x41, true);
  rig.tick_after(100);
  EXPECT_TRUE(rig.controller.active_remote());  // the crossing's first datagram renews that
  rig.transport.set_peer_gone(false);
  rig.tick_after(500);
  EXPECT_TRUE(rig.controller.active_remote());
  rig.transport.clear();
  rig.transport.set_peer_gone(true);
  // Looked for on a timer of its own, with nothing else due.
  ASSERT_TRUE(rig.controller.next_tick_within().has_value());
  const auto within = *rig.controller.next_tick_within();
  EXPECT_LE(within, std::chrono::milliseconds(250));
  rig.tick_after(std::chrono::duration_cast<std::chrono::milliseconds>(within).count());
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_FALSE(rig.remote_active);
  EXPECT_FALSE(rig.focus.copy().has_value());
  EXPECT_EQ(rig.transport.events().at(0), key(0x41, false));
  EXPECT_EQ(rig.press(0x42, true), Verdict::Pass);
  EXPECT_EQ(rig.went_away, std::vector<std::string>{"peer-a"});
  EXPECT_FALSE(rig.live->read([](const LayoutState& layout) { return layout.devices.back().online; }));
  for (int push = 0; push < 10; ++push) {
    rig.tick_after(100);
    EXPECT_EQ(rig.at(1919, 500), Verdict::Pass);
    EXPECT_EQ(rig.at(1922, 500), Verdict::Pass);
    EXPECT_FALSE(rig.controller.active_remote());
  }
  // Heard again: the edge leads into it.
  rig.live->update([](LayoutState& layout) { layout.devices.back().online = true; });
  rig.transport.set_peer_gone(false);
  rig.cross_right();
}

TEST(RemoteInput, KeyReleaseCarriesTheCodeItsPressWentOutWith) {
  LayoutState layout = base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}, "macos")});
  layout.modifierMap.control = "meta";
  CaptureRig rig(layout);
  rig.cross_right();
  rig.press(0xA3, true);  // right Control goes out as the Command key
  rig.live->update([](LayoutState& l) { l.modifierMap.control = "same"; });
  rig.press(0xA3, false);
  EXPECT_EQ(rig.transport.events(), (std::vector<protocol::InputEvent>{key(91, true), key(91, false)}));
}

// ---- The drag hold ---------------------------------------------------------------------------

TEST(DragHold, WaitsForTheCatcherThenCrossesAfterTheHold) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  LogCapture logs;
  rig.cursor.set_left_button_down(true);
  rig.at(1919, 500);
  EXPECT_EQ(rig.at(1922, 500), Verdict::Swallow);
  EXPECT_EQ(rig.catcher.arms(), (std::vector<platform::fake::FakeDropCatcher::Arm>{{"peer-a", 1919, 500}}));
  EXPECT_TRUE(rig.transport.sent().empty());
  EXPECT_FALSE(rig.controller.active_remote());
  rig.clock.advance_ms(501);
  rig.at(1919, 500);
  EXPECT_EQ(rig.at(1922, 500), Verdict::Swallow);
  EXPECT_TRUE(rig.controller.active_remote());
  EXPECT_TRUE(logs.contains("edge drag-drop: catcher missed; crossing normally"));
}

TEST(DragHold, ALeftButtonReleaseEndsTheHoldAndDisarmsTheCatcher) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cursor.set_left_button_down(true);
  rig.at(1919, 500);
  rig.at(1922, 500);
  EXPECT_TRUE(rig.catcher.armed());
  rig.catcher.set_drag_entered(true);
  EXPECT_EQ(rig.click(MouseButton::Left, false), Verdict::Pass);
  EXPECT_FALSE(rig.catcher.armed());
  EXPECT_FALSE(rig.catcher.drag_entered());
  rig.catcher.set_handoff("peer-a");
  rig.cursor.set_left_button_down(false);
  EXPECT_EQ(rig.at(1900, 500), Verdict::Pass);  // the held crossing is gone
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_TRUE(rig.transport.sent().empty());
}

TEST(DragHold, AHandOffCompletesTheHeldCrossing) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  LogCapture logs;
  rig.cursor.set_left_button_down(true);
  rig.at(1919, 500);
  rig.at(1922, 500);
  rig.catcher.set_handoff("peer-a");
  EXPECT_EQ(rig.at(1919, 500), Verdict::Swallow);
  EXPECT_TRUE(rig.controller.active_remote());
  EXPECT_TRUE(logs.contains("edge drag-drop: crossing to peer-a after edge read"));
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{move("display-1", 4, 500)});
}

TEST(DragHold, ReturningWithTheLeftButtonHeldPullsTheDragAndKeepsTheButtonDown) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  rig.cross_right();
  for (MouseButton b : {MouseButton::Left, MouseButton::Right, MouseButton::Back}) rig.click(b, true);
  rig.transport.clear();
  rig.by(-10, 0);
  EXPECT_EQ(rig.transport.events(),
            (std::vector<protocol::InputEvent>{move("display-1", 1919, 500), button(PointerButton::Right, false),
                                               button(PointerButton::Back, false)}));
  ASSERT_EQ(rig.catcher.pulls().size(), 1u);
  EXPECT_EQ(rig.catcher.pulls()[0].target_device_id, "peer-a");
  EXPECT_EQ(rig.catcher.pulls()[0].address, "192.0.2.10:47834");
}

}  // namespace
}  // namespace velto::test
