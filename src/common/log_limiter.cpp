#include "common/log_limiter.hpp"

#include <algorithm>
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
  void remove(LogLimiter* limiter) {
    std::lock_guard lock(mutex_);
    std::erase(limiters_, limiter);
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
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
  static LeftOutWriter writer;
  return writer;
}

constexpr std::string_view kOtherKinds = "(other kinds)";

}  // namespace

std::string LogLimiter::Pass::suffix() const {
  if (left_out == 0) return {};
  return " (" + std::to_string(left_out) + " more like it " + (shared ? "from other sources " : "") + "left out)";
}

std::string LogLimiter::LeftOut::line(std::chrono::milliseconds period) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(period).count();
  std::string head = shared ? "other sources: " : source.empty() ? "" : escaped_text(source) + ": ";
  return head + std::to_string(count) + " more like " + escaped_text(kind, true) + " left out in the last " +
         fmt::format("{:g}", seconds) + " s";
}

LogLimiter::LogLimiter(Settings settings) : settings_(std::move(settings)) { left_out_writer().add(this); }

LogLimiter::~LogLimiter() { left_out_writer().remove(this); }

std::optional<LogLimiter::Pass> LogLimiter::admit(std::string_view source, std::string_view kind, Instant now) {
  return admit(source, kind, now, settings_.level);
}

std::optional<LogLimiter::Pass> LogLimiter::admit(std::string_view source, std::string_view kind, Instant now,
                                                  spdlog::level::level_enum level) {
  std::lock_guard lock(mutex_);
  Key key{std::string(source), std::string(kind)};
  auto found = entries_.find(key);
  if (found != entries_.end()) return admit_entry(found->second, false, now);
  if (entries_.size() >= settings_.max_sources) forget_quiet(now);
  const Instant elapsed = std::chrono::steady_clock::now();
  if (entries_.size() < settings_.max_sources) {
    entries_.emplace(std::move(key), Entry{now, elapsed, 0, level});
    if (!next_forget_) next_forget_ = now + settings_.period;
    return Pass{};
  }
  // The kinds are the caller's texts, but the shared entries stay bounded even so.
  if (shared_.size() >= settings_.max_sources && !shared_.contains(kind)) kind = kOtherKinds;
  auto shared = shared_.find(kind);
  if (shared == shared_.end()) {
    shared_.emplace(std::string(kind), Entry{now, elapsed, 0, level});
    return Pass{0, true};
  }
  return admit_entry(shared->second, true, now);
}

std::optional<LogLimiter::Pass> LogLimiter::admit_entry(Entry& entry, bool shared, Instant now) {
  if (now - entry.written < settings_.period) {
    ++entry.left_out;
    return std::nullopt;
  }
  Pass pass{entry.left_out, shared};
  entry = Entry{now, std::chrono::steady_clock::now(), 0, entry.level};
  return pass;
}

std::vector<LogLimiter::LeftOut> LogLimiter::take_left_out(Instant elapsed_now) {
  std::lock_guard lock(mutex_);
  std::vector<LeftOut> out;
  auto due = [&](const Entry& entry) {
    return entry.left_out > 0 && elapsed_now - entry.written_elapsed >= settings_.period;
  };
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!due(it->second)) {
      ++it;
      continue;
    }
    out.push_back({it->first.first, it->first.second, it->second.left_out, false, it->second.level});
    it = entries_.erase(it);
  }
  for (auto it = shared_.begin(); it != shared_.end();) {
    if (!due(it->second)) {
      ++it;
      continue;
    }
    out.push_back({"", it->first, it->second.left_out, true, it->second.level});
    it = shared_.erase(it);
  }
  return out;
}

void LogLimiter::forget_quiet(Instant now) {
  // Under a flood from many sources this runs for every line; the scan is skipped until some
  // entry can have gone quiet.
  if (next_forget_ && now < *next_forget_) return;
  next_forget_.reset();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.written < settings_.period) {
      const Instant quiet_at = it->second.written + settings_.period;
      next_forget_ = next_forget_ ? std::min(*next_forget_, quiet_at) : quiet_at;
      ++it;
      continue;
    }
    if (it->second.left_out > 0) {
      std::string_view kind = it->first.second;
      if (shared_.size() >= settings_.max_sources && !shared_.contains(kind)) kind = kOtherKinds;
      auto shared = shared_
                        .try_emplace(std::string(kind), Entry{now - settings_.period, std::chrono::steady_clock::now(),
                                                              0, it->second.level})
                        .first;
      shared->second.left_out += it->second.left_out;
    }
    it = entries_.erase(it);
  }
}

}  // namespace velto
