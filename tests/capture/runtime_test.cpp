/*
 * Starts the input capture runtime on fake backends and checks what it reports, what it sends and
 * what it has put back once stopped. Each test builds a rig, hands a bundle of fakes to the start
 * function and then reads the fakes and the rig's shared state while the runtime still holds them.
 * The rig begins with a focus peer and an active remote already set, so finding them cleared after
 * a start proves that the start did it. The rig is declared before the start result, so it
 * outlives the runtime that points into it.
 */
#include <gtest/gtest.h>

#include "capture_rig.hpp"
#include "platform/fake/input_capture.hpp"
#include "platform/fake/key_repeat.hpp"

namespace velto::test {
namespace {

// A capture that never gives its ready report and returns when stopped.
class SilentCapture final : public platform::InputCapture {
 public:
  // Ignores the report it is given, so the starter can only run out its wait. Setting the stop
  // flag is the one way out of the loop, noticed within about 2 ms.
  void run(platform::CaptureSink&, const std::atomic<bool>& stop, const platform::ReadyReport&) override {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  platform::ExclusiveResult enter_exclusive(platform::PhysicalPoint) override { return platform::ExclusiveResult::Failed; }
  void leave_exclusive() override {}
  bool exclusive() const override { return false; }
};

struct RuntimeRig {
  RuntimeRig() : layout(base_layout({remote_device("peer-a", {screen("peer-a-display-1", 1920, 0)})})) {
    // A QUIC port of 0 makes the port follow from the transport port: 47833 + 1 = 47834, the
    // number in kInjectReady. Both are set before live is built from layout.
    layout.quicPort = 0;
    layout.transportPort = 47833;
    live = std::make_shared<Guarded<LayoutState>>(layout);
    input::FocusPeer old;
    old.deviceId = "old";
    focus.set(old);
    remote_active = true;
  }

  // Ownership of the fakes moves into the bundle, so desktop and transport keep raw pointers taken
  // before each move; afterwards the local unique_ptr is null. The drop catcher and stamps are
  // lent by address and stay with the rig.
  input::CaptureBackends backends(std::unique_ptr<platform::InputCapture> capture) {
    input::CaptureBackends b;
    b.capture = std::move(capture);
    b.cursor = std::make_unique<platform::fake::FakeCursor>();
    auto desktop_fake = std::make_unique<platform::fake::FakeInputDesktop>();
    desktop = desktop_fake.get();
    b.desktop = std::move(desktop_fake);
    b.key_repeat = std::make_unique<platform::fake::FakeKeyRepeat>();
    auto transport_fake = std::make_unique<RecordingTransport>();
    transport = transport_fake.get();
    b.transport = std::move(transport_fake);
    b.drop_catcher = &catcher;
    b.header_stamps = &stamps;
    b.local_peer_id = [](const LayoutState&) { return "peer-local"; };
    return b;
  }

  // The atomics can't be copied, so the runtime works on the rig's own flags and tests see its
  // changes directly.
  input::CaptureStart start(input::CaptureBackends b) {
    return input::start_input_capture(layout, live, CaptureRig::default_of(layout),
                                      input::CaptureShared{stop, remote_active, pending, focus, events}, std::move(b));
  }

