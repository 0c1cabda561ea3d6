/*
 * Checks what a screen-switch request does: move the cursor between local screens, enter a linked
 * peer's screen, return from it, or be ignored or retried. A test lays out screens, raises a
 * request through switch_to and lets the rig's tick carry it out. The outcome is then read from
 * the log, the cursor, the capture's entry attempts and the events sent.
 */
#include <gtest/gtest.h>

#include "capture_rig.hpp"
#include "support/log_capture.hpp"

namespace velto::test {
namespace {

// The request is only stored here; the tick 20 ms later picks it up, so callers can check the
// result as soon as this returns.
void switch_to(CaptureRig& rig, Edge edge) {
  rig.pending_switch = static_cast<std::uint8_t>(edge);
  rig.tick_after(20);
}

TEST(ScreenSwitch, MovesToTheLocalNeighbourAndRemembersWhereTheCursorWas) {
  LayoutState layout = base_layout({});
  layout.devices[0].screens = {screen("local-1", 0, 0), screen("local-2", 1920, 0)};
  CaptureRig rig(layout);
  LogCapture logs;
  rig.cursor.set_position(platform::CursorPoint{100, 100});
  switch_to(rig, Edge::Right);
  // local-2 has no remembered position yet, so the cursor goes to its centre: 1920 + 1920 / 2 =
  // 2880 across and 1080 / 2 = 540 down.
  EXPECT_EQ(rig.cursor.position(), (platform::CursorPoint{2880, 540}));
  EXPECT_TRUE(logs.contains("screen switch moving local cursor to (2880, 540)"));
  rig.cursor.set_position(platform::CursorPoint{3000, 700});
  switch_to(rig, Edge::Left);
  EXPECT_EQ(rig.cursor.position(), (platform::CursorPoint{100, 100}));
  switch_to(rig, Edge::Right);
  EXPECT_EQ(rig.cursor.position(), (platform::CursorPoint{3000, 700}));
  EXPECT_TRUE(rig.transport.sent().empty());
  EXPECT_EQ(rig.pending_switch, input::kNoPendingSwitch);
}

TEST(ScreenSwitch, EntersALinkedRemoteScreenAtItsCentre) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  LogCapture logs;
  switch_to(rig, Edge::Right);
  EXPECT_TRUE(logs.contains("screen switch entering device=peer-a"));
  // The move is in the peer's own terms: the screen id without the device prefix, and the point
  // within that screen, 960 and not the layout's 2880.
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{move("display-1", 960, 540)});
  EXPECT_EQ(rig.capture.enters, (std::vector<platform::PhysicalPoint>{{1919, 540}}));
  EXPECT_TRUE(rig.remote_active);
  ASSERT_TRUE(rig.focus.copy().has_value());
  EXPECT_EQ(rig.focus.copy()->deviceId, "peer-a");
  rig.transport.clear();
  rig.by(10, 0);
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{move("display-1", 970, 540)});
}

TEST(ScreenSwitch, TheHotkeysOwnPressReadAfterTheEntryIsNotASecondHotkey) {
  LayoutState layout = base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})});
  layout.screenSwitchHotkeys.right = "alt+right";
  // Whether the hotkey's Right press comes in before the switch or only after it.
  for (bool press_read_late : {false, true}) {
    SCOPED_TRACE(press_read_late ? "read late" : "read first");
    CaptureRig rig(layout);
    rig.press(0xA4, true);
    if (!press_read_late) rig.press(0x27, true);
    switch_to(rig, Edge::Right);
    ASSERT_TRUE(rig.controller.active_remote());
    rig.transport.clear();
    if (press_read_late) {
      // The switch already ran for this press, so a late read must neither act nor reach the peer.
      // Taken as a new hotkey it would return control to local.
      EXPECT_EQ(rig.press(0x27, true), Verdict::Swallow);
    }
    EXPECT_TRUE(rig.controller.active_remote());
    rig.press(0x27, false);
    rig.press(0xA4, false);
    EXPECT_TRUE(rig.controller.active_remote());
    // Pressed again, it is the hotkey.
    rig.clock.advance_ms(600);
    rig.press(0xA4, true);
    rig.press(0x27, true);
    EXPECT_FALSE(rig.controller.active_remote());
    for (const auto& event : rig.transport.events()) {
      EXPECT_NE(event, key(0x27, true));
    }
  }
}

TEST(ScreenSwitch, WithoutANeighbourOrAUsableLinkTheDirectionIsIgnored) {
  // Up and Down do have neighbours, one without ready input and one offline, while Left has none.
  // The three cases end in the same log line.
  Device unready = remote_device("peer-b", {screen("peer-b-display-1", 0, -1080)});
  unready.inputReady = false;
  Device offline = remote_device("peer-c", {screen("peer-c-display-1", 0, 1080)});
  offline.online = false;
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)}), unready, offline}));
  LogCapture logs;
  for (Edge edge : {Edge::Up, Edge::Down, Edge::Left}) switch_to(rig, edge);
  EXPECT_TRUE(logs.contains("screen switch Up ignored: no matching online target"));
  EXPECT_TRUE(logs.contains("screen switch Down ignored: no matching online target"));
  EXPECT_TRUE(logs.contains("screen switch Left ignored: no matching online target"));
  EXPECT_TRUE(rig.transport.sent().empty());
  EXPECT_TRUE(rig.cursor.warps().empty());
  EXPECT_FALSE(rig.remote_active);
}

TEST(ScreenSwitch, AnyDirectionWhileRemoteReturnsAndKeepsTheFocusPeer) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  LogCapture logs;
  rig.cross_right();
  // No screen lies below, yet the request takes effect: while remote, the direction does not
  // matter and control just comes back.
  switch_to(rig, Edge::Down);
  EXPECT_TRUE(logs.contains("screen switch returning to local"));
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_FALSE(rig.capture.exclusive());
  EXPECT_TRUE(rig.focus.copy().has_value());
}

TEST(ScreenSwitch, ABusyEntryIsRetriedForUpToOneSecond) {
  CaptureRig rig(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  // Two refusals are queued and the attempt after them succeeds. Attempts fall on the ticks at 20,
  // 40 and 60 ms, hence three enters below.
  rig.capture.results = {platform::ExclusiveResult::Busy, platform::ExclusiveResult::Busy};
  switch_to(rig, Edge::Right);
  EXPECT_FALSE(rig.controller.active_remote());
  EXPECT_TRUE(rig.transport.sent().empty());
  rig.tick_after(20);
  rig.tick_after(20);
  EXPECT_TRUE(rig.controller.active_remote());
  EXPECT_EQ(rig.capture.enters.size(), 3u);
  EXPECT_EQ(rig.transport.events(), std::vector<protocol::InputEvent>{move("display-1", 960, 540)});

  CaptureRig busy(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})}));
  LogCapture logs;
  busy.capture.results.assign(100, platform::ExclusiveResult::Busy);
  switch_to(busy, Edge::Right);
  // 60 ticks make 1200 ms, past the limit. At 20 ms apart, 1000 ms holds 50 retries, so the last
  // ticks add no attempt. The 100 queued refusals outlast all 51 attempts.
  for (int i = 0; i < 60; ++i) busy.tick_after(20);
  EXPECT_FALSE(busy.controller.active_remote());
  EXPECT_EQ(busy.capture.enters.size(), 51u);  // the first try and 50 more within the second
  EXPECT_TRUE(logs.contains("screen switch Right dropped: the keyboard stayed busy"));
}

}  // namespace
}  // namespace velto::test
