// XTest injection cost per event through the injector (its lock, key resolution and flush) against
// the bare XTest request and flush on a connection of its own, on the same display; and how long
// what a killed program held through the injector stays held, against the program letting go itself.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "platform/input_injection.hpp"
#include "../bench_figures.hpp"
#include "support/x11_keyboards.hpp"
#include "support/xtest_connection.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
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

// How a program that holds input through the injector ends.
enum class End { Killed, LetsGo };

// A forked program holds a key, a modifier and a button through the injector, then is killed
// (SIGKILL) or told to let go (it closes the injector and exits); the milliseconds from then until
// all three are up and the XTest keyboard repeats again, or -1 when they are not within 5 s.
double held_after_end(const std::string& display, velto::test::XConnection& x, int xtest, End end) {
  using namespace std::chrono_literals;
  auto repeats = [&] { return velto::test::repeat_keys_on(x.display(), xtest); };
  auto all_held = [&] { return x.held(XK_a) && x.held(XK_Control_L) && x.button_mask() != 0 && !repeats(); };
  auto all_up = [&] { return !x.held(XK_a) && !x.held(XK_Control_L) && x.button_mask() == 0 && repeats(); };
  int ready[2], go[2];
  if (pipe(ready) != 0) return -1;
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  const pid_t program = fork();
  if (program == 0) {
    close(ready[0]);
    close(go[1]);
    auto opened = velto::platform::open_input_injector(display);
    const bool held = opened.ok() && opened.value()->key(0x41, true) && opened.value()->key(0xA2, true) &&
                      opened.value()->button(velto::platform::InjectedButton::Left, true);
    const char answer = held ? 'y' : 'n';
    [[maybe_unused]] auto written = write(ready[1], &answer, 1);
    char word = 0;
    if (read(go[0], &word, 1) == 1 && held) opened.value().reset();
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char answer = 0;
  const bool held = program > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y' &&
                    velto::bench::wait_for(all_held, 2s, 1ms);
  close(ready[0]);
  const auto ended = std::chrono::steady_clock::now();
  if (!held || end == End::Killed) {
    if (program > 0) kill(program, SIGKILL);
  } else if (write(go[1], "q", 1) != 1) {
    kill(program, SIGKILL);
  }
  const bool up = held && velto::bench::wait_for(all_up, 5s, 1ms);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended).count();
  close(go[1]);
  if (program > 0) waitpid(program, nullptr, 0);
  return up ? ms : -1;
}

void BM_GuardRelease(benchmark::State& state) {
  constexpr int kRounds = 10;
  for ([[maybe_unused]] auto _ : state) {
    velto::test::Xvfb server;
    if (!server.running()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    velto::test::XConnection x(server.display());
    const int xtest = x.open() ? velto::test::slave_keyboard(x.display(), true) : -1;
    if (xtest < 0) {
      state.SkipWithError("no XTest keyboard on the display");
      return;
    }
    // Rounds of either kind take turns, so a load that comes and goes weighs on both alike.
    std::vector<double> killed, let_go;
    for (int round = 0; round < kRounds; ++round) {
      killed.push_back(held_after_end(server.display(), x, xtest, End::Killed));
      let_go.push_back(held_after_end(server.display(), x, xtest, End::LetsGo));
      if (killed.back() < 0 || let_go.back() < 0) {
        state.SkipWithError(killed.back() < 0 ? "a killed program's input was not let go within 5 s"
                                              : "a program's input was not let go within 5 s of its closing");
        return;
      }
    }
    std::sort(killed.begin(), killed.end());
    std::sort(let_go.begin(), let_go.end());
    velto::bench::print_bench_line("guard_release_ms", killed[kRounds / 2], "ms", let_go[kRounds / 2]);
    velto::bench::print_bench_line("guard_release_max_ms", killed.back(), "ms", let_go.back());
  }
}
BENCHMARK(BM_GuardRelease)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
