/*
 * Lets the first line of a kind through, then counts its like until the period is over. admit()
 * returns a Pass when the caller should write, carrying the count left out since the last line,
 * and nothing otherwise. Counts that no later line picks up are written by one background thread,
 * which limiters join on construction and leave on destruction. Sources registered as own have
 * entries to themselves while the table has room; the others share one entry per kind.
 */
#include "common/log_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace velto {
namespace {

// One thread for the process writes the counts that no line carried, once a second.
class LeftOutWriter {
 public:
  LeftOutWriter() {
    // The loggers and their sinks outlive this writer: they exist before it is complete.
    (void)log::get(log::kLib);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  void add(LogLimiter* limiter) {
    std::lock_guard lock(mutex_);
    limiters_.push_back(limiter);
  }
  // Waits for a round of writing to end, since run() holds the same lock through it; afterwards
  // the thread no longer holds the pointer.
  void remove(LogLimiter* limiter) {
    std::lock_guard lock(mutex_);
    std::erase(limiters_, limiter);
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // The predicate is always false, so the wait ends after a second or on a stop request. The
      // lock is released meanwhile, which lets add() and remove() in.
      wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) return;
      // Under this lock no limiter is destroyed; each limiter's own lock is held only to take the
      // counts, never while writing.
      const auto now = std::chrono::steady_clock::now();
      for (LogLimiter* limiter : limiters_) {
        const auto& settings = limiter->settings();
        for (const auto& left_out : limiter->take_left_out(now))
          log::get(settings.target)->log(left_out.level, "{}", left_out.line(settings.period));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<LogLimiter*> limiters_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

LeftOutWriter& left_out_writer() {
  // Built inside the first limiter's constructor, so it is complete before that limiter is, and a
  // static limiter is destroyed before it.
  static LeftOutWriter writer;
  return writer;
}

constexpr std::string_view kOtherKinds = "(other kinds)";

std::mutex& own_sources_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string, std::less<>>& own_sources() {
  static std::set<std::string, std::less<>> sources;
  return sources;
}

// Zero means no override. It is read when a limiter is built, so a later change does not reach
// existing limiters.
std::atomic<std::int64_t>& period_override_ms() {
  static std::atomic<std::int64_t> period{0};
  return period;
}

LogLimiter::Settings with_period_override(LogLimiter::Settings settings) {
  if (const auto period = period_override_ms().load(); period > 0) settings.period = std::chrono::milliseconds(period);
  return settings;
}

bool is_own_source(std::string_view source) {
  if (source.empty()) return false;
  std::lock_guard lock(own_sources_mutex());
  return own_sources().contains(source);
}

}  // namespace

// With left_out 3 and sources 2 this gives " (3 more like it from 2 sources left out)"; with
// sources 0 the "from" part is dropped.
std::string LogLimiter::Pass::suffix() const {
  if (left_out == 0) return {};
  const std::string from = sources == 0 ? "" : "from " + std::to_string(sources) + (sources == 1 ? " source " : " sources ");
  return " (" + std::to_string(left_out) + " more like it " + from + "left out)";
}

// A period of 1500 ms is printed as "1.5 s", because the seconds are a double formatted with {:g}.
std::string LogLimiter::LeftOut::line(std::chrono::milliseconds period) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(period).count();
  const std::string head = source.empty() ? "" : escaped_text(source) + ": ";
  const std::string from = sources == 0 ? "" : " from " + std::to_string(sources) + (sources == 1 ? " source" : " sources");
  return head + std::to_string(count) + " more like " + escaped_text(kind, true) + from + " left out in the last " +
         fmt::format("{:g}", seconds) + " s";
}

LogLimiter::LogLimiter(Settings settings) : settings_(with_period_override(std::move(settings))) {
  left_out_writer().add(this);
}

void LogLimiter::set_period_override(std::optional<std::chrono::milliseconds> period) {
  // Raised to at least 1 ms, as a stored 0 would switch the override off.
  period_override_ms() = period ? std::max<std::int64_t>(period->count(), 1) : 0;
}

LogLimiter::~LogLimiter() { left_out_writer().remove(this); }

void LogLimiter::set_own_sources(std::vector<std::string> sources) {
  std::set<std::string, std::less<>> own;
  for (auto& source : sources) {
    // An empty source is dropped because an empty string in a key marks the shared entry.
    if (!source.empty()) own.insert(std::move(source));
  }
  std::lock_guard lock(own_sources_mutex());
  own_sources() = std::move(own);
}

std::optional<LogLimiter::Pass> LogLimiter::admit(std::string_view source, std::string_view kind, Instant now) {
  return admit(source, kind, now, settings_.level);
}

std::optional<LogLimiter::Pass> LogLimiter::admit(std::string_view source, std::string_view kind, Instant now,
                                                  spdlog::level::level_enum level) {
  const bool own = is_own_source(source);
  std::lock_guard lock(mutex_);
  // Other sources get an empty first part, so a line from a new source does not open a new entry
  // for a known kind.
  Key key{own ? std::string(source) : std::string(), std::string(kind)};
  auto found = entries_.find(key);
  // Example with max_kinds 64: if 64 entries remain after the quiet ones are dropped, a new kind
  // goes to "(other kinds)", which may itself be the 65th entry. The table grows no further.
  if (found == entries_.end() && entries_.size() >= settings_.max_kinds) {
    forget_quiet(now);
    // The kinds are the caller's texts, but the table stays bounded even so: past it, an own
    // source's lines join its kind's, and the kinds beyond share one entry.
    if (entries_.size() >= settings_.max_kinds) {
      key = Key{std::string(), std::string(kind)};
      if (!entries_.contains(key)) key.second = kOtherKinds;
    }
    // Looked up again because the key may have changed; if room was made, this finds nothing and a
    // new entry follows.
    found = entries_.find(key);
  }
  // Ownership is read from the key, not from `own`, since a full table may have moved the line to
  // a shared entry.
  if (found != entries_.end()) return admit_entry(found->second, source, !key.first.empty(), now);
  // Two times are kept: the caller's `now` decides admission, the steady clock tells the writer
  // thread when the period is over.
  entries_.emplace(std::move(key), Entry{now, std::chrono::steady_clock::now(), 0, {}, level});
  return Pass{};
}

std::optional<LogLimiter::Pass> LogLimiter::admit_entry(Entry& entry, std::string_view source, bool own, Instant now) {
  // With a period of 60 s, lines at 0, 10, 59 and 60 s give a pass, two counted lines, and a pass
  // with left_out 2.
  if (now - entry.written < settings_.period) {
    ++entry.left_out;
    // The set stops growing at kSourcesCounted, so the number reported can be lower than the true
    // one.
    if (!own && entry.sources.size() < kSourcesCounted && !entry.sources.contains(source))
      entry.sources.emplace(source);
    return std::nullopt;
  }
  Pass pass{entry.left_out, own ? 0 : entry.sources.size()};
  // Starts a new period with empty counts, so the pass is filled first. The level stays that of
  // the line that opened the entry.
  entry = Entry{now, std::chrono::steady_clock::now(), 0, {}, entry.level};
  return pass;
}

std::vector<LogLimiter::LeftOut> LogLimiter::take_left_out(Instant elapsed_now) {
  std::lock_guard lock(mutex_);
  std::vector<LeftOut> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    // An entry without a count stays, as it still holds back lines within its period.
    if (entry.left_out == 0 || elapsed_now - entry.written_elapsed < settings_.period) {
      ++it;
      continue;
    }
    const bool own = !it->first.first.empty();
    out.push_back({it->first.first, it->first.second, entry.left_out, own ? 0 : entry.sources.size(), entry.level});
    // Erasing the entry keeps its count from being reported twice, and the next line of the kind
    // passes at once. `entry` dangles from here on.
    it = entries_.erase(it);
  }
  return out;
}

// Called with mutex_ held. Entries with a count are kept even when old, so that the count still
// gets written.
void LogLimiter::forget_quiet(Instant now) {
  std::erase_if(entries_, [&](const auto& entry) {
    return entry.second.left_out == 0 && now - entry.second.written >= settings_.period;
  });
}

std::size_t LogLimiter::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velto
