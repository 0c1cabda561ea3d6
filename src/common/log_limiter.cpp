#include "common/log_limiter.hpp"

#include <algorithm>

namespace velto {

std::string LogLimiter::Pass::suffix() const {
  if (left_out == 0) return {};
  return " (" + std::to_string(left_out) + " more like it " + (shared ? "from other sources " : "") + "left out)";
}

std::optional<LogLimiter::Pass> LogLimiter::admit(std::string_view source, std::string_view kind, Instant now) {
  std::lock_guard lock(mutex_);
  Key key{std::string(source), std::string(kind)};
  auto found = entries_.find(key);
  if (found != entries_.end()) return admit_entry(found->second, false, now);
  if (entries_.size() >= settings_.max_sources) forget_quiet(now);
  if (entries_.size() < settings_.max_sources) {
    entries_.emplace(std::move(key), Entry{now, 0});
    if (!next_forget_) next_forget_ = now + settings_.period;
    return Pass{};
  }
  auto shared = shared_.find(kind);
  if (shared == shared_.end()) {
    shared_.emplace(std::string(kind), Entry{now, 0});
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
  entry = Entry{now, 0};
  return pass;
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
      auto shared = shared_.try_emplace(it->first.second, Entry{now - settings_.period, 0}).first;
      shared->second.left_out += it->second.left_out;
    }
    it = entries_.erase(it);
  }
}

}  // namespace velto
