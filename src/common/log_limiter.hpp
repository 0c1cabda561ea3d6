// LogLimiter keeps a line that any host can provoke from flooding the log: at most one line per
// source and kind in each period, and the line that passes says how many like it were left out.
// When a period ends with lines left out and no line of that source and kind comes to carry the
// count, the count is written on a line of its own, so a source that goes quiet loses nothing. The
// table of sources is bounded; sources beyond it share one entry per kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
    std::size_t max_sources = 256;
    // The logger and level of the lines that carry a count on their own (a kind admitted with
    // another level keeps its own).
    std::string target = "velto_lib";
    spdlog::level::level_enum level = spdlog::level::info;
  };
  // A line that may be written.
  struct Pass {
    std::uint64_t left_out = 0;  // lines of its source and kind left out since the last one written
    bool shared = false;         // its source is one of those beyond the table
    // "" when nothing was left out, else " (57 more like it left out)" or, for the shared entry,
    // " (57 more like it from other sources left out)".
    std::string suffix() const;
  };
  // Lines left out in a period that ended with no line to carry their count.
  struct LeftOut {
    std::string source;  // "" for the shared entry of the sources beyond the table
    std::string kind;
    std::uint64_t count = 0;
    bool shared = false;
    spdlog::level::level_enum level = spdlog::level::info;
    // "192.0.2.7: 57 more like \"kind\" left out in the last 10 s".
    std::string line(std::chrono::milliseconds period) const;
  };

  LogLimiter() : LogLimiter(Settings{}) {}
  explicit LogLimiter(Settings settings);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // None: leave the line out (it is counted). Safe from several threads.
  std::optional<Pass> admit(std::string_view source, std::string_view kind, Instant now);
  // The same for a line of `level`, at which its count is written too (a debug line's count is then
  // only written where debug lines are).
  std::optional<Pass> admit(std::string_view source, std::string_view kind, Instant now,
                            spdlog::level::level_enum level);

  // The counts of the entries whose period has ended by `elapsed_now` (steady time, whatever clock
  // the callers of admit pass) with lines left out; those entries are forgotten, so the next line
  // of their source and kind is written at once. A thread of the process writes them every second.
  std::vector<LeftOut> take_left_out(Instant elapsed_now);

  const Settings& settings() const { return settings_; }

 private:
  struct Entry {
    Instant written;
    Instant written_elapsed;  // steady time of that line, for take_left_out
    std::uint64_t left_out = 0;
    spdlog::level::level_enum level = spdlog::level::info;
  };
  using Key = std::pair<std::string, std::string>;
  // Drops the entries whose period has passed; what they left out moves to the shared entries.
  void forget_quiet(Instant now);
  std::optional<Pass> admit_entry(Entry& entry, bool shared, Instant now);

  Settings settings_;
  std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::map<std::string, Entry, std::less<>> shared_;  // by kind
  std::optional<Instant> next_forget_;  // no entry of the table is quiet before this
};

}  // namespace velto
