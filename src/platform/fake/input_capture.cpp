/*
 * Drives a sink from a queue instead of real input devices. A test pushes events from its own
 * thread; run takes them in batches, passes each to the sink, stores the verdict and ticks once
 * per round. mutex_ guards the shared state but is released around calls to the sink, which may
 * call back in and lock it. changed_ wakes both the loop and the test's waits.
 */
#include "platform/fake/input_capture.hpp"

#include <algorithm>

namespace velto::platform::fake {

void FakeInputCapture::fail_start(std::string text) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(text);
}

void FakeInputCapture::push(CapturedEvent event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void FakeInputCapture::queue_enter_results(std::vector<ExclusiveResult> results) {
  std::lock_guard lock(mutex_);
  // Added behind answers not yet used, so repeated calls build one sequence.
  enter_results_.insert(enter_results_.end(), results.begin(), results.end());
}

bool FakeInputCapture::wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is a total since construction: once three events were delivered, waiting for three
  // returns at once.
  return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
}

bool FakeInputCapture::wait_running(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Tests the current state, so a run that failed to start or has already ended gives false after
  // the timeout.
  return changed_.wait_for(lock, timeout, [&] { return running_; });
}

std::vector<FakeInputCapture::Delivery> FakeInputCapture::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::size_t FakeInputCapture::ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

std::vector<PhysicalPoint> FakeInputCapture::enter_calls() const {
  std::lock_guard lock(mutex_);
  return enter_calls_;
}

std::size_t FakeInputCapture::leave_calls() const {
  std::lock_guard lock(mutex_);
  return leave_calls_;
}

bool FakeInputCapture::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void FakeInputCapture::run(CaptureSink& sink, const std::atomic<bool>& stop, const ReadyReport& ready) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    failure = start_failure_;
    run_thread_ = std::this_thread::get_id();
  }
  if (failure) {
    ready(fail(*failure));
    return;
  }
  // running_ is still false here, so enter_exclusive called from the ready report answers Failed.
  ready(success());
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  changed_.notify_all();
  while (!stop.load()) {
    std::deque<CapturedEvent> batch;
    // The sink is asked without the lock: it may call back into the capture.
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(settings_.tick_interval);
    // The sink can only shorten the wait: with a 10 ms interval, an answer of 4 ms gives 4 and one
    // of 25 ms leaves 10. Setting stop does not wake the wait, so it is noticed a round later.
    if (std::optional<std::chrono::microseconds> within = sink.next_tick_within()) wait = std::min(wait, *within);
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, wait, [&] { return !queue_.empty(); });
      // Takes the whole queue, or nothing after a timeout. Events pushed during delivery wait for
      // the next round, after this round's tick.
      batch.swap(queue_);
    }
    // The sink runs without the lock: it may call enter_exclusive and friends.
    for (auto& event : batch) {
      const Verdict verdict = sink.on_event(event);
      {
        std::lock_guard lock(mutex_);
        // The event is moved only now that the sink is done with it.
        deliveries_.push_back({std::move(event), verdict, exclusive_});
      }
      changed_.notify_all();
    }
    sink.on_tick();
    std::lock_guard lock(mutex_);
    ++ticks_;
  }
  // Counts as a leave call only if exclusive mode was still on.
  leave_exclusive();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    run_thread_ = {};
  }
  changed_.notify_all();
}

ExclusiveResult FakeInputCapture::enter_exclusive(PhysicalPoint park) {
  std::lock_guard lock(mutex_);
  enter_calls_.push_back(park);
  // The park point is already recorded, but a call refused here uses up no queued answer.
  if (!running_ || std::this_thread::get_id() != run_thread_) return ExclusiveResult::Failed;
  ExclusiveResult result = ExclusiveResult::Entered;
  if (!enter_results_.empty()) {
    result = enter_results_.front();
    enter_results_.pop_front();
  }
  if (result == ExclusiveResult::Entered) exclusive_ = true;
  return result;
}

void FakeInputCapture::leave_exclusive() {
  std::lock_guard lock(mutex_);
  if (!exclusive_) return;
  exclusive_ = false;
  ++leave_calls_;
}

bool FakeInputCapture::exclusive() const {
  std::lock_guard lock(mutex_);
  return exclusive_;
}

}  // namespace velto::platform::fake
