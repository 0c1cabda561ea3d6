// XTest injection cost per event through the injector (its lock, key resolution and flush) against
// the bare XTest request and flush on a connection of its own, on the same display.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/input_injection.hpp"
#include "../bench_figures.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
using velto::bench::Spread;
using velto::bench::spread;
constexpr int kInjectSamples = 10000;

Spread time_each(const std::function<void(int)>& inject) {
  std::vector<double> samples;
  samples.reserve(kInjectSamples);
  for (int i = 0; i < kInjectSamples; ++i) {
    auto start = Clock::now();
    inject(i);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return spread(std::move(samples));
}

void report(const char* name, double value, double baseline) {
  velto::bench::print_bench_line(name, value, baseline, 2);
}

void BM_InjectionCost(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    velto::test::Xvfb server;
    if (!server.running()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    auto opened = velto::platform::open_input_injector(server.display());
    Display* bare = XOpenDisplay(server.display().c_str());
    if (!opened.ok() || bare == nullptr) {
      state.SkipWithError("cannot reach the display");
      return;
    }
    velto::platform::InputInjector& injector = *opened.value();
    const KeyCode a_key = XKeysymToKeycode(bare, 'a');

    Spread bare_move = time_each([&](int i) {
      XTestFakeRelativeMotionEvent(bare, i % 2 == 0 ? 1 : -1, 0, CurrentTime);
      XFlush(bare);
    });
    Spread move = time_each([&](int i) { (void)injector.move_relative(i % 2 == 0 ? 1 : -1, 0); });
    Spread bare_key = time_each([&](int i) {
      XTestFakeKeyEvent(bare, a_key, i % 2 == 0 ? True : False, CurrentTime);
      XFlush(bare);
    });
    Spread key = time_each([&](int i) { (void)injector.key(0x41, i % 2 == 0); });
    XSync(bare, False);
    XCloseDisplay(bare);

    report("inject_move_median", move.median_us, bare_move.median_us);
    report("inject_move_p99", move.p99_us, bare_move.p99_us);
    report("inject_key_median", key.median_us, bare_key.median_us);
    report("inject_key_p99", key.p99_us, bare_key.p99_us);
  }
}
BENCHMARK(BM_InjectionCost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
