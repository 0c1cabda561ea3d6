// The network thread's loop: one epoll set for the endpoint's socket and for the wake-up that other
// threads send, the thread's timers kept here and waited for in the epoll timeout (nothing to re-arm
// in the kernel as packets move a connection's timer), and posted work in an asio queue that owns
// no descriptor of its own. A wake-up costs one epoll wait and the work it brings.
//
// The loop's state is touched by the thread that has its turn: the loop's own thread, which gives
// the turn up only while it sleeps, or another thread that takes it then (run_as_guest) to do a
// small piece of work itself instead of waking the loop for it. A guest does only that piece: what
// it leaves for later wakes the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "common/result.hpp"
#include "quic_transport/hand_off_queue.hpp"

namespace velto::transport {

class NetLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // "failed to start QUIC runtime: {cause}" when the system refuses the epoll set or the eventfd.
  static Result<std::unique_ptr<NetLoop>> create();
  ~NetLoop();
  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;

  // Work for the loop's thread, from any thread.
  template <class Work>
  void post(Work&& work) {
    asio::post(io_, std::forward<Work>(work));
    wake_.notify();
  }
  // Work for the loop's thread from the thread with the turn: the loop runs it in its next pass,
  // and when a guest queued it, the loop is woken for it as the guest leaves.
  template <class Work>
  void defer(Work&& work) {
    asio::post(io_, std::forward<Work>(work));
    if (guest_) guest_deferred_ = true;
  }
  // Whether the thread with the turn is a guest (for that thread only).
  bool guest_turn() const { return guest_; }
  // For producers of work kept outside the queue (see run's `more`): notify after every push.
  WakeSignal& wake() { return wake_; }

  // Runs `work` on the calling thread with the loop's turn, while the loop sleeps, and nothing else:
  // the loop is woken for the work that it deferred, and when a timer it armed is due before the
  // loop would have woken. Returns false, running nothing, when the loop is busy or stopped, or
  // when the caller already has its turn (the loop's own thread).
  template <class Work>
  bool run_as_guest(Work&& work) {
    if (!enter_as_guest()) return false;
    struct Leave {
      NetLoop* loop;
      ~Leave() { loop->leave_as_guest(); }
    } leave{this};
    std::forward<Work>(work)();
    return true;
  }

  // Calls on_event with epoll's event bits while fd is readable or has an error, and while it is
  // writable once want_write is on. The callback must not forget its own descriptor.
  Status watch(int fd, std::function<void(std::uint32_t events)> on_event);
  void want_write(int fd, bool on);
  void forget(int fd);

  // Runs until stop(): `more` (work outside the queue, answering how much it did), the queue, the
  // due timers, then one wait for the socket, the wake-up or the next timer. With a spin the loop
  // keeps looking for that long after its last work before it sleeps.
  void run(const std::function<std::size_t()>& more, std::chrono::nanoseconds spin);
  // Any thread.
  void stop();
  bool stopped() const { return io_.stopped(); }

 private:
  friend class LoopTimer;
  NetLoop(int epoll_fd);
  std::size_t fire_due_timers();
  // With `turn`, the turn is given up for the sleep (the callbacks run with it).
  void wait(std::optional<Clock::time_point> until, std::unique_lock<std::mutex>* turn);
  bool enter_as_guest();
  void leave_as_guest();
  std::optional<Clock::time_point> next_timer() const;

  int epoll_fd_ = -1;
  bool precise_wait_ = true;  // epoll_pwait2, with its timeout in nanoseconds
  WakeSignal wake_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  struct Watch {
    int fd;
    std::uint32_t events;
    std::function<void(std::uint32_t)> on_event;
  };
  std::vector<std::unique_ptr<Watch>> watches_;
  std::multimap<Clock::time_point, class LoopTimer*> timers_;
  std::mutex turn_;
  // Set by the loop's thread, with the turn, before it gives the turn up to sleep until sleep_until_.
  bool asleep_ = false;
  std::optional<Clock::time_point> sleep_until_;
  const NetLoop* guest_outer_ = nullptr;  // the guest's own turn_held, given back as it leaves
  bool guest_ = false;                     // the turn is a guest's
  bool guest_deferred_ = false;            // the guest deferred work to the loop
};

// A one-shot timer of the loop, for the thread with the loop's turn only: arming again replaces the
// earlier arming, and a cancelled or destroyed timer never calls. The callback may re-arm or
// destroy its timer.
class LoopTimer {
 public:
  explicit LoopTimer(NetLoop& loop) : loop_(loop) {}
  ~LoopTimer() { cancel(); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void arm_at(NetLoop::Clock::time_point when, std::function<void()> fire);
  void arm_after(NetLoop::Clock::duration after, std::function<void()> fire) {
    arm_at(NetLoop::Clock::now() + after, std::move(fire));
  }
  void cancel();
  bool armed() const { return slot_.has_value(); }

 private:
  friend class NetLoop;
  NetLoop& loop_;
  std::optional<std::multimap<NetLoop::Clock::time_point, LoopTimer*>::iterator> slot_;
  std::function<void()> fire_;
};

// Runs a worker thread's queue until it is stopped. With a spin, the thread keeps looking for work
// for that long after its last before it sleeps, so that work which follows soon costs no wake-up.
void run_workers(asio::io_context& io, std::chrono::nanoseconds spin);

}  // namespace velto::transport
