// What the benchmarks share: the median and 99th percentile of a run's samples, the "bench:" line
// that sets a figure beside the baseline measured in the same run, and the wait for a condition.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace velto::bench {

struct Spread {
  double median_us = 0;
  double p99_us = 0;
};

inline Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// A figure in microseconds, with the given number of decimals.
inline void print_bench_line(const char* name, double value, double baseline, int decimals) {
  std::printf("bench: %s %.*f us baseline %.*f ratio %.2f\n", name, decimals, value, decimals, baseline,
              value / baseline);
}

// A figure in any unit; a zero baseline gives the ratio 0.
inline void print_bench_line(const char* name, double value, const char* unit, double baseline) {
  std::printf("bench: %s %.2f %s baseline %.2f ratio %.3f\n", name, value, unit, baseline,
              baseline > 0 ? value / baseline : 0.0);
  std::fflush(stdout);
}

// Waits until `done` holds, up to `limit`, looking every `every`; answers whether it held.
template <class Fn>
bool wait_for(Fn done, std::chrono::microseconds limit,
              std::chrono::microseconds every = std::chrono::microseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace velto::bench
