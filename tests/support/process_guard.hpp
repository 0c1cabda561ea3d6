// A process a test started, stopped when the guard is dropped, so that a test ended early by a
// failed assertion leaves nothing running: SIGTERM, then SIGKILL after the grace time. The pid is
// signalled only while it still names the process that was guarded (the same start time), never
// another process that got the number later. A child of the test is also reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace velto::test {

// The start time of a running process (field 22 of /proc/<pid>/stat); none when there is no such
// process or it has ended (a zombie counts as ended).
std::optional<std::uint64_t> process_start_time(pid_t pid);

class ProcessGuard {
 public:
  ProcessGuard() = default;
  explicit ProcessGuard(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  ~ProcessGuard() { stop(); }
  ProcessGuard(ProcessGuard&& other) noexcept;
  ProcessGuard& operator=(ProcessGuard&& other) noexcept;
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the guarded process has ended (a child that ended is reaped).
  bool ended();
  // Stops it unless it has ended; afterwards the guard holds nothing.
  void stop();

 private:
  // Whether the pid still names the guarded process.
  bool same_process() const;

  pid_t pid_ = -1;
  std::optional<std::uint64_t> start_time_;
  std::chrono::milliseconds grace_{5000};
};

}  // namespace velto::test
