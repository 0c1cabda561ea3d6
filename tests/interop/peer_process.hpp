// Runs the quinn interop peer as a child process and reads what it reports, line by line.
// The child is ended by its pid: its stdin closes first (the peer's "serve" mode ends then),
// SIGKILL follows when it does not exit in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::test {

class PeerProcess {
 public:
  // Starts `program` with `args`; stdout and stderr both come back as lines.
  PeerProcess(const std::string& program, const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The first line, from the start, that `match` accepts; nothing when `timeout` passes first
  // or the child closed its output.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
  // How many lines equal `line` once `count` of them arrived or `timeout` passed.
  size_t wait_for_count(const std::string& line, size_t count, std::chrono::milliseconds timeout);
  // The exit code, or nothing when the child still runs after `timeout` (or died by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Every line so far, joined by newlines, for failure messages.
  std::string transcript() const;

 private:
  void read_output(int fd);
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool output_closed_ = false;
  std::thread reader_;
};

}  // namespace velto::test
