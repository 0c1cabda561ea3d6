#include "quic_transport/net_loop.hpp"

#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace velto::transport {
namespace {

constexpr int kMaxEvents = 16;

// The loop whose turn this thread has, if any (a loop's thread may be a guest of another loop).
thread_local const NetLoop* turn_held = nullptr;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Result<std::unique_ptr<NetLoop>> NetLoop::create() {
  auto refused = [](int error) { return fail(std::string("failed to start QUIC runtime: ") + std::strerror(error)); };
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return refused(errno);
  std::unique_ptr<NetLoop> loop(new NetLoop(fd));
  if (!loop->wake_.valid()) return refused(loop->wake_.error());
  // Edge-triggered: every write of a producer is a new edge, so the counter is never read back.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(fd, EPOLL_CTL_ADD, loop->wake_.fd(), &ev) != 0) return refused(errno);
  return loop;
}

NetLoop::NetLoop(int epoll_fd) : epoll_fd_(epoll_fd) {}

NetLoop::~NetLoop() {
  for (auto& [when, timer] : timers_) timer->slot_.reset();
  ::close(epoll_fd_);
}

Status NetLoop::watch(int fd, std::function<void(std::uint32_t)> on_event) {
  auto entry = std::make_unique<Watch>(Watch{fd, EPOLLIN, std::move(on_event)});
  epoll_event ev{};
  ev.events = entry->events;
  ev.data.ptr = entry.get();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return fail(std::strerror(errno));
  watches_.push_back(std::move(entry));
  return success();
}

void NetLoop::want_write(int fd, bool on) {
  for (auto& entry : watches_) {
    if (entry->fd != fd) continue;
    const std::uint32_t events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    if (entry->events == events) return;
    entry->events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = entry.get();
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    return;
  }
}

void NetLoop::forget(int fd) {
  std::erase_if(watches_, [&](const std::unique_ptr<Watch>& entry) {
    if (entry->fd != fd) return false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    return true;
  });
}

void NetLoop::stop() {
  io_.stop();
  wake_.notify();
}

std::optional<NetLoop::Clock::time_point> NetLoop::next_timer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

std::size_t NetLoop::fire_due_timers() {
  // Only those due now and armed before this pass: a callback that arms again for the past waits
  // for the next turn, after the socket had its own.
  const auto now = Clock::now();
  std::size_t fired = 0;
  for (std::size_t left = timers_.size(); left > 0 && !timers_.empty() && timers_.begin()->first <= now; --left) {
    LoopTimer* timer = timers_.begin()->second;
    timers_.erase(timers_.begin());
    timer->slot_.reset();
    std::function<void()> fire = std::move(timer->fire_);
    timer->fire_ = nullptr;
    ++fired;
    fire();
  }
  return fired;
}

void NetLoop::wait(std::optional<Clock::time_point> until, std::unique_lock<std::mutex>* turn) {
  if (turn != nullptr) {
    asleep_ = true;
    sleep_until_ = until;
    turn->unlock();
  }
  timespec timeout{};
  timespec* limit = nullptr;
  if (until) {
    const auto left = std::max<Clock::duration>(*until - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    limit = &timeout;
  }
  epoll_event events[kMaxEvents];
  int n = -1;
  do {
    if (precise_wait_) {
      n = ::epoll_pwait2(epoll_fd_, events, kMaxEvents, limit, nullptr);
      if (n < 0 && errno == ENOSYS) precise_wait_ = false;
    }
    if (!precise_wait_) {
      // A kernel before 5.11 waits in whole milliseconds: rounded up, a timer is never early.
      const long ms = limit == nullptr ? -1 : static_cast<long>(limit->tv_sec) * 1000 + (limit->tv_nsec + 999'999) / 1'000'000;
      n = ::epoll_wait(epoll_fd_, events, kMaxEvents, static_cast<int>(std::min<long>(ms, 1L << 30)));
    }
  } while (n < 0 && errno == EINTR);
  if (turn != nullptr) {
    turn->lock();
    asleep_ = false;
  }
  for (int i = 0; i < n; ++i) {
    auto* entry = static_cast<Watch*>(events[i].data.ptr);
    if (entry == nullptr) continue;  // the wake-up: its work is found by the next turn
    // A watch forgotten by an earlier callback of this batch may have gone: look it up.
    const bool live = std::any_of(watches_.begin(), watches_.end(),
                                  [entry](const std::unique_ptr<Watch>& w) { return w.get() == entry; });
    if (live) entry->on_event(events[i].events);
  }
}

void NetLoop::run(const std::function<std::size_t()>& more, std::chrono::nanoseconds spin) {
  // Timeouts end when asked, not up to 50 µs later: the pacing and acknowledgement timers of a LAN
  // connection are of that order.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  std::unique_lock turn(turn_);
  const NetLoop* outer = std::exchange(turn_held, this);
  auto idle_since = Clock::now();
  while (!io_.stopped()) {
    std::size_t ran = more ? more() : 0;
    ran += io_.poll();
    if (io_.stopped()) break;
    ran += fire_due_timers();
    if (spin.count() > 0) {
      const auto now = Clock::now();
      if (ran > 0) idle_since = now;
      if (now - idle_since < spin) {
        wait(now, nullptr);
        cpu_relax();
        continue;
      }
    }
    wake_.prepare_sleep();
    // Work that came before the flag was up would not have written the wake-up.
    std::size_t late = more ? more() : 0;
    late += io_.poll();
    if (late > 0 || io_.stopped()) {
      wake_.cancel_sleep();
      idle_since = Clock::now();
      continue;
    }
    wait(next_timer(), &turn);
    wake_.cancel_sleep();
  }
  turn_held = outer;
}

bool NetLoop::enter_as_guest() {
  if (turn_held == this) return false;
  std::unique_lock turn(turn_, std::try_to_lock);
  if (!turn || !asleep_ || io_.stopped()) return false;
  turn.release();
  guest_outer_ = std::exchange(turn_held, this);
  guest_ = true;
  return true;
}

void NetLoop::leave_as_guest() {
  // What the guest left for later is the loop's: work queued meanwhile, by the guest or by another
  // thread that is waking the loop, runs on the loop's thread, never on the guest's.
  const std::optional<Clock::time_point> next = next_timer();
  const bool sooner = next && (!sleep_until_ || *next < *sleep_until_);
  const bool deferred = std::exchange(guest_deferred_, false);
  guest_ = false;
  turn_held = guest_outer_;
  turn_.unlock();
  if (sooner || deferred) wake_.notify();
}

void LoopTimer::arm_at(NetLoop::Clock::time_point when, std::function<void()> fire) {
  cancel();
  fire_ = std::move(fire);
  slot_ = loop_.timers_.emplace(when, this);
}

void LoopTimer::cancel() {
  if (!slot_) return;
  loop_.timers_.erase(*slot_);
  slot_.reset();
  fire_ = nullptr;
}

void run_workers(asio::io_context& io, std::chrono::nanoseconds spin) {
  auto idle_since = NetLoop::Clock::now();
  while (!io.stopped()) {
    if (spin.count() > 0) {
      const std::size_t ran = io.poll();
      if (io.stopped()) break;
      const auto now = NetLoop::Clock::now();
      if (ran > 0) idle_since = now;
      if (now - idle_since < spin) {
        cpu_relax();
        continue;
      }
    }
    // Runs one ready handler, or sleeps until there is one.
    io.run_one();
    idle_since = NetLoop::Clock::now();
  }
}

}  // namespace velto::transport
