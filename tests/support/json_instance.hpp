// A test program run in a network namespace that answers with one JSON line per event
// ({"event": ...}); reads them and keeps every line it saw.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/netns.hpp"

namespace velto::test {

using namespace std::chrono_literals;
using nlohmann::json;

class Instance {
 public:
  Instance(NetnsLab& lab, int member, std::vector<std::string> argv, const std::string& name,
           std::vector<std::string> environment = {}) {
    environment.push_back("COMPUTERNAME=" + name);
    process_ = lab.spawn(member, argv, environment);
  }

  // The next JSON line of the event, collecting the others (log lines and streams) on the way.
  json next(const std::string& event, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      auto parsed = json::parse(*line, nullptr, false);
      if (parsed.is_discarded() || !parsed.contains("event")) continue;
      seen_.push_back(parsed);
      if (parsed["event"] == event) return parsed;
    }
    ADD_FAILURE() << "no " << event << " line";
    return json::object();
  }
  json command(const std::string& line, const std::string& event) {
    EXPECT_TRUE(process_->write_line(line));
    return next(event);
  }
  // Reads what came in for a short while.
  void drain(std::chrono::milliseconds time) {
    while (auto line = process_->read_line(time)) {
      auto parsed = json::parse(*line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("event")) seen_.push_back(parsed);
    }
  }
  std::vector<json> seen(const std::string& event) const {
    std::vector<json> out;
    for (const auto& line : seen_)
      if (line["event"] == event) out.push_back(line);
    return out;
  }
  bool logged_prefix(const std::string& prefix) const {
    for (const auto& line : seen("log"))
      if (line["message"].get<std::string>().rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Reads until a log line with the prefix came (true), or the time-out passed.
  bool await_log(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!logged_prefix(prefix)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = process_->read_line(left);
      if (!line) return false;
      auto parsed = json::parse(*line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("event")) seen_.push_back(parsed);
    }
    return true;
  }
  // Writes to stderr, each under `label`, the log lines seen so far and those that come within `wait`:
  // what a failed run tells of why.
  void print_log(const char* label, std::chrono::milliseconds wait = 300ms) {
    drain(wait);
    for (const auto& line : seen("log")) std::fprintf(stderr, "%s %s\n", label, line.dump().c_str());
  }
  pid_t pid() const { return process_->pid(); }
  void stop() {
    (void)process_->write_line("quit");
    process_->stop();
  }
  // Asks the program to quit and gives it the grace time to end on its own (closing what it has
  // open, as a user's quit does) before it is stopped.
  void quit(std::chrono::milliseconds grace = 5s) {
    (void)process_->write_line("quit");
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (process_->running() && std::chrono::steady_clock::now() < deadline) (void)process_->read_line(20ms);
    process_->stop();
  }

 private:
  std::unique_ptr<NetnsProcess> process_;
  std::vector<json> seen_;
};

}  // namespace velto::test
