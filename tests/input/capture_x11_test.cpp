// Capture on a private Xvfb: XTest plays the user's devices from another connection and the sink
// must see each event with the right values, past the screen edge too; exclusive mode must keep
// every event from other programs and hide the cursor until it ends.
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11/x11_capture.hpp"

#include "capture_x11_support.hpp"

#include <X11/keysym.h>

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using test::CaptureThread;
using test::eventually;
using test::RecordingSink;

// The Xvfb is shared by the whole suite, while the sink, capture, devices and capture thread are
// new for each test. Whatever a test changes on the server itself, such as a key mapping or a
// grab, it must therefore undo.
class X11CaptureTest : public test::FramebufferXvfbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->running());
    capture_ = x11::make_x11_input_capture(server_->display(), CaptureSettings{5ms});
    devices_ = std::make_unique<test::FakeDevices>(server_->display());
    runner_ = std::make_unique<CaptureThread>(*capture_, sink_);
    // The status is empty when no report came within five seconds, which tells a silent start from
    // one that reported an error.
    ASSERT_TRUE(runner_->status().has_value());
    ASSERT_TRUE(runner_->status()->ok()) << runner_->status()->error();
  }
  // Sets the stop flag and joins the thread while the sink and the capture it uses still exist.
  // After a SetUp that failed early the pointer is null and this does nothing.
  void TearDown() override { runner_.reset(); }

  // The first move the sink got after `from` events.
  std::optional<MouseMove> next_move(std::size_t from) {
    std::optional<MouseMove> found;
    // Each poll scans a fresh copy of the record, so the move is copied out before that copy goes
    // away. Without a move within the default two seconds the result stays empty.
    eventually([&] {
      auto events = sink_.events();
      for (std::size_t i = from; i < events.size(); ++i) {
        if (auto* move = std::get_if<MouseMove>(&events[i])) {
          found = *move;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Runs `task` on the capture thread and waits for it.
  template <class Fn>
  auto on_capture_thread(Fn task) {
    // The task runs at the sink's next tick, so calling this from the capture thread would wait
    // for itself. After two seconds a failure is noted, but get() still blocks until the task has
    // run, which keeps the locals captured by reference alive.
    std::promise<decltype(task())> result;
    auto future = result.get_future();
    sink_.post([&] { result.set_value(task()); });
    EXPECT_EQ(future.wait_for(2s), std::future_status::ready);
    return future.get();
  }
  void on_capture_thread_void(std::function<void()> task) {
    // The helper passes the task's result to set_value, which needs a value, so a void task
    // returns a dummy 0.
    on_capture_thread([&] {
      task();
      return 0;
    });
  }

  // Every event the sink got since `from`, once `count` of them have come.
  std::vector<CapturedEvent> wait_events(std::size_t count) {
    // A timeout fails the test but does not stop it: the returned list may be shorter than
    // `count`, so check its size before indexing.
    EXPECT_TRUE(eventually([&] { return sink_.count() >= count; })) << "only " << sink_.count() << " events";
    return sink_.events();
  }

  // Members are destroyed in reverse order, so `runner_` must stay last: its thread uses both
  // `sink_` and `capture_`.
  RecordingSink sink_;
  std::unique_ptr<InputCapture> capture_;
  std::unique_ptr<test::FakeDevices> devices_;
  std::unique_ptr<CaptureThread> runner_;
};

TEST_F(X11CaptureTest, MovesArriveAtThePointerPosition) {
  devices_->place_pointer(100, 100);
  for (int step = 1; step <= 5; ++step) {
    // Taken before the move, so that next_move cannot return one from an earlier step.
    const std::size_t before = sink_.count();
    devices_->move_by(10, 5);
    auto move = next_move(before);
    ASSERT_TRUE(move.has_value()) << "step " << step;
    EXPECT_EQ(move->point, (PhysicalPoint{100.0 + 10 * step, 100.0 + 5 * step})) << "step " << step;
  }
}

TEST_F(X11CaptureTest, PushesAgainstAnEdgeReachPastIt) {
  const int w = server_->width(), h = server_->height();
  struct Case {
    int start_x, start_y, dx, dy;
    PhysicalPoint expected;
  };
  // The server stops the pointer at the edge, so the part beyond has to come from the movement
  // itself. On a screen 3840 wide, a push of 10 from x = 3839 must read 3849, while 5 from 3820
  // stays inside and reads 3825.
  const Case cases[] = {
      {w - 1, 500, 10, 0, {w - 1 + 10.0, 500}},  // resting on the right edge
      {w - 1, 500, 7, 3, {w - 1 + 7.0, 503}},    // along it: only x goes past
      {0, 300, -4, 0, {-4, 300}},                // left edge
      {800, 0, 0, -6, {800, -6}},                // top edge
      {800, h - 1, 2, 9, {802, h - 1 + 9.0}},    // bottom edge
      {w - 20, 500, 5, 0, {w - 15.0, 500}},      // near the edge: an ordinary move
  };
  for (const auto& c : cases) {
    devices_->place_pointer(c.start_x, c.start_y);
    const std::size_t before = sink_.count();
    devices_->move_by(c.dx, c.dy);
    auto move = next_move(before);
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(move->point, c.expected) << "from " << c.start_x << "," << c.start_y << " by " << c.dx << "," << c.dy;
  }
}

// Another program warps the pointer and the moves after it are read together: they start from the
// warp, and a push past an edge still reaches past it.
TEST_F(X11CaptureTest, MovesReadTogetherAfterAWarpStartWhereItLeftThePointer) {
  const int w = server_->width();
  struct Case {
    int x, y, dx1, dx2, dy;
    PhysicalPoint first;  // (-1, -1): only the row is known, the push was clamped
    PhysicalPoint last;
  };
  // In the second row, at width 3840, the pointer starts at 3820, reaches 3830 and is then pushed
  // by 30 and stopped at 3839. The last point counts the whole push from the edge, 3839 + 30 =
  // 3869, not 3830 + 30 = 3860.
  const Case cases[] = {
      {600, 400, 10, 10, 5, {610, 405}, {620, 410}},
      {w - 20, 300, 10, 30, 0, {-1, -1}, {w - 1 + 30.0, 300}},
  };
  for (const auto& c : cases) {
    // Gives the capture a last known position far from the warp. If the later moves were added to
    // that one, the first row would read (1931, 905) instead of (610, 405).
    devices_->place_pointer(w / 2, 900);
    std::size_t before = sink_.count();
    devices_->move_by(1, 0);
    ASSERT_TRUE(next_move(before).has_value());
    // The capture thread is held while the warp and both moves happen, so that it reads them at once.
    test::CaptureHold hold(sink_, *capture_);
    // Counted while the capture thread is held, so the two entries after this index are the two
    // moves.
    before = sink_.count();
    devices_->place_pointer(c.x, c.y);
    devices_->move_by(c.dx1, c.dy);
    devices_->move_by(c.dx2, c.dy);
    hold.release();
    ASSERT_TRUE(eventually([&] { return sink_.count() >= before + 2; }));
    const auto events = sink_.events();
    const auto* first = std::get_if<MouseMove>(&events[before]);
    const auto* last = std::get_if<MouseMove>(&events[before + 1]);
    ASSERT_TRUE(first != nullptr && last != nullptr);
    // Only x is left out for the clamped row; the check of y below applies to both rows.
    if (c.first.x >= 0) {
      EXPECT_EQ(first->point, c.first) << "from " << c.x << "," << c.y;
    }
    EXPECT_EQ(first->point.y, c.y + c.dy) << "from " << c.x << "," << c.y;
    EXPECT_EQ(last->point, c.last) << "from " << c.x << "," << c.y;
  }
}

TEST_F(X11CaptureTest, ButtonsAndWheelStepsArriveWithTheirMeaning) {
  devices_->place_pointer(50, 50);
  // X numbers the side buttons 8 and 9 because 4 to 7 stand for the wheel.
  const std::pair<unsigned, MouseButton> buttons[] = {{1, MouseButton::Left},
                                                      {2, MouseButton::Middle},
                                                      {3, MouseButton::Right},
                                                      {8, MouseButton::Back},
                                                      {9, MouseButton::Forward}};
  std::vector<CapturedEvent> expected;
  for (const auto& [x_button, button] : buttons) {
    devices_->button(x_button, true);
    devices_->button(x_button, false);
    expected.push_back(MouseButtonChange{button, true});
    expected.push_back(MouseButtonChange{button, false});
  }
  // One press per notch; the releases of buttons 4 to 7 carry nothing.
  const std::pair<unsigned, MouseWheel> wheel[] = {
      {4, {120, false}}, {5, {-120, false}}, {6, {-120, true}}, {7, {120, true}}};
  // Four presses and four releases add only four events, so with the ten button changes above 14
  // are expected in all.
  for (const auto& [x_button, step] : wheel) {
    devices_->button(x_button, true);
    devices_->button(x_button, false);
    expected.push_back(step);
  }
  auto events = wait_events(expected.size());
  std::this_thread::sleep_for(30ms);  // anything extra would show up now
  EXPECT_EQ(sink_.events(), expected);
}

TEST_F(X11CaptureTest, KeysArriveAsVirtualKeys) {
  struct Case {
    KeySym keysym;
    std::uint16_t vk;
    bool system;
  };
  // F10 is a system key even without Alt, as in Windows key messages. The modifiers must arrive as
  // their left or right variant.
  const Case taps[] = {{XK_a, 0x41, false},      {XK_Return, 0x0D, false}, {XK_1, 0x31, false},
                       {XK_Shift_L, 0xA0, false}, {XK_Control_R, 0xA3, false}, {XK_Super_L, 0x5B, false},
                       {XK_F10, 0x79, true},      {XK_Left, 0x25, false}};
  std::vector<CapturedEvent> expected;
  for (const auto& c : taps) {
    const unsigned code = devices_->keycode(c.keysym);
    // XKeysymToKeycode gives 0 for a keysym that no key in the layout has.
    ASSERT_NE(code, 0u);
    devices_->tap(code);
    expected.push_back(KeyChange{c.vk, true, c.system});
    expected.push_back(KeyChange{c.vk, false, c.system});
  }
  // With Alt held every key is a system key; with Control as well, none is.
  const unsigned alt = devices_->keycode(XK_Alt_L), control = devices_->keycode(XK_Control_L);
  const unsigned tab = devices_->keycode(XK_Tab);
  devices_->key(alt, true);
  devices_->tap(tab);
  devices_->key(control, true);
  devices_->tap(tab);
  devices_->key(control, false);
  devices_->key(alt, false);
  // The flag follows the state after each change: pressing Control while Alt is down already reads
  // as not system, and releasing it reads as system again. Alt's own press and release both count
  // as system.
  const CapturedEvent alt_part[] = {KeyChange{0xA4, true, true},   KeyChange{0x09, true, true},
                                    KeyChange{0x09, false, true},  KeyChange{0xA2, true, false},
                                    KeyChange{0x09, true, false},  KeyChange{0x09, false, false},
                                    KeyChange{0xA2, false, true},  KeyChange{0xA4, false, true}};
  expected.insert(expected.end(), std::begin(alt_part), std::end(alt_part));
  wait_events(expected.size());
  EXPECT_EQ(sink_.events(), expected);
}

TEST_F(X11CaptureTest, AKeyRemappedWhileCapturingReadsAsItsNewKeysym) {
  Display* d = devices_->display();
  int min_code = 0, max_code = 0, per = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
  int spare = 0;
  // The map holds `per` keysyms for each keycode, starting at `min_code`. A key is free only if
  // its whole row is NoSymbol; searching from the top takes the highest such key.
  for (int code = max_code; code >= min_code && spare == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - min_code) * per + i] == NoSymbol;
    if (empty) spare = code;
  }
  XFree(map);
  ASSERT_NE(spare, 0);
  KeySym f13[2] = {XK_F13, XK_F13};
  XChangeKeyboardMapping(d, spare, 2, f13, 1);
  // The server has made the change before the tap, so the capture, already running, must follow a
  // layout other than the one it started with.
  XSync(d, False);
  devices_->tap(static_cast<unsigned>(spare));
  auto events = wait_events(2);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0], CapturedEvent(KeyChange{0x7C, true, false}));
  // Empties the key again, because later tests use the same server.
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d, spare, 2, none, 1);
  XSync(d, False);
}

