/*
 * Drives NativeDragSource through its control messages and its direct calls, with a fake platform
 * in place of a desktop drag. The fake's run_drag polls the session until its step turns to cancel
 * or drop, and on a drop waits for the files, so each test decides by a message, a call or the
 * button state how its drag ends. The test and the running drag meet in one mutex-guarded record.
 * Outcomes are read from that record, the captured log and the session's buffers, after
 * wait_until_ended has seen the source let go of its session.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "file_transfer/file_names.hpp"
#include "file_transfer/receiver.hpp"
#include "platform/fake/random.hpp"
#include "protocol/channels.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "windows_drag/drag_source.hpp"

namespace velto::windows_drag {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Records the injected button and runs each drag until the test ends it; the drag waits for the
// files the way the X11 drag does when the target asks for them.
class FakeDragPlatform final : public DragPlatform {
 public:
  // Shared by the fixture and the platform, because the source takes ownership of the platform
  // while the test still has to set the button and read the results.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool left_down = false;
    std::vector<bool> injected;
    int drags = 0;
    bool files_ready = false;
  };
  explicit FakeDragPlatform(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool left_button_down() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->left_down;
  }
  // Only records the event: left_down stays as the test set it, so an injected press never makes
  // left_button_down() report true.
  void inject_left_button(bool down) override {
    std::lock_guard lock(shared_->mutex);
    shared_->injected.push_back(down);
  }
  DragOutcome run_drag(DragSession& session, std::chrono::milliseconds file_wait) override {
    {
      // The lock ends with this block, since left_button_down() takes the same non-recursive mutex
      // in the loop below and would deadlock.
      std::lock_guard lock(shared_->mutex);
      ++shared_->drags;
    }
    while (true) {
      const DragStep step = next_drag_step(session, false, left_button_down());
      if (step == DragStep::cancel) return DragOutcome::cancelled;
      if (step == DragStep::drop) {
        // Waits without the lock, which is taken only to store the result; otherwise a test
        // calling injected() would hang for the whole file wait.
        const bool ready = session.wait_until_all_complete(file_wait);
        std::lock_guard lock(shared_->mutex);
        shared_->files_ready = ready;
        return ready ? DragOutcome::dropped : DragOutcome::failed;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class DragSourceTest : public ::testing::Test {
 protected:
  // The 300 ms file wait keeps the incomplete-drop test short: its drag has to give up within the
  // roughly one second that wait_until_ended allows.
  DragSourceTest()
      : shared_(std::make_shared<FakeDragPlatform::Shared>()),
        source_(std::make_unique<FakeDragPlatform>(shared_),
                DragSourceSettings{[this] { return std::optional(staging_.path() / "staging"); }, 300ms}, random_) {}

  // The third field is the origin: the tests expect "peer-a" in the start log line and as the pull
  // handler's argument.
  protocol::DragControlPacket packet(std::string kind, std::vector<protocol::DragControlFile> files = {}) {
    return {
        std::string(protocol::kDragControlChannel), std::move(kind), "peer-a", "peer-b", "c", "s", std::move(files)};
  }
  // Polls 500 times at 2 ms, so at least one second. A failed ASSERT here leaves only this helper,
  // and the calling test goes on.
  void wait_until_ended() {
    for (int i = 0; i < 500 && source_.current_drag_session(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(source_.current_drag_session());
  }
  std::vector<bool> injected() {
    std::lock_guard lock(shared_->mutex);
    return shared_->injected;
  }

  test::TempDir staging_;
  platform::fake::FakeRandom random_;
  std::shared_ptr<FakeDragPlatform::Shared> shared_;
  test::LogCapture log_;
  // Declared last and so destroyed first, while staging_, which its settings lambda reads through
  // this, still exists.
  NativeDragSource source_;
};

TEST_F(DragSourceTest, ASyntheticSessionPressesDropsWhenAskedAndReleases) {
  source_.handle_drag_control_message(packet("start", {{"t1", "a.txt", 3}, {"t2", "b.txt", 0}}));
  // Kept past the session's end, so the buffers can still be inspected once the source has dropped
  // it.
  auto session = source_.current_drag_session();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->physical);
  EXPECT_TRUE(log_.contains("native drag session started from peer-a"));
  EXPECT_TRUE(log_.contains("native drag session started (synthetic button)"));
  EXPECT_EQ(injected(), std::vector<bool>{true});

  EXPECT_TRUE(source_.is_drag_transfer("t1"));
  EXPECT_FALSE(source_.is_drag_transfer("other"));
  // Three bytes fill the announced size of t1 exactly, so a fourth is refused without spoiling its
  // completion. t2 was announced with 0 bytes and completes with no data at all.
  EXPECT_TRUE(source_.append_drag_file_data("t1", Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(source_.append_drag_file_data("t1", Bytes{'d'})) << "past the announced size";
  EXPECT_TRUE(source_.complete_drag_file("t1"));
  EXPECT_TRUE(source_.complete_drag_file("t2"));
  EXPECT_FALSE(source_.append_drag_file_data("other", Bytes{1}));

  source_.handle_drag_control_message(packet("drop"));
  wait_until_ended();
  EXPECT_TRUE(log_.contains("native drag session ended: dropped"));
  EXPECT_EQ(injected(), (std::vector<bool>{true, false, false})) << "the peer's drop, then the session's end";
  EXPECT_EQ(test::read_file_bytes(session->buffers[0]->path()), "abc");
  // A file lies at staging, then a folder for the session, then its name, hence two parents up.
  EXPECT_EQ(session->buffers[0]->path().parent_path().parent_path(), staging_.path() / "staging");
  EXPECT_TRUE(session->buffers[0]->is_cancelled()) << "every buffer is cancelled when the drag ends";
  EXPECT_FALSE(source_.is_drag_transfer("t1"));
}

TEST_F(DragSourceTest, APhysicalSessionInjectsNoPressAndEndsOnTheButton) {
  // Set before the start, because a button already down is what makes the session physical.
  shared_->left_down = true;
  ASSERT_TRUE(source_.start_native_drag_session({{"t1", "a.txt", 0}}));
  EXPECT_TRUE(source_.current_drag_session()->physical);
  EXPECT_TRUE(log_.contains("native drag session started (physical button)"));
  EXPECT_TRUE(source_.complete_drag_file("t1"));
  {
    // The drag is polling the button by now, so the change needs the lock. The only file is
    // already complete, so the release can end the drag without waiting.
    std::lock_guard lock(shared_->mutex);
    shared_->left_down = false;
  }
  wait_until_ended();
  EXPECT_TRUE(injected().empty());
}

TEST_F(DragSourceTest, StartsNothingWithoutFilesOrWhileASessionRuns) {
  EXPECT_FALSE(source_.start_native_drag_session({}));
  ASSERT_TRUE(source_.start_native_drag_session({{"t1", "a.txt", 1}}));
  EXPECT_FALSE(source_.start_native_drag_session({{"t2", "b.txt", 1}}));
  EXPECT_FALSE(source_.is_drag_transfer("t2"));
  // This session is cancelled by a peer's message and the later one by a direct call, so both
  // routes are covered.
  source_.handle_drag_control_message(packet("cancel"));
  wait_until_ended();
  EXPECT_TRUE(log_.contains("native drag session ended: cancelled"));
  EXPECT_TRUE(source_.start_native_drag_session({{"t3", "c.txt", 1}})) << "the next session starts after the end";
  source_.cancel_native_drag();
  wait_until_ended();
}

TEST_F(DragSourceTest, UnsafeOrOversizedAnnouncementsStartNoSession) {
  // One bad name rejects the whole announcement, even though t1 is acceptable; the next case is a
  // single byte over the size limit.
  EXPECT_FALSE(source_.start_native_drag_session({{"t1", "ok.txt", 1}, {"t2", "..", 1}}));
  EXPECT_FALSE(source_.start_native_drag_session({{"t1", "big", file_transfer::kMaxFileBytes + 1}}));
  EXPECT_FALSE(source_.current_drag_session());
  EXPECT_TRUE(injected().empty());
}

TEST_F(DragSourceTest, NamesMeetingInOneSessionGetTheirOwnFiles) {
  // Both names reduce to the same file name, so the second gets the number 1. The expected name is
  // built from the first buffer's real name, not spelled out here.
  ASSERT_TRUE(source_.start_native_drag_session({{"t1", "../x.txt", 1}, {"t2", "..\\x.txt", 1}}));
  auto session = source_.current_drag_session();
  ASSERT_TRUE(source_.append_drag_file_data("t1", Bytes{'1'}));
  ASSERT_TRUE(source_.append_drag_file_data("t2", Bytes{'2'}));
  EXPECT_NE(session->buffers[0]->path(), session->buffers[1]->path());
  EXPECT_EQ(session->buffers[0]->path().parent_path(), session->buffers[1]->path().parent_path());
  EXPECT_EQ(session->buffers[1]->path().filename().string(),
            file_transfer::numbered_file_name(session->buffers[0]->path().filename().string(), 1));
  EXPECT_EQ(test::read_file_bytes(session->buffers[0]->path()), "1");
  EXPECT_EQ(test::read_file_bytes(session->buffers[1]->path()), "2");
  source_.cancel_native_drag();
  wait_until_ended();
}

TEST_F(DragSourceTest, ADropWithIncompleteFilesGivesUpAfterTheWait) {
  ASSERT_TRUE(source_.start_native_drag_session({{"t1", "a.txt", 4}}));
  // One of four announced bytes arrives and the file is never completed, so the drop can only run
  // out its wait.
  ASSERT_TRUE(source_.append_drag_file_data("t1", Bytes{1}));
  source_.signal_native_drop();
  wait_until_ended();
  EXPECT_TRUE(log_.contains("native drag session ended: failed"));
  // Taken only after the session ended: held any earlier, it would block run_drag, which needs it
  // to poll the button and store its result.
  std::lock_guard lock(shared_->mutex);
  EXPECT_FALSE(shared_->files_ready);
}

TEST_F(DragSourceTest, ADropWithoutASessionWarnsAndStillReleases) {
  source_.signal_native_drop();
  EXPECT_TRUE(log_.contains("native drag drop signalled with no session in flight"));
  EXPECT_EQ(injected(), std::vector<bool>{false});
}

TEST_F(DragSourceTest, PullsGoToThePullHandler) {
  std::string pulled;
  // The handler runs inside handle_drag_control_message, as the result is checked right after the
  // call with no wait.
  source_.set_pull_handler([&](const std::string& origin) { pulled = origin; });
  source_.handle_drag_control_message(packet("pull"));
  EXPECT_EQ(pulled, "peer-a");
  source_.handle_drag_control_message(packet("other"));
  EXPECT_FALSE(source_.current_drag_session());
}

}  // namespace
}  // namespace velto::windows_drag
