// The capture runtime on a private Xvfb with two monitors, against a recording transport: XTest
// plays the user's devices; another program's full-screen window stands for the local desktop.
#include <gtest/gtest.h>

#include "capture_rig.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "platform/x11/x11_key_repeat.hpp"

#include "input/capture_x11_support.hpp"

#include <X11/keysym.h>

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Two local monitors side by side, the client's screen to the right of the second one.
LayoutState two_monitor_layout() {
  // The client's screen starts at x 3840, exactly where local-2 ends (1920 + 1920), so the two
  // touch and the second monitor's right edge leads to the client.
  LayoutState layout = base_layout({remote_device("peer-a", {screen("peer-a-display-1", 3840, 0)})});
  layout.devices[0].screens = {screen("local-1", 0, 0), screen("local-2", 1920, 0)};
  return layout;
}

// Each test drives a live capture runtime on its own thread. The test and that thread meet only in
// the recording transport, the shared atomics and slots below, and what the X server shows.
class X11CaptureRuntimeTest : public FramebufferXvfbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->running());
    ASSERT_TRUE(server_->set_monitors({{"LEFT", 0, 0, 1920, 1080, true}, {"RIGHT", 1920, 0, 1920, 1080, false}}));
    devices_ = std::make_unique<FakeDevices>(server_->display());
    other_ = std::make_unique<ObserverWindow>(server_->display());
    const std::string display = server_->display();
    input::CaptureBackends b;
    b.capture = platform::x11::make_x11_input_capture(display, platform::CaptureSettings{5ms});
    auto cursor = platform::x11::open_x11_cursor(display);
    ASSERT_TRUE(cursor.ok()) << cursor.error();
    b.cursor = std::move(*cursor);
    b.desktop = platform::x11::make_x11_input_desktop(display);
    b.key_repeat = platform::x11::make_x11_key_repeat(display);
    auto transport = std::make_unique<RecordingTransport>();
    // The raw pointer is taken before ownership moves into the backends, so tests can read the
    // recorded events as long as the runtime lives, even after stop().
    transport_ = transport.get();
    b.transport = std::move(transport);
    b.header_stamps = &stamps_;
    b.local_peer_id = [](const LayoutState&) { return "peer-local"; };
    const LayoutState layout = two_monitor_layout();
    live_ = std::make_shared<Guarded<LayoutState>>(layout);
    start_ = input::start_input_capture(layout, live_, CaptureRig::default_of(layout),
                                        input::CaptureShared{stop_, remote_active_, pending_, focus_, events_},
                                        std::move(b));
    ASSERT_EQ(start_.capture.state, "ready") << start_.capture.detail;
  }
  // The runtime goes before the other members, because it works on the stamps and atomics they
  // hold.
  void TearDown() override { start_.runtime.reset(); }

  // Pushes through the right edge of the second monitor from 20 pixels inside it at row y.
  void cross(int y) {
    // 3819 + 10 = 3829 is still on the monitor and gives a local point; another 30 would be 3859,
    // past the last column 3839, which is the push.
    devices_->place_pointer(3819, y);
    devices_->move_by(10, 0);
    devices_->move_by(30, 0);
    ASSERT_TRUE(eventually([&] { return remote_active_.load(); })) << "no crossing";
  }
  // Empty until something is sent, so a comparison polled by eventually() is just false until
  // then.
  std::optional<protocol::InputEvent> last_event() {
    auto events = transport_->events();
    if (events.empty()) return std::nullopt;
    return events.back();
  }
  bool pointer_at(int x, int y) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // Root coordinates span both monitors, so the second one's columns run from 1920 to 3839.
    XQueryPointer(devices_->display(), XDefaultRootWindow(devices_->display()), &root, &child, &rx, &ry, &wx, &wy,
                  &mask);
    return rx == x && ry == y;
  }

  std::unique_ptr<FakeDevices> devices_;
  std::unique_ptr<ObserverWindow> other_;
  RecordingTransport* transport_ = nullptr;
  input::HeaderStamps stamps_;
  layout::SharedLayout live_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> remote_active_{false};
  std::atomic<std::uint8_t> pending_{input::kNoPendingSwitch};
  std::atomic<std::uint64_t> events_{0};
  input::FocusPeerSlot focus_;
  input::CaptureStart start_;
};

