// The fake capture must behave like the real loop for the code written against it: ready report,
// events in order with the sink's answers, ticks, and exclusive mode only on the capture thread.
#include "platform/fake/input_capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velto::platform::fake {
namespace {

using namespace std::chrono_literals;

// Swallows keys, passes the rest, and enters exclusive mode on a right-button press.
class ScriptedSink final : public CaptureSink {
 public:
  explicit ScriptedSink(InputCapture& capture) : capture_(capture) {}
  Verdict on_event(const CapturedEvent& event) override {
    // The request is made from inside on_event, hence on the capture thread, the one place where
    // the fake grants exclusive mode.
    if (auto* button = std::get_if<MouseButtonChange>(&event); button && button->button == MouseButton::Right) {
      last_enter = capture_.enter_exclusive({5, 6});
    }
    return std::holds_alternative<KeyChange>(event) ? Verdict::Swallow : Verdict::Pass;
  }
  void on_tick() override { ++ticks; }
  // Counted on the capture thread and read by the test thread, hence atomic.
  std::atomic<int> ticks{0};
  std::optional<ExclusiveResult> last_enter;

 private:
  InputCapture& capture_;
};

TEST(FakeInputCapture, ReplaysEventsInOrderAndRecordsTheAnswers) {
  FakeInputCapture capture(CaptureSettings{1ms});
  ScriptedSink sink(capture);
  // Only one answer is queued: the first right press uses it up and the second gets the ordinary
  // Entered.
  capture.queue_enter_results({ExclusiveResult::Busy});
  std::atomic<bool> stop{false};
  std::promise<Status> ready;
  // run keeps its thread until `stop` is set. The promise accepts one value, so a second ready
  // report would throw.
  std::thread thread([&] { capture.run(sink, stop, [&](const Status& s) { ready.set_value(s); }); });
  ASSERT_TRUE(ready.get_future().get().ok());

  capture.push(MouseMove{{10, 20}});
  capture.push(KeyChange{0x41, true, false});
  capture.push(MouseButtonChange{MouseButton::Right, true});  // Busy
  capture.push(MouseButtonChange{MouseButton::Right, true});  // Entered
  capture.push(MouseWheel{-120, false});
  // All five must be delivered before `stop` is set, or the loop could end with events still
  // queued.
  ASSERT_TRUE(capture.wait_delivered(5, 2s));
  // Refused, but still recorded: this is the {1, 1} at the end of enter_calls below.
  EXPECT_EQ(capture.enter_exclusive({1, 1}), ExclusiveResult::Failed) << "not the capture thread";
  stop = true;
  thread.join();

  auto deliveries = capture.deliveries();
  ASSERT_EQ(deliveries.size(), 5u);
  EXPECT_EQ(deliveries[0].event, CapturedEvent(MouseMove{{10, 20}}));
  EXPECT_EQ(deliveries[0].verdict, Verdict::Pass);
  EXPECT_EQ(deliveries[1].verdict, Verdict::Swallow);
  // Index 2 is the press answered with Busy, so the mode is still off; index 4 is the wheel step
  // after the press that entered.
  EXPECT_FALSE(deliveries[2].exclusive);
  EXPECT_TRUE(deliveries[4].exclusive);
  EXPECT_EQ(capture.enter_calls(), (std::vector<PhysicalPoint>{{5, 6}, {5, 6}, {1, 1}}));
  EXPECT_EQ(capture.leave_calls(), 1u) << "run leaves exclusive mode when it stops";
  EXPECT_FALSE(capture.exclusive());
  EXPECT_GT(sink.ticks.load(), 0);
}

TEST(FakeInputCapture, AFailedStartIsReportedAndRunReturns) {
  FakeInputCapture capture;
  ScriptedSink sink(capture);
  capture.fail_start("input capture failed: no display");
  std::atomic<bool> stop{false};
  std::optional<Status> report;
  // Runs on the test's own thread and `stop` stays false, so a run that did not return after the
  // failed start would hang here.
  capture.run(sink, stop, [&](const Status& s) { report = s; });
  ASSERT_TRUE(report && !report->ok());
  EXPECT_EQ(report->error(), "input capture failed: no display");
  EXPECT_FALSE(capture.running());
}

}  // namespace
}  // namespace velto::platform::fake
