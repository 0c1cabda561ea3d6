// What the clipboard sender and the receiving side share, one per process: the fingerprint of the
// content received last, the end of the window in which its echo is ignored, and the highest
// sequence number accepted from each origin.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "platform/clock.hpp"

namespace velto::clipboard {

// How long after a write the same content is taken for its echo.
inline constexpr std::chrono::milliseconds kEchoWindow{1200};

struct ClipboardSharedState {
  Guarded<std::optional<std::string>> written_fingerprint;
  Guarded<std::optional<platform::Clock::Monotonic>> echo_deadline;
  Guarded<std::map<std::string, std::uint64_t>> sequences;
  // Grows each time the receiving side records a written fingerprint. A watcher whose read began
  // before the latest recording must not take its content for a newer copy.
  std::atomic<std::uint64_t> recorded_writes{0};
};

}  // namespace velto::clipboard
