/*
 * Identifies a process by its pid together with its start time, so that a reused number is not
 * mistaken for the guarded process. ended() is the step the rest builds on: it reaps a child, or
 * notices that the start time no longer matches, and then empties the guard.
 */
#include "support/process_guard.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace velto::test {

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The name in brackets may itself hold spaces or ")", so the last bracket marks its end: in "42
  // (a) b) S 1" the state is S.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string field;
  // The state was field 3; nineteen more reads leave field 22 in `field`.
  for (int index = 4; index <= 22; ++index) fields >> field;
  if (!fields) return std::nullopt;
  return std::stoull(field);
}

ProcessGuard::ProcessGuard(pid_t pid, std::chrono::milliseconds grace)
    : pid_(pid), start_time_(process_start_time(pid)), grace_(grace) {}

// The source is left with pid -1, so its destructor stops nothing.
ProcessGuard::ProcessGuard(ProcessGuard&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), start_time_(std::exchange(other.start_time_, std::nullopt)),
      grace_(other.grace_) {}

ProcessGuard& ProcessGuard::operator=(ProcessGuard&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped before its pid is overwritten.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    start_time_ = std::exchange(other.start_time_, std::nullopt);
    grace_ = other.grace_;
  }
  return *this;
}

bool ProcessGuard::same_process() const {
  return pid_ > 0 && start_time_ && process_start_time(pid_) == start_time_;
}

bool ProcessGuard::ended() {
  if (pid_ <= 0) return true;
  // A child that ended stays a zombie until it is reaped here; any other process is watched through
  // its start time.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_ || !same_process()) {
    pid_ = -1;
    start_time_.reset();
    return true;
  }
  return false;
}

void ProcessGuard::stop() {
  if (ended()) return;
  auto wait_for_end = [this](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  kill(pid_, SIGTERM);
  if (wait_for_end(grace_)) return;
  // Checked again, as the pid may have changed hands since the last poll.
  if (same_process()) kill(pid_, SIGKILL);
  (void)wait_for_end(std::chrono::milliseconds(5000));
  pid_ = -1;
  start_time_.reset();
}

}  // namespace velto::test