TEST_F(X11CaptureTest, ExclusiveModeKeepsEveryEventFromOtherProgramsAndHidesTheCursor) {
  // Its window is black and covers the screen, so lit pixels near the pointer can only be the
  // cursor.
  test::ObserverWindow other(server_->display());
  devices_->place_pointer(600, 400);
  ASSERT_TRUE(eventually([&] { return lit_pixels_near(600, 400) > 0; })) << "cursor never drawn";

  // Before: the other program sees the input.
  devices_->move_by(1, 1);
  devices_->tap(devices_->keycode(XK_a));
  // One motion, one key press and one release make the three.
  ASSERT_TRUE(eventually([&] { return other.input_events() >= 3; }));
  const int seen_before = other.input_events();
  // The sink must have these three as well before it is cleared, or a late one would land in the
  // exclusive part of the record.
  wait_events(3);
  sink_.clear();

  const PhysicalPoint park{1000, 500};
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive(park); }), ExclusiveResult::Entered);
  EXPECT_TRUE(capture_->exclusive());
  EXPECT_TRUE(eventually([&] { return lit_pixels_near(1000, 500) == 0; })) << "cursor still drawn";

  // The movement must not add up: five moves of (3, 2) read (1003, 502) each time, never (1015,
  // 510).
  for (int i = 0; i < 5; ++i) devices_->move_by(3, 2);
  devices_->button(1, true);
  devices_->button(1, false);
  devices_->button(5, true);
  devices_->button(5, false);
  devices_->tap(devices_->keycode(XK_b));
  std::vector<CapturedEvent> expected;
  // Moves come as the park point plus the movement, each one once.
  for (int i = 0; i < 5; ++i) expected.push_back(MouseMove{{1003, 502}, 3, 2});
  expected.push_back(MouseButtonChange{MouseButton::Left, true});
  expected.push_back(MouseButtonChange{MouseButton::Left, false});
  expected.push_back(MouseWheel{-120, false});
  expected.push_back(KeyChange{0x42, true, false});
  expected.push_back(KeyChange{0x42, false, false});
  wait_events(expected.size());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink_.events(), expected);
  EXPECT_EQ(other.input_events(), seen_before);

  on_capture_thread_void([&] { capture_->leave_exclusive(); });
  EXPECT_FALSE(capture_->exclusive());
  // Away from the park point, so the cursor must be drawn where the pointer now is.
  devices_->place_pointer(700, 300);
  EXPECT_TRUE(eventually([&] { return lit_pixels_near(700, 300) > 0; })) << "cursor not shown again";
  devices_->move_by(2, 2);
  EXPECT_TRUE(eventually([&] { return other.input_events() > seen_before; }));
}

