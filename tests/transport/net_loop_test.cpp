// The network thread's loop: its timers, work posted from other threads, stopping, another
// thread taking the loop's turn while it sleeps, and a watched descriptor.
#include "quic_transport/net_loop.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using Clock = NetLoop::Clock;

std::unique_ptr<NetLoop> make_loop() {
  auto loop = NetLoop::create();
  EXPECT_TRUE(loop.ok()) << (loop.ok() ? "" : loop.error());
  return std::move(loop).value();
}

// A loop on a thread of its own, stopped and joined at the end of the test.
struct Running {
  std::unique_ptr<NetLoop> loop = make_loop();
  std::thread thread;
  void start() {
    thread = std::thread([this] { loop->run(nullptr, std::chrono::nanoseconds(0)); });
  }
  void end() {
    loop->stop();
    if (thread.joinable()) thread.join();
  }
  ~Running() { end(); }
};

// Polls the condition for up to 5 s.
template <class Condition>
bool eventually(Condition condition) {
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (condition()) return true;
  }
  return false;
}

TEST(NetLoop, TimersFireInTheirOrderAndReArmingOrCancellingReplacesTheArming) {
  auto loop = make_loop();
  std::vector<std::string> fired;
  LoopTimer late(*loop), early(*loop), moved(*loop), cancelled(*loop), last(*loop);
  const auto now = Clock::now();
  late.arm_at(now + 30ms, [&] { fired.push_back("late"); });
  early.arm_at(now + 10ms, [&] { fired.push_back("early"); });
  moved.arm_at(now + 5ms, [&] { fired.push_back("moved first"); });
  moved.arm_at(now + 20ms, [&] { fired.push_back("moved"); });
  cancelled.arm_at(now + 1ms, [&] { fired.push_back("cancelled"); });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.armed());
  // The last timer stops the loop; a destroyed timer never fires.
  last.arm_at(now + 40ms, [&] { loop->stop(); });
  {
    LoopTimer gone(*loop);
    gone.arm_at(now + 2ms, [&] { fired.push_back("gone"); });
  }
  loop->run(nullptr, std::chrono::nanoseconds(0));
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "moved", "late"}));
  EXPECT_GE(Clock::now() - now, 40ms);
}

TEST(NetLoop, ACallbackMayReArmOrDestroyItsOwnTimer) {
  auto loop = make_loop();
  int ticks = 0;
  LoopTimer ticker(*loop);
  std::function<void()> tick = [&] {
    if (++ticks < 3) ticker.arm_after(1ms, tick);
  };
  ticker.arm_after(1ms, tick);
  auto owned = std::make_unique<LoopTimer>(*loop);
  bool destroyed = false;
  owned->arm_after(2ms, [&] {
    owned.reset();
    destroyed = true;
  });
  LoopTimer stop(*loop);
  stop.arm_after(30ms, [&] { loop->stop(); });
  loop->run(nullptr, std::chrono::nanoseconds(0));
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(destroyed);
}

// A sleeping loop wakes for work posted by another thread, for the wake of work kept outside its
// queue, and for a stop, each without any timer to end its wait.
TEST(NetLoop, OtherThreadsWakeTheSleepingLoopWithPostsOutsideWorkAndStop) {
  Running running;
  std::atomic<int> outside{0}, taken{0}, posted{0};
  running.thread = std::thread([&] {
    running.loop->run(
        [&]() -> std::size_t {
          const int waiting = outside.exchange(0);
          taken += waiting;
          return static_cast<std::size_t>(waiting);
        },
        std::chrono::nanoseconds(0));
  });
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(2ms);  // long enough for the loop to fall asleep again
    running.loop->post([&] { ++posted; });
    ++outside;
    running.loop->wake().notify();
    ASSERT_TRUE(eventually([&] { return posted == i + 1 && taken == i + 1; })) << "round " << i;
  }
  running.loop->stop();
  running.thread.join();
  EXPECT_TRUE(running.loop->stopped());
}

