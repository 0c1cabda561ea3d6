// A capture that could not start (its display could not be opened) is started again while the
// input runtime runs: after 1, 2, 4, 8 and 16 s, then every 30 s, until it opens or the input
// runtime stops. The capture's status after every try is reported, so the page and the tray see
// that it is retrying.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "runtime/app_runtime.hpp"

namespace velto::runtime {

// The wait after the n-th failed start in a row (n from 1): 1, 2, 4, 8, 16 s, then 30 s.
std::chrono::milliseconds capture_retry_delay(int failures);
// The capture's status while it waits to try again after `failure`.
ComponentStatus capture_retrying_status(const std::string& failure, std::chrono::milliseconds delay);

class CaptureRetry {
 public:
  // Starts the capture, which runs until the given stop flag is set.
  using Start = std::function<CaptureStatuses(StopFlag)>;
  // Told on the retry thread of the capture's status after each try.
  using Report = std::function<void(const ComponentStatus&)>;

  // `first_failure` is the failure text of the start that already failed; the first try follows
  // one delay later.
  CaptureRetry(Start start, Report report, const platform::Clock& clock, std::string first_failure);
  // Stops the retries and the capture once it runs.
  ~CaptureRetry();
  CaptureRetry(const CaptureRetry&) = delete;
  CaptureRetry& operator=(const CaptureRetry&) = delete;

  // Has a running capture make a pass; while waiting, the clock is read again (a test moves it).
  void wake();
  // Whether a try has started the capture.
  bool opened() const;

 private:
  void run(const std::stop_token& stopping, std::string failure, platform::Clock::Monotonic due);
  // Waits until `due` on the clock; false when stopped first.
  bool wait_until(const std::stop_token& stopping, platform::Clock::Monotonic due);

  Start start_;
  Report report_;
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool woken_ = false;
  bool opened_ = false;
  StopFlag capture_stop_;  // the running capture's, once one runs
  std::shared_ptr<void> capture_;
  std::function<void()> capture_wake_;
  std::jthread thread_;  // last: it stops and is joined before the members above go
};

}  // namespace velto::runtime
