/*
 * Tests the parts of a virtual file drag that need no window system: the names files get in
 * staging, the buffer that takes a file's bytes while a reader waits for them, and the rule that
 * picks the next step of a drag. The buffer tests write to real files in a temporary directory and
 * check both the return values and the bytes on disk. Where waiting depends on time, a clock moved
 * by the test replaces most of the real delays.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "file_transfer/disk.hpp"
#include "file_transfer/receiver.hpp"
#include "platform/fake/clock.hpp"
#include "support/temp_dir.hpp"
#include "windows_drag/drag_session.hpp"

namespace velto::windows_drag {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Initialisers in braces run from left to right, so the id copies the name before the name is
// moved away.
protocol::DragControlFile file(std::string name, std::uint64_t size = 1) {
  return {"t-" + name, std::move(name), size};
}

// Separators and reserved characters become "_", and leading dots and outer spaces go:
// "../../etc/passwd" first turns into ".._.._etc_passwd" and then loses its two leading dots.
// Three names meet at "a_b.txt", so the later ones get (1) and (2) before the extension, or at the
// end if there is none.
TEST(StagingNames, SanitisesAndNumbersNamesThatMeetInOneSession) {
  auto names = staging_names({file("../../etc/passwd"), file("a:b.txt"), file("a?b.txt"), file("a_b.txt"),
                              file(" report "), file("noext"), file("noext")});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"_.._etc_passwd", "a_b.txt", "a_b (1).txt", "a_b (2).txt", "report",
                                              "noext", "noext (1)"}));
}

// One bad name refuses the whole list, even next to a good one. The size limit is inclusive:
// exactly kMaxFileBytes passes, one byte more does not.
TEST(StagingNames, RefusesNamesThatSanitiseToNothingAndFilesOverTheTransferLimit) {
  EXPECT_FALSE(staging_names({file("ok.txt"), file("..")}));
  EXPECT_FALSE(staging_names({file("   ")}));
  EXPECT_FALSE(staging_names({file("big.bin", file_transfer::kMaxFileBytes + 1)}));
  EXPECT_TRUE(staging_names({file("max.bin", file_transfer::kMaxFileBytes)}));
}

// A fake clock that counts its reads, so that a test can wait until a waiter has looked at it.
class WatchedClock final : public platform::Clock {
 public:
  std::int64_t now_ms() const override { return inner_.now_ms(); }
  // Only these reads are counted, not now_ms(). The method is const, so the mutex, the condition
  // and the counter have to be mutable.
  Monotonic monotonic() const override {
    {
      std::lock_guard lock(mutex_);
      ++reads_;
    }
    read_.notify_all();
    return inner_.monotonic();
  }
  void advance_ms(std::int64_t ms) { inner_.advance_ms(ms); }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Pass the count seen earlier; a read that has already happened since then satisfies the wait at
  // once. False means that 10 s went by without one.
  bool wait_for_read_after(int seen) const {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, 10s, [&] { return reads_ > seen; });
  }

 private:
  platform::fake::FakeClock inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable int reads_ = 0;
};

class BufferTest : public ::testing::Test {
 protected:
  // The buffers here write to a file that already exists, so it is created empty first.
  BufferTest() : path_(dir_.path() / "f.bin") { EXPECT_TRUE(file_transfer::create_file_for_write(path_)); }
  test::TempDir dir_;
  std::filesystem::path path_;
};

// A chunk that does not fit is refused whole: with 3 of 5 bytes stored, three more would make 6,
// so none is kept and the next two still fit. The comparison on disk proves that the refused chunk
// left nothing behind.
TEST_F(BufferTest, TakesBytesUpToTheAnnouncedSizeOnlyWhileReceiving) {
  VirtualFileBuffer buffer("f.bin", path_, 5);
  EXPECT_TRUE(buffer.append(Bytes{1, 2, 3}));
  EXPECT_FALSE(buffer.append(Bytes{4, 5, 6})) << "past the announced size";
  EXPECT_TRUE(buffer.append(Bytes{4, 5}));
  EXPECT_FALSE(buffer.append(Bytes{7})) << "the file is full";
  EXPECT_TRUE(buffer.complete());
  EXPECT_FALSE(buffer.append(Bytes{})) << "after completion";
  EXPECT_EQ(buffer.received(), 5u);
  EXPECT_EQ(test::read_file_bytes(path_), std::string("\x01\x02\x03\x04\x05"));

  VirtualFileBuffer cancelled("g.bin", path_, 100);
  cancelled.cancel();
  EXPECT_FALSE(cancelled.append(Bytes{1}));
  EXPECT_FALSE(cancelled.complete());
}

TEST_F(BufferTest, WaitEndsOnCompletionCancelOrSilence) {
  VirtualFileBuffer short_file("f.bin", path_, 10);
  ASSERT_TRUE(short_file.append(Bytes{1}));
  ASSERT_TRUE(short_file.complete());
  // An explicit completion ends the wait even at 1 of 10 bytes; the announced size is an upper
  // limit, not a condition for finishing.
  EXPECT_EQ(short_file.wait_until_complete(10ms), VirtualFileBuffer::Wait::complete) << "completed short";

  VirtualFileBuffer silent("f.bin", path_, 10);
  // Nothing arrives at all, so the wait gives up after the 50 ms of silence it allows.
  EXPECT_EQ(silent.wait_until_complete(50ms), VirtualFileBuffer::Wait::aborted);

  // Bytes that keep coming restart the wait; the completion then ends it. The buffer's clock moves
  // only here, 200 ms before each byte, so 800 ms pass in all against a 300 ms limit; each byte is
  // seen by the waiter before the clock moves on.
  WatchedClock clock;
  VirtualFileBuffer fed("f.bin", path_, 4, clock);
  auto waiter = std::async(std::launch::async, [&] { return fed.wait_until_complete(300ms); });
  ASSERT_TRUE(clock.wait_for_read_after(0)) << "the wait started";
  for (int i = 0; i < 4; ++i) {
    clock.advance_ms(200);
    ASSERT_TRUE(fed.append(Bytes{static_cast<std::uint8_t>(i)}));
    ASSERT_TRUE(clock.wait_for_read_after(clock.reads())) << "the waiter woke for byte " << i;
  }
  ASSERT_TRUE(fed.complete());
  EXPECT_EQ(waiter.get(), VirtualFileBuffer::Wait::complete);

  VirtualFileBuffer cancelled("f.bin", path_, 4);
  // The limit of 30 s is far longer than the test should take, so a quick "aborted" comes from the
  // cancel and not from silence.
  auto cancelled_waiter = std::async(std::launch::async, [&] { return cancelled.wait_until_complete(30s); });
  // Gives the other thread time to be inside the wait, so that the cancel has to wake it.
  std::this_thread::sleep_for(20ms);
  cancelled.cancel();
  EXPECT_EQ(cancelled_waiter.get(), VirtualFileBuffer::Wait::aborted);
}

// The directory does not exist, so the write cannot succeed. The buffer then marks itself
// cancelled, and no caller has to do so.
TEST_F(BufferTest, AFailedWriteCancelsTheFile) {
  VirtualFileBuffer gone("x", dir_.path() / "missing" / "x", 4);
  EXPECT_FALSE(gone.append(Bytes{1}));
  EXPECT_TRUE(gone.is_cancelled());
}

// The rows fix the precedence. A cancelled session beats a requested drop, and in a physical drag
// Escape beats a released button. A synthetic drag ignores both inputs, so with Escape down and
// the button up it still proceeds.
TEST(NextDragStep, PhysicalDragsFollowTheMouseAndEveryDragFollowsThePeer) {
  struct Case {
    bool physical, escape, left_down, cancelled, drop_requested;
    DragStep step;
  };
  const std::vector<Case> cases{
      {true, false, true, false, false, DragStep::proceed},
      {true, true, true, false, false, DragStep::cancel},
      {true, true, false, false, false, DragStep::cancel},  // Escape first
      {true, false, false, false, false, DragStep::drop},
      {true, false, true, true, false, DragStep::cancel},
      {true, false, true, false, true, DragStep::drop},
      {false, true, false, false, false, DragStep::proceed},  // synthetic: keys and buttons ignored
      {false, false, true, false, true, DragStep::drop},
      {false, false, true, true, true, DragStep::cancel},  // cancel first
  };
  for (const auto& c : cases) {
    DragSession session;
    session.physical = c.physical;
    session.cancelled = c.cancelled;
    session.drop_requested = c.drop_requested;
    // On a failure the five flags are printed as digits in the order of the struct: 10100 is a
    // physical drag with the button down and nothing else set.
    EXPECT_EQ(next_drag_step(session, c.escape, c.left_down), c.step)
        << c.physical << c.escape << c.left_down << c.cancelled << c.drop_requested;
  }
}

}  // namespace
}  // namespace velto::windows_drag
