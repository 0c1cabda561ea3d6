#include "updater/program_version.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/outside_text.hpp"

extern char** environ;

namespace velto::updater {
namespace {

constexpr std::size_t kMaxOutput = 4096;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads the output until the program closes it, the deadline passes or there is more than
// kMaxOutput. False when the time ran out.
bool read_output(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
  char buffer[1024];
  while (output.size() <= kMaxOutput) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? false : true;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Waits until the process ends or the deadline passes; false when it still runs (or cannot be
// watched, which counts the same: it is then killed rather than waited for without end).
bool wait_for_end(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // glibc 2.36 declares it without C linkage
  if (process.get() < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{process.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

ProgramVersion read_program_version(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  const std::string shown = program.string() + " --version";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, fail("start " + shown + " failed: " + std::strerror(errno))};
  Descriptor read_end(fds[0]);
  Descriptor write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, ended whole
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string path = program.string();
  char option[] = "--version";
  char* argv[] = {path.data(), option, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) {
    // A file that is not a program answers for itself; anything else is this machine's trouble.
    const bool not_a_program = spawned == ENOEXEC || spawned == EACCES;
    return {not_a_program, fail("start " + shown + " failed: " + std::strerror(spawned))};
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A program that closes its output may still run on: it too has until the deadline to end.
  const bool ended = read_output(read_end.get(), deadline, output) &&
                     (output.size() > kMaxOutput || wait_for_end(pid, deadline));
  // What it left running in its group too; the program itself by its pid as well, since it may have
  // left the group (our child, not reaped yet: the pid is still its own). An ended program keeps
  // its status.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    return {false, fail(shown + " did not answer within " + std::to_string(limit.count()) + " ms")};
  }
  if (output.size() > kMaxOutput) return {true, fail(shown + " wrote more than a version")};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                              : "by signal " + std::to_string(WTERMSIG(status));
    return {true, fail(shown + " ended " + how)};
  }
  const std::string line = output.ends_with('\n') ? output.substr(0, output.size() - 1) : output;
  if (line.find('\n') != std::string::npos) return {true, fail(shown + " answered more than one line")};
  constexpr std::string_view kPrefix = "velto ";
  if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) {
    return {true, fail(shown + " answered \"" + cut_outside_text(line) + "\", not \"velto <version>\"")};
  }
  return {true, line.substr(kPrefix.size())};
}

}  // namespace velto::updater
