/*
 * Opens a target with a set program, or with xdg-open if none is set, as a process detached from
 * this one. A double fork starts it: the middle child exits at once and is reaped here, so the
 * grandchild is never ours to wait for. A close-on-exec pipe carries back the errno if starting
 * fails. Success means that the program started, not that it managed to open the target.
 */
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/external_open.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

Result<fs::path> find_xdg_open() {
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      // With no colon left, substr takes the whole rest and the next line empties it, which ends
      // the loop: "/a:/b" gives "/a", then "/b".
      const std::string_view folder = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (folder.empty() || folder.front() != '/') continue;  // never the working folder
      fs::path candidate = fs::path(folder) / "xdg-open";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  const fs::path fallback = "/usr/bin/xdg-open";
  if (access(fallback.c_str(), X_OK) == 0) return fallback;
  return fail("xdg-open was not found");
}

Status spawn_detached(const fs::path& program, std::string_view target) {
  // Everything the children need is made before fork: after it only async-signal-safe calls run.
  const std::string program_text = program.string();
  const std::string target_text(target);
  std::vector<char*> argv{const_cast<char*>(program_text.c_str()), const_cast<char*>(target_text.c_str()), nullptr};

  // The opened program starts clean: no descriptor of ours (sockets, the instance lock), no signal
  // blocked, SIGPIPE at its default.
  const long open_max = std::clamp(sysconf(_SC_OPEN_MAX), 256L, 65536L);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return fail(std::strerror(error));
  }
  if (child == 0) {
    close(report[0]);
    // A new session separates the opened program from our controlling terminal.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(1);
    }
    if (grandchild == 0) {
      // Descriptors are marked, not closed, so that the report pipe can still carry the errno when
      // execv fails.
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels without this call or flag get the loop instead, up to the clamped limit.
        for (int fd = 3; fd < open_max; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      sigaction(SIGPIPE, &default_action, nullptr);
      sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      execv(program_text.c_str(), argv.data());
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(127);
    }
    _exit(0);
  }
  // While our own write end is open, the read below cannot reach the end of the pipe.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches its end when the grandchild's exec closes it, or with the errno it sent.
  int error = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A pipe write this small is atomic, so the read gives either a whole errno or, after a
  // successful exec, zero bytes.
  if (got == static_cast<ssize_t>(sizeof error)) return fail(std::strerror(error));
  return {};
}

Status XdgOpener::open(std::string_view target) {
  fs::path program = program_;
  if (program.empty()) {
    auto found = find_xdg_open();
    if (!found) return found.failure();
    program = *found;
  }
  return spawn_detached(program, target);
}

}  // namespace velto::platform
