// What the input benchmarks share: the median and 99th percentile of a run's samples, and the
// "bench:" line that sets a figure beside its baseline.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace velto::bench {

struct Spread {
  double median_us = 0;
  double p99_us = 0;
};

inline Spread spread(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

inline void print_bench_line(const char* name, double value, double baseline, int decimals) {
  std::printf("bench: %s %.*f us baseline %.*f ratio %.2f\n", name, decimals, value, decimals, baseline,
              value / baseline);
}

}  // namespace velto::bench
