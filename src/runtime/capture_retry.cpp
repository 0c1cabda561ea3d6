/*
 * Keeps one thread that sleeps until a due time, calls the start function, and then either sets
 * the next due time or takes over the started capture and ends. mutex_ covers what that thread
 * shares with wake() and opened(). The destructor joins the thread first, which is why it can read
 * the capture's members without the lock.
 */
#include "runtime/capture_retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/log.hpp"

namespace velto::runtime {

std::chrono::milliseconds capture_retry_delay(int failures) {
  // The clamp bounds the shift for any count: 1 gives 1 << 0 = 1 s, 5 gives 16 s, and 6 or more
  // gives 32, cut to 30 s.
  const int doublings = std::clamp(failures - 1, 0, 5);
  return std::chrono::seconds(std::min(1 << doublings, 30));
}

ComponentStatus capture_retrying_status(const std::string& failure, std::chrono::milliseconds delay) {
  return {"error", fmt::format("{}; retrying in {} s.", failure,
                               std::chrono::duration_cast<std::chrono::seconds>(delay).count())};
}

CaptureRetry::CaptureRetry(Start start, Report report, const platform::Clock& clock, std::string first_failure)
    : start_(std::move(start)), report_(std::move(report)), clock_(clock) {
  // The first try is due one delay after the start that failed, whenever the thread gets going.
  thread_ = std::jthread([this, failure = std::move(first_failure), due = clock_.monotonic() + capture_retry_delay(1)](
                             const std::stop_token& stopping) { run(stopping, failure, due); });
}

CaptureRetry::~CaptureRetry() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // The thread is gone: what it left running is only ours now.
  if (capture_stop_) capture_stop_->store(true);
  capture_.reset();
}

void CaptureRetry::wake() {
  std::function<void()> capture_wake;
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    // Copied so that the capture's own wake is called after mutex_ is released.
    capture_wake = capture_wake_;
  }
  changed_.notify_all();
  if (capture_wake) capture_wake();
}

bool CaptureRetry::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool CaptureRetry::wait_until(const std::stop_token& stopping, platform::Clock::Monotonic due) {
  std::unique_lock lock(mutex_);
  // The wait runs in real time but `due` is on clock_, so a time-out or a wake only leads to
  // another look at the clock.
  for (auto now = clock_.monotonic(); now < due; now = clock_.monotonic()) {
    woken_ = false;
    if (changed_.wait_for(lock, stopping, due - now, [this] { return woken_; }); stopping.stop_requested()) return false;
  }
  return !stopping.stop_requested();
}

void CaptureRetry::run(const std::stop_token& stopping, std::string failure, platform::Clock::Monotonic due) {
  for (int failures = 1;; ++failures) {
    if (!wait_until(stopping, due)) return;
    // A fresh flag for each try, because a failed try has its flag set.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CaptureStatuses started = start_(stop);
    if (started.ended) {
      stop->store(true);
      started.running.reset();
      failure = started.capture.detail;
      due = clock_.monotonic() + capture_retry_delay(failures + 1);
      log::get(log::kInput)->warn("input capture did not start, trying again: {}", failure);
      if (stopping.stop_requested()) return;
      report_(capture_retrying_status(failure, capture_retry_delay(failures + 1)));
      continue;
    }
    {
      // Stored even when a stop was requested during start_, since the destructor needs the flag
      // and the capture to end it.
      std::lock_guard lock(mutex_);
      capture_stop_ = std::move(stop);
      capture_ = std::move(started.running);
      capture_wake_ = std::move(started.wake);
      opened_ = true;
    }
    log::get(log::kInput)->info("input capture started after {} failed start(s)", failures);
    if (!stopping.stop_requested()) report_(started.capture);
    return;
  }
}

}  // namespace velto::runtime
