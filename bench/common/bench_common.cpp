// FNV-1a over the base64 text of a 3840x2160 RGBA image (44 MB), on the threads fnv1a_64 chooses,
// against the plain chain on one thread as the baseline; the median of 15 runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_figures.hpp"
#include "common/fnv1a.hpp"
#include "common/work_threads.hpp"

namespace {

constexpr int kRuns = 15;

double median_ms(const std::vector<std::uint8_t>& text, std::size_t threads, std::uint64_t& hash) {
  std::vector<double> samples;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    hash = velto::fnv1a_64(text, threads);
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  std::vector<std::uint8_t> text(std::size_t{3840} * 2160 * 4 / 3 * 4);
  std::mt19937 random(1);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (auto& symbol : text) symbol = static_cast<std::uint8_t>(kAlphabet[random() % 64]);
  std::uint64_t serial = 0, chunked = 0;
  const double serial_ms = median_ms(text, 1, serial);
  const double chunked_ms = median_ms(text, velto::work_threads(), chunked);
  if (serial != chunked) {
    std::fprintf(stderr, "the chunked hash differs from the plain chain\n");
    return 1;
  }
  velto::bench::print_bench_line("fnv1a_image_4k_text_ms", chunked_ms, "ms", serial_ms);
  return 0;
}
