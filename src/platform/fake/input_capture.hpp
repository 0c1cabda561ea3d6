// An input capture that replays the events a test pushes, and records what the sink answered,
// every tick and every use of exclusive mode.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/input_capture.hpp"

namespace velto::platform::fake {

class FakeInputCapture final : public InputCapture {
 public:
  struct Delivery {
    CapturedEvent event;
    Verdict verdict;
    bool exclusive;  // whether exclusive mode held when the sink saw it
  };

  explicit FakeInputCapture(CaptureSettings settings = {}) : settings_(settings) {}

  // The next run reports this failure and returns at once.
  void fail_start(std::string text);
  // Queued for the running loop (or the next run), delivered in order.
  void push(CapturedEvent event);
  // The next answers of enter_exclusive, in order; Entered once they are used up.
  void queue_enter_results(std::vector<ExclusiveResult> results);
  // Exclusive mode ends on the backend's own account (a session lock, the screen saver).
  void end_exclusive_on_its_own();
  // The display connection breaks: the running loop ends exclusive mode and returns.
  void lose_connection();

  // Waits until `count` events in all reached the sink; false on timeout.
  bool wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until run gave its ready report; false on timeout.
  bool wait_running(std::chrono::milliseconds timeout) const;
  std::vector<Delivery> deliveries() const;
  std::size_t ticks() const;
  std::vector<PhysicalPoint> enter_calls() const;  // park points asked for, in order
  std::size_t leave_calls() const;
  bool running() const;

  void run(CaptureSink& sink, const std::atomic<bool>& stop, const ReadyReport& ready) override;
  // Fails unless called on the thread inside run, like the real one.
  ExclusiveResult enter_exclusive(PhysicalPoint park) override;
  void leave_exclusive() override;
  bool exclusive() const override;

 private:
  const CaptureSettings settings_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> start_failure_;
  std::deque<CapturedEvent> queue_;
  std::deque<ExclusiveResult> enter_results_;
  std::vector<Delivery> deliveries_;
  std::vector<PhysicalPoint> enter_calls_;
  std::size_t leave_calls_ = 0;
  std::size_t ticks_ = 0;
  bool running_ = false;
  bool exclusive_ = false;
  bool connection_lost_ = false;
  std::thread::id run_thread_;
};

}  // namespace velto::platform::fake
