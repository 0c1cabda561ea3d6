// LogLimiter keeps a line that any host can provoke from flooding the log: at most one line per
// source and kind in each period, and the line that passes says how many like it were left out.
// The table of sources is bounded; sources beyond it share one entry per kind.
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

namespace velto {

class LogLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Settings {
    std::chrono::seconds period{10};
    std::size_t max_sources = 256;
  };
  // A line that may be written.
  struct Pass {
    std::uint64_t left_out = 0;  // lines of its source and kind left out since the last one written
    bool shared = false;         // its source is one of those beyond the table
    // "" when nothing was left out, else " (57 more like it left out)" or, for the shared entry,
    // " (57 more like it from other sources left out)".
    std::string suffix() const;
  };

  LogLimiter() : LogLimiter(Settings{}) {}
  explicit LogLimiter(Settings settings) : settings_(settings) {}

  // None: leave the line out (it is counted). Safe from several threads.
  std::optional<Pass> admit(std::string_view source, std::string_view kind, Instant now);

 private:
  struct Entry {
    Instant written;
    std::uint64_t left_out = 0;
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
