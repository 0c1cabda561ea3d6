/*
 * Keeps a copy of each log message that reaches a spdlog sink, which is attached while a
 * LogCapture lives and removed by its destructor. The sink appends under its mutex; a search works
 * on a snapshot copied under the same mutex, so logging can go on meanwhile.
 */
#include "support/log_capture.hpp"

#include "common/log.hpp"

namespace velto::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ held, so locking it here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto level = spdlog::level::to_string_view(msg.level);
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(level.begin(), level.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
    // spdlog's default name is "warning"; the stored form is "warn".
    if (lines_.back().level == "warning") lines_.back().level = "warn";
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

bool LogCapture::contains(const std::string& message) const {
  for (const auto& line : lines())
    if (line.message == message) return true;
  return false;
}

bool LogCapture::contains_prefix(const std::string& prefix) const {
  for (const auto& line : lines())
    if (line.message.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace velto::test
