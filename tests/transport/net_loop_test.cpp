// The network thread's loop: its timers, work posted from other threads, stopping, and a watched
// descriptor.
#include "quic_transport/net_loop.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
  ~Running() {
    loop->stop();
    if (thread.joinable()) thread.join();
  }
};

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
  auto eventually = [](auto condition) {
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (condition()) return true;
    }
    return false;
  };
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
