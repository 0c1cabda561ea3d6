// Records the log lines written while it lives, to check a line's exact text.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace velto::test {

struct LogLine {
  std::string target;
  std::string level;  // "error", "warn", "info", "debug"
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  bool contains(const std::string& message) const;  // an exact message
  bool contains_prefix(const std::string& prefix) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velto::test