// Work that another thread brings after the loop last looked and before it says that it sleeps
// writes no wake-up: the loop looks once more after saying so. Each round starts with the loop
// asleep and no timer armed; an item outside the queue comes from inside `more` at the first look
// of a pass, a post from inside a due timer's callback (after the pass polled the queue).
TEST(NetLoop, WorkThatComesJustBeforeTheLoopSleepsIsNotLeftWaiting) {
  Running running;
  NetLoop& loop = *running.loop;
  std::atomic<int> outside{0}, taken{0}, posted{0};
  std::atomic<bool> bring{false};  // the next look brings an item outside the queue
  running.thread = std::thread([&] {
    loop.run(
        [&]() -> std::size_t {
          const int waiting = outside.exchange(0);
          taken += waiting;
          if (bring.exchange(false)) {
            std::thread([&] {
              ++outside;
              loop.wake().notify();
            }).join();
          }
          return static_cast<std::size_t>(waiting);
        },
        std::chrono::nanoseconds(0));
  });
  LoopTimer timer(loop);
  for (int round = 0; round < 10; ++round) {
    const bool post = round % 2 == 1;
    // Asleep: a guest gets the turn only then. A timer it arms wakes the loop as it leaves.
    ASSERT_TRUE(eventually([&] {
      return loop.run_as_guest([&] {
        if (post) timer.arm_at(Clock::now(), [&] { std::thread([&] { loop.post([&] { ++posted; }); }).join(); });
      });
    })) << "round " << round;
    if (!post) {
      bring = true;
      loop.wake().notify();
    }
    ASSERT_TRUE(eventually([&] { return taken + posted == round + 1; })) << "round " << round;
  }
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(posted, 5);
}

TEST(NetLoop, AnotherThreadDoesTheLoopsWorkItselfOnlyWhileTheLoopSleeps) {
  Running running;
  NetLoop& loop = *running.loop;
  std::atomic<std::thread::id> loop_thread;
  running.thread = std::thread([&] {
    loop_thread = std::this_thread::get_id();
    loop.run(nullptr, std::chrono::nanoseconds(0));
  });
  const auto me = std::this_thread::get_id();
  std::thread::id worked_on;
  std::promise<std::thread::id> deferred_ran_on;
  bool guest_inside = false;
  // The loop falls asleep soon; the guest's own work runs here, before the call returns, and what
  // it leaves for later wakes the loop, on whose thread it runs (no timer is armed to wake it).
  ASSERT_TRUE(eventually([&] {
    return loop.run_as_guest([&] {
      worked_on = std::this_thread::get_id();
      guest_inside = loop.guest_turn();
      loop.defer([&] { deferred_ran_on.set_value(std::this_thread::get_id()); });
    });
  }));
  EXPECT_EQ(worked_on, me);
  EXPECT_TRUE(guest_inside);
  auto deferred = deferred_ran_on.get_future();
  ASSERT_EQ(deferred.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(deferred.get(), loop_thread.load());

  // Busy with a task: no guest.
  std::promise<void> release;
  std::atomic<bool> busy{false};
  loop.post([&, held = release.get_future().share()] {
    busy = true;
    held.wait();
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  bool ran_while_busy = false;
  EXPECT_FALSE(loop.run_as_guest([&] { ran_while_busy = true; }));
  EXPECT_FALSE(ran_while_busy);
  release.set_value();

  // The loop's own thread has the turn already, as no guest: asking again returns at once.
  std::promise<bool> own;
  loop.post([&] { own.set_value(!loop.guest_turn() && loop.run_as_guest([] {})); });
  auto own_answer = own.get_future();
  ASSERT_EQ(own_answer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(own_answer.get());

  running.end();
  EXPECT_FALSE(loop.run_as_guest([] {}));
}

TEST(NetLoop, ATimerThatAGuestArmsFiresThoughTheLoopSleptUntilLaterOrForEver) {
  for (const bool far_timer : {true, false}) {
    SCOPED_TRACE(far_timer ? "asleep until a timer a minute away" : "asleep with no timer");
    Running running;
    NetLoop& loop = *running.loop;
    LoopTimer far(loop), soon(loop);
    if (far_timer) far.arm_after(60s, [] {});
    running.start();
    std::promise<void> fired;
    ASSERT_TRUE(eventually([&] {
      return loop.run_as_guest([&] { soon.arm_after(1ms, [&] { fired.set_value(); }); });
    }));
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    running.end();
  }
}

TEST(NetLoop, AWatchedDescriptorIsReportedReadableThenWritableOnRequest) {
  auto loop = make_loop();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(loop->watch(pair[0], [&](std::uint32_t events) {
                    seen.push_back(events);
                    char byte;
                    while (::recv(pair[0], &byte, 1, 0) == 1) {
                    }
                    if ((events & EPOLLOUT) != 0) {
                      loop->want_write(pair[0], false);
                      loop->stop();
                    } else {
                      loop->want_write(pair[0], true);
                    }
                  }).ok());
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  LoopTimer guard(*loop);
  guard.arm_after(5s, [&] { loop->stop(); });
  loop->run(nullptr, std::chrono::nanoseconds(0));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0] & EPOLLIN, 0u);
  EXPECT_NE(seen[1] & EPOLLOUT, 0u);
  loop->forget(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace velto::transport
