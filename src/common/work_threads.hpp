// Splitting one large job (an image's PNG strips, its base64 text and hash) over a few threads
// that live only as long as the job.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velto {

// Below this many bytes a pass over a buffer is not worth starting threads for.
inline constexpr std::size_t kThreadedWorkBytes = std::size_t{1} << 20;

// The threads one job may use: the processors, at most 8 (past that the memory, not the
// processors, holds such passes back).
inline std::size_t work_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Calls work(0) ... work(count - 1) on at most `threads` threads, the caller's among them, each
// piece taken by whichever thread is free. A thread that cannot be started leaves its share to the
// others. A piece that throws ends the handing out of pieces; once every thread is joined, the
// first exception goes on to the caller.
template <class Work>
void run_on_threads(std::size_t count, std::size_t threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto take = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      next.store(count);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(threads, count);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(take);
    } catch (const std::system_error&) {
      break;
    }
  }
  take();
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velto
