/*
 * Drives EdgeDropCatcher without a display: a recording window stands in for the real one, a fake
 * cursor supplies the pointer position and a callback collects the pull packets. The tests feed in
 * arm, drag and drop events by hand, then compare the window's calls, the log text, the delivered
 * paths and the hand-off device, which can be taken once. Retractions and pull sends finish away
 * from the test's own thread, so those tests wait for the outcome and shared lists sit behind
 * mutexes. The last two tests cover the size text and the transfer log lines on their own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/cursor.hpp"
#include "support/log_capture.hpp"
#include "windows_drop_catcher/catcher.hpp"

namespace velto::drop_catcher {
namespace {

using namespace std::chrono_literals;

// Turns each window call into a string, so one comparison checks the calls, their arguments and
// their order: post_show(10, 20, true) becomes "show 10,20 nudge". The mutex is needed because a
// retraction calls in while the test thread reads.
class RecordingWindow final : public CatcherWindow {
 public:
  void post_show(std::int32_t x, std::int32_t y, bool nudge) override {
    record("show " + std::to_string(x) + "," + std::to_string(y) + (nudge ? " nudge" : ""));
  }
  void post_hide() override { record("hide"); }
  void cancel_local_drag() override { record("cancel-drag"); }
  void release_left_button() override { record("release"); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // The calls once there are `count` of them (or after 5 s, whatever came).
  std::vector<std::string> wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate covers calls that came before the wait as well as spurious wakeups. On a
    // timeout the shorter list is returned, so the caller's comparison fails instead of the test
    // hanging.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    // Notified after the inner scope has released the mutex, so a woken waiter can take it at
    // once.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

class CatcherTest : public ::testing::Test {
 protected:
  // The sender passed in plays the network: it stores each packet and reports failure for the
  // address "fail:1" alone, which lets a test choose the outcome by its target.
  CatcherTest()
      : catcher_(cursor_,
                 [this](const platform::DragPullTarget& target, const protocol::DragControlPacket& packet) -> Status {
                   std::lock_guard lock(mutex_);
                   // Stored before the address is looked at, so a failed send still counts in
                   // pulls().
                   pulls_.push_back(packet);
                   if (target.address == "fail:1") return fail("peer unreachable");
                   return success();
                 },
                 CatcherTimings{40ms}) {
    catcher_.set_edge_drop_handler([this](const std::string& device, std::vector<std::string> paths) {
      std::lock_guard lock(mutex_);
      drops_.emplace_back(device, std::move(paths));
    });
  }
  // Takes the window away while catcher and window both still exist, so the catcher is not left
  // holding a pointer to it during teardown.
  ~CatcherTest() override { catcher_.attach_window(nullptr); }

  std::vector<std::pair<std::string, std::vector<std::string>>> drops() {
    std::lock_guard lock(mutex_);
    return drops_;
  }
  std::vector<protocol::DragControlPacket> pulls() {
    std::lock_guard lock(mutex_);
    return pulls_;
  }

  test::LogCapture log_;
  platform::fake::FakeCursor cursor_;
  RecordingWindow window_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> drops_;
  std::vector<protocol::DragControlPacket> pulls_;
  // Must stay the last member. Members are built in declaration order and destroyed in reverse, so
  // the cursor, the mutex and the lists used by the callbacks exist before the catcher and outlast
  // it.
  EdgeDropCatcher catcher_;
};

TEST_F(CatcherTest, ArmingBeforeTheWindowExistsShowsNothing) {
  catcher_.arm("dev-b", 500, 300);
  catcher_.disarm();
  EXPECT_TRUE(log_.contains("edge catcher: arm before init"));
  catcher_.attach_window(&window_);
  catcher_.arm("dev-b", 500, 300);
  EXPECT_TRUE(log_.contains("edge catcher: armed at (500,300) for dev-b"));
  // One call in total: attaching the window does not replay the arm that came too early.
  EXPECT_EQ(window_.calls(), Calls{"show 500,300"});
  EXPECT_EQ(catcher_.armed_device(), "dev-b");
}

// Follows the "drag entered" flag through three drags: the first sets it and is handed over, the
// second finds it set and is turned away, the third comes after it was cleared.
TEST_F(CatcherTest, AFileDragIsHandedOverOnceUntilTheButtonIsReleased) {
  catcher_.attach_window(&window_);
  catcher_.arm("dev-b", 10, 20);
  catcher_.drag_enter({"/tmp/a", "/tmp/b"});
  EXPECT_EQ(drops(), (std::vector<std::pair<std::string, std::vector<std::string>>>{{"dev-b", {"/tmp/a", "/tmp/b"}}}));
  // The order matters here: the local drag is cancelled first, then the catcher hides.
  EXPECT_EQ(window_.calls(), (Calls{"show 10,20", "cancel-drag", "hide"}));
  EXPECT_TRUE(log_.contains("edge catcher: DragEnter read 2 file(s) -> dev-b; transferring + handing off"));
  EXPECT_TRUE(catcher_.drag_entered());
  EXPECT_EQ(catcher_.take_handoff(), "dev-b");
  // Taking the hand-off empties it, so a second caller cannot act on the same drag again.
  EXPECT_EQ(catcher_.take_handoff(), std::nullopt);
  EXPECT_EQ(catcher_.armed_device(), std::nullopt);

  // Entering again before a release only hides the catcher.
  window_.clear();
  catcher_.arm("dev-b", 10, 20);
  catcher_.drag_enter({"/tmp/c"});
  // No "cancel-drag" this time, and below neither a new delivery nor a hand-off, although a device
  // was armed.
  EXPECT_EQ(window_.calls(), (Calls{"show 10,20", "hide"}));
  EXPECT_EQ(drops().size(), 1u);
  EXPECT_EQ(catcher_.take_handoff(), std::nullopt);

  catcher_.clear_drag_entered();  // the mouse hook saw the release
  catcher_.arm("dev-c", 1, 2);
  catcher_.drag_enter({"/tmp/d"});
  EXPECT_EQ(catcher_.take_handoff(), "dev-c");
}

// An empty path list leaves both the flag and the armed device untouched, which is why the second
// drag_enter delivers to dev-b without another arm.
TEST_F(CatcherTest, ADragWithoutFilesIsIgnoredAndTheNextFileDragStillCounts) {
  catcher_.attach_window(&window_);
  catcher_.arm("dev-b", 0, 0);
  catcher_.drag_enter({});
  EXPECT_TRUE(log_.contains("edge catcher: DragEnter with no files (not a file drag)"));
  EXPECT_FALSE(catcher_.drag_entered());
  catcher_.drag_enter({"/tmp/a"});
  EXPECT_EQ(drops().size(), 1u);
  EXPECT_EQ(catcher_.take_handoff(), "dev-b");
}

TEST_F(CatcherTest, AFileDragWithNoArmedDeviceIsDiscarded) {
  catcher_.attach_window(&window_);
  catcher_.drag_enter({"/tmp/a"});
  EXPECT_TRUE(log_.contains("edge catcher: DragEnter but no armed device"));
  EXPECT_TRUE(drops().empty());
  // The flag records that a file drag came in, not that it was delivered, so it is set even though
  // the paths were thrown away.
  EXPECT_TRUE(catcher_.drag_entered());
  EXPECT_EQ(catcher_.take_handoff(), std::nullopt);
}

// A drop delivers the paths like drag_enter does but sets no hand-off. It also disarms, so the
// repeated drop has no device to go to; drag_leave disarms in the same way.
TEST_F(CatcherTest, ADropDeliversWithoutTouchingTheHandOff) {
  catcher_.attach_window(&window_);
  catcher_.arm("dev-b", 0, 0);
  catcher_.drop({"/tmp/a"});
  EXPECT_TRUE(log_.contains("edge catcher: Drop delivered 1 file(s) -> dev-b"));
  EXPECT_EQ(drops().size(), 1u);
  EXPECT_EQ(catcher_.take_handoff(), std::nullopt);
  catcher_.drop({"/tmp/a"});  // disarmed now
  EXPECT_EQ(drops().size(), 1u);
  catcher_.arm("dev-b", 0, 0);
  catcher_.drag_leave();
  EXPECT_EQ(catcher_.armed_device(), std::nullopt);
}

// A drag that answers a pull goes to the device that asked, and leaves no hand-off behind: compare
// dev-b in the tests above with ctrl-a here.
TEST_F(CatcherTest, APullArmsUnderTheCursorWithANudgeAndSendsTheFilesUp) {
  catcher_.attach_window(&window_);
  cursor_.set_position(platform::CursorPoint{700, 400});
  catcher_.drag_enter({});  // an earlier state that the pull clears
  catcher_.handle_drag_pull("ctrl-a");
  EXPECT_TRUE(log_.contains("drag handoff: pull from ctrl-a, arming under the cursor"));
  EXPECT_EQ(window_.calls(), Calls{"show 700,400 nudge"});
  catcher_.drag_enter({"/tmp/x"});
  EXPECT_TRUE(log_.contains("drag handoff: files sent up to the controller"));
  EXPECT_EQ(drops().at(0).first, "ctrl-a");
  EXPECT_EQ(catcher_.take_handoff(), std::nullopt);
  // Three times the 40 ms given to the fixture's CatcherTimings, so a retraction that was still
  // due would have logged by now. The unchanged call list below confirms that no second hide and
  // no button release followed.
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(log_.contains("drag handoff: no file drag under the cursor, retracting"));
  EXPECT_EQ(window_.calls(), (Calls{"show 700,400 nudge", "cancel-drag", "hide"}));
}

// The other outcome of a pull: no drag_enter follows, so the catcher withdraws by itself. Besides
// hiding, it lets go of the left button, which an answered pull does not do.
TEST_F(CatcherTest, APullThatNoDragAnswersRetractsAndReleasesTheButton) {
  catcher_.attach_window(&window_);
  cursor_.set_position(platform::CursorPoint{5, 6});
  catcher_.handle_drag_pull("ctrl-a");
  // The retraction logs before it hides and releases: once the release is seen, all of it happened.
  EXPECT_EQ(window_.wait_for_calls(3), (Calls{"show 5,6 nudge", "hide", "release"}));
  EXPECT_TRUE(log_.contains("drag handoff: no file drag under the cursor, retracting"));
  EXPECT_FALSE(catcher_.pull_pending());
}

// Without a position there is no place to show the catcher, so the pull ends at once and leaves
// nothing pending. Otherwise the ordinary drag below would count as the pull's answer and yield no
// hand-off.
TEST_F(CatcherTest, APullWithoutACursorPositionLeavesTheNextHandOffAlone) {
  catcher_.attach_window(&window_);
  cursor_.set_position(std::nullopt);
  catcher_.handle_drag_pull("ctrl-a");
  EXPECT_TRUE(log_.contains("drag handoff: GetCursorPos failed"));
  EXPECT_FALSE(catcher_.pull_pending());
  catcher_.arm("dev-b", 0, 0);
  catcher_.drag_enter({"/tmp/a"});
  EXPECT_EQ(catcher_.take_handoff(), "dev-b");
}

TEST_F(CatcherTest, PullsGoOnlyToACompleteTarget) {
  const platform::DragPullTarget full{"me", "dev-b", "192.0.2.2:4000", "key", 1, "cluster", "secret"};
  // Each round copies the complete target and blanks one field through a pointer to member. Two
  // spaces are used because a field of whitespace must count as missing, just like an empty one.
  for (auto blank : {&platform::DragPullTarget::address, &platform::DragPullTarget::transport_public_key,
                     &platform::DragPullTarget::cluster_id, &platform::DragPullTarget::pair_secret}) {
    platform::DragPullTarget target = full;
    target.*blank = "  ";
    catcher_.spawn_drag_pull(target);
  }
  catcher_.spawn_drag_pull(full);
  platform::DragPullTarget failing = full;
  failing.address = "fail:1";
  catcher_.spawn_drag_pull(failing);
  // The sends finish in the background, so the log is polled for both messages, for about 1 s at
  // most (200 rounds of 5 ms).
  for (int i = 0; i < 200 && !(log_.contains("drag pull sent to dev-b") &&
                               log_.contains("drag pull send failed: peer unreachable"));
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log_.contains("drag pull sent to dev-b"));
  EXPECT_TRUE(log_.contains("drag pull send failed: peer unreachable"));
  // Six targets were spawned: the four with a blank field send nothing, the complete one and the
  // failing one send a packet each. The check is fatal because the next line indexes the list.
  ASSERT_EQ(pulls().size(), 2u);
  // The packet carries no address, so both sends produce equal packets and it does not matter
  // which of them was recorded first.
  EXPECT_EQ(pulls()[0],
            (protocol::DragControlPacket{"velto.drag-control.v1", "pull", "me", "dev-b", "cluster", "secret", {}}));
}

// Each unit starts exactly at its power of two: 1'048'575 is one below 2^20 and stays in bytes.
// One below 2^30 is still MiB and rounds up to "1024.0 MiB" rather than moving on to GiB.
TEST(SizeText, SwitchesUnitsAtTheBinaryBoundaries) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 bytes"},          {1'048'575, "1048575 bytes"}, {1'048'576, "1.0 MiB"},       {1'572'864, "1.5 MiB"},
      {1'073'741'823, "1024.0 MiB"}, {1'073'741'824, "1.0 GiB"}, {5'905'580'032, "5.5 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(EdgeDropTransfer, LogsWhatWasDeliveredOrWhyNot) {
  test::LogCapture log;
  std::vector<std::string> sent;
  run_edge_drop_transfer(
      [&](const std::string& device, const std::vector<std::string>& paths) -> Result<file_transfer::SendFilesResult> {
        sent = paths;
        // The log line is built from this result and not from the arguments: the name "Desk b",
        // the count 2, and 1'048'576 bytes written as "1.0 MiB".
        return file_transfer::SendFilesResult{"Desk " + device, paths.size(), 1'048'576};
      },
      "b", {"/x", "/y"});
  EXPECT_EQ(sent, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_TRUE(log.contains("edge drop delivered 2 file(s) (1.0 MiB) to Desk b"));
  run_edge_drop_transfer(
      [](const std::string&, const std::vector<std::string>&) -> Result<file_transfer::SendFilesResult> {
        return fail("文件传输未开启。");
      },
      "b", {"/x"});
  // The sender's error text must reach the log unchanged, non-ASCII characters included.
  EXPECT_TRUE(log.contains("edge drop transfer failed: 文件传输未开启。"));
}

}  // namespace
}  // namespace velto::drop_catcher
