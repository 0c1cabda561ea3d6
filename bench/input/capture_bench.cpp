// Capture-to-sink latency: an XTest relative move from another connection until the capture's
// sink holds it, against the same move reaching a bare XInput2 raw-event listener.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/x11_capture.hpp"
#include "bare_listener.hpp"
#include "../bench_figures.hpp"
#include "support/xvfb.hpp"


namespace {

using Clock = velto::bench::BenchClock;
using velto::bench::Spread;
using velto::bench::spread;
constexpr int kSamples = 10000;

using velto::bench::Arrivals;

// Moves the pointer by one pixel to and fro `kSamples` times, each time waiting for it to arrive.
std::vector<double> measure(Display* injector, Arrivals& arrivals) {
  // Exactly one sample per move, in microseconds. A move that never shows up is recorded as the
  // full one-second wait, 1,000,000, so losses push the upper percentiles up instead of vanishing.
  std::vector<double> samples;
  samples.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    // Read before the move is injected; read afterwards, a fast arrival could already be included
    // and the wait would run to the deadline.
    const int before = arrivals.count.load();
    const auto start = Clock::now();
    // Even passes go right and odd ones left, so the pointer stays within a pixel of its start.
    XTestFakeRelativeMotionEvent(injector, (i % 2 == 0) ? 1 : -1, 0, CurrentTime);
    // Xlib buffers requests, and the spin below makes no X call that would send this one.
    XFlush(injector);
    const auto deadline = start + std::chrono::seconds(1);
    while (arrivals.count.load() == before && Clock::now() < deadline) {
    }
    const bool arrived = arrivals.count.load() != before;
    // The end is the time the receiving thread noted, so this thread's delay in leaving the spin
    // is not counted. `arrived()` stores `last` before raising `count`, so a changed count
    // guarantees a fresh time.
    const auto end = arrived ? Clock::time_point(Clock::duration(arrivals.last.load())) : deadline;
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return samples;
}

class CountingSink final : public velto::platform::CaptureSink {
 public:
  explicit CountingSink(Arrivals& arrivals) : arrivals_(arrivals) {}
  velto::platform::Verdict on_event(const velto::platform::CapturedEvent& event) override {
    if (std::holds_alternative<velto::platform::MouseMove>(event)) arrivals_.arrived();
    return velto::platform::Verdict::Swallow;
  }
  // Takes the task under the lock but runs it after release, so a task may itself call `post`. The
  // swap empties the slot, so each task runs once.
  void on_tick() override {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      task.swap(task_);
    }
    if (task) task();
  }
  // There is a single slot: a task posted before the last one was taken replaces it.
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
  }

 private:
  Arrivals& arrivals_;
  std::mutex mutex_;
  std::function<void()> task_;
};

std::vector<double> capture_samples(const std::string& display_name, Display* injector, bool exclusive) {
  Arrivals arrivals;
  CountingSink sink(arrivals);
  auto capture = velto::platform::x11::make_x11_input_capture(display_name);
  std::atomic<bool> stop{false}, ready{false};
  std::thread thread([&] { capture->run(sink, stop, [&](const velto::Status& s) { ready = s.ok(); }); });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (exclusive) {
    std::atomic<bool> entered{false};
    // Posted so that it runs from the sink's `on_tick`, not on this thread; sampling waits until
    // the exclusive state is confirmed.
    sink.post([&] { entered = capture->enter_exclusive({1000, 500}) == velto::platform::ExclusiveResult::Entered; });
    while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto samples = measure(injector, arrivals);
  // The thread's lambda refers to locals of this function, so it must be joined before they go out
  // of scope.
  stop = true;
  thread.join();
  return samples;
}

// The baseline: the bare XI2 listener.
std::vector<double> bare_samples(const std::string& display_name, Display* injector) {
  Arrivals arrivals;
  velto::bench::BareListener listener(display_name, arrivals);
  return measure(injector, arrivals);
}

void print(const char* name, double value, double baseline) {
  velto::bench::print_bench_line(name, value, baseline, 1);
}

void BM_CaptureToSink(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    velto::test::Xvfb server;
    if (!server.running()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    Display* injector = XOpenDisplay(server.display().c_str());
    XWarpPointer(injector, None, XDefaultRootWindow(injector), 0, 0, 0, 0, 1000, 500);
    // Waits until the server has handled the warp, before any listener connects, so it cannot
    // count as an arrival.
    XSync(injector, False);
    const Spread bare = spread(bare_samples(server.display(), injector));
    const Spread local = spread(capture_samples(server.display(), injector, false));
    const Spread exclusive = spread(capture_samples(server.display(), injector, true));
    XCloseDisplay(injector);
    print("capture_to_sink_local_median", local.median_us, bare.median_us);
    print("capture_to_sink_local_p99", local.p99_us, bare.p99_us);
    print("capture_to_sink_exclusive_median", exclusive.median_us, bare.median_us);
    print("capture_to_sink_exclusive_p99", exclusive.p99_us, bare.p99_us);
  }
}
// One iteration is enough, as the body gathers 10,000 samples for each of three setups.
BENCHMARK(BM_CaptureToSink)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