TEST_F(X11CaptureTest, ExclusiveModeIsBusyWhileAButtonIsHeldOverAWindow) {
  test::ObserverWindow other(server_->display());
  devices_->place_pointer(300, 300);
  devices_->button(1, true);  // the window's implicit grab
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({10, 10}); }), ExclusiveResult::Busy);
  EXPECT_FALSE(capture_->exclusive());
  // The release is synced with the server, so the implicit grab is gone before the second attempt.
  devices_->button(1, false);
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({10, 10}); }), ExclusiveResult::Entered);
  // The thread is checked even though the mode is already on, and the refusal does not end it.
  EXPECT_EQ(capture_->enter_exclusive({10, 10}), ExclusiveResult::Failed) << "only on the capture thread";
  capture_->leave_exclusive();  // from another thread: done by the loop
  // The call above may return before the loop has acted, so the state is polled.
  EXPECT_TRUE(eventually([&] { return !capture_->exclusive(); }));
  EXPECT_TRUE(eventually([&] { return lit_pixels_near(10, 10) > 0; })) << "cursor not shown again";
}

TEST_F(X11CaptureTest, StoppingLeavesExclusiveMode) {
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({1200, 600}); }), ExclusiveResult::Entered);
  EXPECT_TRUE(eventually([&] { return lit_pixels_near(1200, 600) == 0; }));
  // Joins the capture thread, so run has finished and the state can be checked at once without
  // polling.
  runner_.reset();
  EXPECT_FALSE(capture_->exclusive());
  // Another program can grab again: nothing is held any more.
  Display* d = devices_->display();
  // The server answers AlreadyGrabbed while another client holds the pointer, so success shows
  // that the capture's grab is gone.
  EXPECT_EQ(XGrabPointer(d, XDefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
  XUngrabPointer(d, CurrentTime);
  XSync(d, False);
}

// Needs no server, hence a plain TEST outside the fixture.
TEST(X11CaptureStart, ReportsAnUnreachableDisplay) {
  auto capture = x11::make_x11_input_capture(":65000");
  RecordingSink sink;
  std::atomic<bool> stop{false};
  std::optional<Status> report;
  // Called on the test's own thread with `stop` never set: run has to return by itself once the
  // display cannot be opened.
  capture->run(sink, stop, [&](const Status& status) { report = status; });
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(report->ok());
  EXPECT_EQ(report->error(), "input capture failed: cannot open the X display \":65000\"");
}

}  // namespace
}  // namespace velto::platform