  LayoutState layout;
  layout::SharedLayout live;
  platform::fake::FakeDropCatcher catcher;
  input::HeaderStamps stamps;
  platform::fake::FakeInputDesktop* desktop = nullptr;
  RecordingTransport* transport = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> remote_active{false};
  std::atomic<std::uint8_t> pending{input::kNoPendingSwitch};
  std::atomic<std::uint64_t> events{0};
  input::FocusPeerSlot focus;
};

// With no QUIC port in the layout, the port after the discovery port.
const input::ComponentStatus kInjectReady{"ready", "Receiving shared input on QUIC datagrams at UDP 47834."};

TEST(CaptureRuntime, ReceiveModeOnlyPollsTheInputDesktop) {
  RuntimeRig rig;
  rig.layout.inputMode = "receive";
  auto capture = std::make_unique<platform::fake::FakeInputCapture>();
  auto* fake = capture.get();
  input::CaptureStart start = rig.start(rig.backends(std::move(capture)));
  EXPECT_EQ(start.capture, input::receive_only_status());
  EXPECT_EQ(start.capture.state, "idle");
  EXPECT_EQ(start.inject, kInjectReady);
  EXPECT_FALSE(rig.remote_active);
  EXPECT_FALSE(rig.focus.copy().has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Two queries tell repeated polling from a single read at start. The loop leaves as soon as it
  // has them, and the deadline turns a stalled poll into a failed check instead of a hang.
  while (rig.desktop->queries() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(rig.desktop->queries(), 2);
  EXPECT_FALSE(fake->running());
  start.runtime->stop();
}

TEST(CaptureRuntime, ControlModeReportsTheLinksAndStoppingReleasesHeldKeys) {
  RuntimeRig rig;
  auto capture = std::make_unique<platform::fake::FakeInputCapture>();
  auto* fake = capture.get();
  input::CaptureStart start = rig.start(rig.backends(std::move(capture)));
  EXPECT_EQ(start.capture, (input::ComponentStatus{"ready", "控制端已就绪，1 条远端贴边可用于鼠标和键盘切换。"}));
  EXPECT_EQ(start.inject, kInjectReady);
  // The remote screen begins at x 1920, so 1919 is still local and 1922 is past the edge: the
  // second move is swallowed and the key after it arrives in exclusive mode.
  fake->push(platform::MouseMove{{1919, 500}});
  fake->push(platform::MouseMove{{1922, 500}});
  fake->push(platform::KeyChange{0x41, true, false});
  // Must be fatal on a timeout, since the next lines index deliveries 1 and 2.
  ASSERT_TRUE(fake->wait_delivered(3, std::chrono::seconds(2)));
  EXPECT_EQ(fake->deliveries()[1].verdict, Verdict::Swallow);
  EXPECT_TRUE(fake->deliveries()[2].exclusive);
  EXPECT_TRUE(rig.remote_active);
  start.runtime->stop();
  // The key-up with every copy of it.
  std::vector<protocol::InputEvent> expected{move("display-1", 4, 500), key(0x41, true)};
  // The key is still down at the stop, which therefore has to release it. The full list is one
  // move, one key-down and nine key-ups, 11 events in that order; the move to 1919 sends nothing.
  expected.insert(expected.end(), 9, key(0x41, false));
  EXPECT_EQ(rig.transport->events(), expected);
  EXPECT_FALSE(rig.remote_active);
  EXPECT_FALSE(rig.focus.copy().has_value());
  EXPECT_FALSE(fake->exclusive());
  EXPECT_GE(rig.catcher.disarms(), 1);
}

TEST(CaptureRuntime, AStartThatFailsOrNeverReportsIsAnError) {
  {
    RuntimeRig rig;
    auto capture = std::make_unique<platform::fake::FakeInputCapture>();
    capture->fail_start("input capture failed: the X server has no XInput extension");
    input::CaptureStart start = rig.start(rig.backends(std::move(capture)));
    EXPECT_EQ(start.capture,
              (input::ComponentStatus{"error", "failed to start input capture on the X display: input capture failed: the X "
                                               "server has no XInput extension"}));
    EXPECT_TRUE(start.ended) << "a start that failed may be tried again";
    EXPECT_FALSE(rig.remote_active);
    EXPECT_FALSE(rig.focus.copy().has_value());
  }
  RuntimeRig rig;
  input::CaptureBackends b = rig.backends(std::make_unique<SilentCapture>());
  // Shortens the wait for a report that won't come; it has to be set before the bundle is moved
  // into the start.
  b.timings.ready_wait = std::chrono::milliseconds(50);
  input::CaptureStart start = rig.start(std::move(b));
  EXPECT_EQ(start.capture, (input::ComponentStatus{"error", "input capture on the X display did not become ready."}));
  EXPECT_FALSE(start.ended) << "a capture still starting must not be started twice";
  // The silent capture is still looping here and returns only once stopped.
  start.runtime->stop();
}

}  // namespace
}  // namespace velto::test
