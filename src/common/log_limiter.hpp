// LogLimiter keeps a line that any host can provoke from flooding the log: at most one line per
// kind in each period across all sources, and the line that passes says how many like it, from how
// many sources, were left out. The devices of this machine's layout (their addresses, set by
// set_own_sources) keep lines of their own: one per source and kind in each period, so a flood
// from other sources cannot hide what a real peer does. When a period ends with lines left out and
// no line comes to carry the count, the count is written on a line of its own, so a kind that goes
// quiet loses nothing. The kinds are the caller's texts: the table of kinds is bounded, and kinds
// beyond it share one entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace velto {

class LogLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Settings {
    std::chrono::milliseconds period{10'000};
    // The kinds with entries of their own (and the own sources' entries, each), at most.
    std::size_t max_kinds = 256;
    // The logger and level of the lines that carry a count on their own (a kind admitted with
    // another level keeps its own).
    std::string target = "velto_lib";
    spdlog::level::level_enum level = spdlog::level::info;
  };
  // A line that may be written.
  struct Pass {
    std::uint64_t left_out = 0;  // lines of its kind (and own source) left out since the last one written
    std::uint64_t sources = 0;   // the sources they came from; 0 for an own source's line
    // "" when nothing was left out, else " (57 more like it left out)" or, across sources,
    // " (57 more like it from 12 sources left out)".
    std::string suffix() const;
  };
  // Lines left out in a period that ended with no line to carry their count.
  struct LeftOut {
    std::string source;  // the own source, or "" for the lines of the kind across sources
    std::string kind;
    std::uint64_t count = 0;
    std::uint64_t sources = 0;
    spdlog::level::level_enum level = spdlog::level::info;
    // "192.0.2.7: 57 more like \"kind\" left out in the last 10 s", or across sources
    // "57 more like \"kind\" from 12 sources left out in the last 10 s".
    std::string line(std::chrono::milliseconds period) const;
  };
  // The distinct sources counted for one entry, at most (a larger count is given as this).
  static constexpr std::size_t kSourcesCounted = 1024;

  LogLimiter() : LogLimiter(Settings{}) {}
  explicit LogLimiter(Settings settings);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // The addresses of the layout's devices and controllers, for every limiter of the process (at
  // most max_kinds of them count).
  static void set_own_sources(std::vector<std::string> sources);
  // Every limiter made after this call uses this period instead of its own (none: its own); tests
  // shorten the periods with it and scale their durations alike.
  static void set_period_override(std::optional<std::chrono::milliseconds> period);

  // None: leave the line out (it is counted). Safe from several threads.
  std::optional<Pass> admit(std::string_view source, std::string_view kind, Instant now);
  // The same for a line of `level`, at which its count is written too (a debug line's count is then
  // only written where debug lines are).
  std::optional<Pass> admit(std::string_view source, std::string_view kind, Instant now,
                            spdlog::level::level_enum level);

  // The counts of the entries whose period has ended by `elapsed_now` (steady time, whatever clock
  // the callers of admit pass) with lines left out; those entries are forgotten, so the next line
  // of their kind is written at once. A thread of the process writes them every second.
  std::vector<LeftOut> take_left_out(Instant elapsed_now);

  const Settings& settings() const { return settings_; }
  // The entries held (for tests of the bounds).
  std::size_t entries() const;

 private:
  struct Entry {
    Instant written;
    Instant written_elapsed;  // steady time of that line, for take_left_out
    std::uint64_t left_out = 0;
    std::set<std::string, std::less<>> sources;  // of the lines left out, at most kSourcesCounted
    spdlog::level::level_enum level = spdlog::level::info;
  };
  using Key = std::pair<std::string, std::string>;  // own source ("" across sources) and kind
  std::optional<Pass> admit_entry(Entry& entry, std::string_view source, bool own, Instant now);
  // Drops the entries whose period has passed with nothing left out.
  void forget_quiet(Instant now);

  Settings settings_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace velto