TEST_F(X11CaptureRuntimeTest, CrossesMovesTypesAndReturnsThroughTheLinkedEdge) {
  cross(500);
  ASSERT_TRUE(eventually([&] { return !transport_->sent().empty(); }));
  // A copy, because entry points into it and the later steps count from entry->x.
  const protocol::InputEvent first = transport_->events().front();
  const auto* entry = std::get_if<protocol::MouseMoveEvent>(&first);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->screen_id, "display-1");
  EXPECT_EQ(entry->y, 500);
  // The exact column depends on how far the push overshot, so only a lower bound is checked.
  EXPECT_GE(entry->x, 1);
  EXPECT_TRUE(eventually([&] { return lit_pixels_near(3839, 500) == 0; })) << "cursor still shown";
  const int seen = other_->input_events();

  // Every move after the crossing moves the remote cursor, the first one included.
  for (int i = 0; i < 4; ++i) devices_->move_by(3, 2);
  // Four moves of 3,2 add up to 12,8, so the row goes from 500 to 508. A lost first move would
  // leave the sum at 9,6.
  const protocol::InputEvent moved = move("display-1", entry->x + 12, 508);
  EXPECT_TRUE(eventually([&] { return last_event() == moved; })) << "remote cursor not at +12,+8";
  EXPECT_TRUE(eventually([&] { return pointer_at(3839, 500); })) << "local pointer not held at the park point";

  devices_->tap(devices_->keycode(XK_a));
  // The press goes out once, its release three times in quick succession; late copies raise that
  // count further afterwards.
  EXPECT_TRUE(eventually([&] {
    auto events = transport_->events();
    return std::count(events.begin(), events.end(), key(0x41, true)) == 1 &&
           std::count(events.begin(), events.end(), key(0x41, false)) == 3;
  })) << "typing did not reach the transport";
  EXPECT_EQ(other_->input_events(), seen) << "the local window got input while remote";

  // The remote cursor stands at entry->x + 12, so this move ends at column -8, beyond the entry
  // edge, whatever the entry column was.
  devices_->move_by(-(entry->x + 20), 0);
  ASSERT_TRUE(eventually([&] { return !remote_active_.load(); })) << "no return";
  EXPECT_TRUE(eventually([&] { return last_event() == move("display-1", 1919, 508); }));
  // The row follows the remote cursor: the pointer comes back at 508, not at the 500 it left from.
  EXPECT_TRUE(eventually([&] { return pointer_at(3839, 508); })) << "pointer not at the park point";
  EXPECT_TRUE(eventually([&] { return lit_pixels_near(3839, 508) > 0; })) << "cursor not shown again";
  // The grab is gone: another program can grab, and gets input again.
  Display* d = devices_->display();
  EXPECT_TRUE(eventually([&] {
    // The server refuses this grab while another client holds the pointer. Each successful try is
    // undone at once, or the test's own grab would keep the next move from the other window.
    const int grabbed =
        XGrabPointer(d, XDefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    return grabbed == GrabSuccess;
  }));
  devices_->move_by(-5, 0);
  EXPECT_TRUE(eventually([&] { return other_->input_events() > seen; }));
}

TEST_F(X11CaptureRuntimeTest, StoppingWhileAKeyIsHeldSendsItsKeyUp) {
  cross(300);
  const unsigned b = devices_->keycode(XK_b);
  devices_->key(b, true);
  ASSERT_TRUE(eventually([&] { return last_event() == key(0x42, true); }));
  start_.runtime->stop();
  // Nine in all: the release itself, two quick copies and six late ones. No waiting here, since
  // stop() has ended the sending.
  auto events = transport_->events();
  // Every copy of the release, the late ones too, goes out before the capture thread ends.
  EXPECT_EQ(std::count(events.begin(), events.end(), key(0x42, false)), 9);
  EXPECT_FALSE(remote_active_);
  devices_->key(b, false);
  EXPECT_TRUE(eventually([&] { return lit_pixels_near(3839, 300) > 0; })) << "cursor not shown after stop";
}

TEST_F(X11CaptureRuntimeTest, KeyRepeatComesFromTheServersKeyboard) {
  std::optional<platform::KeyRepeatInfo> info = platform::x11::make_x11_key_repeat(server_->display())->read();
  ASSERT_TRUE(info.has_value());
  // These are the X server's defaults; 40 ms between repeats is 25 a second.
  EXPECT_EQ(info->delay, 660ms);
  EXPECT_EQ(info->interval, 40ms);
  EXPECT_TRUE(info->repeats(0x41));
  EXPECT_TRUE(info->repeats(0x25));
  EXPECT_FALSE(info->repeats(0xA0)) << "left Shift repeats";
  EXPECT_FALSE(info->repeats(0xA2)) << "left Control repeats";
}

// A sink with a timed send due wakes the X11 capture loop before its tick interval is over.
class HurriedSink final : public platform::CaptureSink {
 public:
  platform::Verdict on_event(const platform::CapturedEvent&) override { return platform::Verdict::Pass; }
  void on_tick() override { ++ticks; }
  // Always 2 ms, so ten ticks take some 20 ms, while the 10 s tick interval alone would need over
  // a minute.
  std::optional<std::chrono::microseconds> next_tick_within() override { return 2ms; }
  // Atomic because the capture thread counts while the test thread reads.
  std::atomic<int> ticks{0};
};

TEST(X11CaptureLoop, WakesAtTheSinksDeadlineBeforeTheTick) {
  Xvfb server;
  ASSERT_TRUE(server.running());
  auto capture = platform::x11::make_x11_input_capture(server.display(), platform::CaptureSettings{10s});
  HurriedSink sink;
  std::atomic<bool> stop{false};
  std::thread thread([&] { capture->run(sink, stop, [](const Status&) {}); });
  // EXPECT rather than ASSERT: an early return would destroy a joinable thread, which ends the
  // whole process.
  EXPECT_TRUE(eventually([&] { return sink.ticks.load() >= 10; }, 5s)) << "only " << sink.ticks << " ticks";
  // The thread uses sink and stop by reference, so it has to be joined before they go out of
  // scope.
  stop = true;
  thread.join();
}

}  // namespace
}  // namespace velto::test
