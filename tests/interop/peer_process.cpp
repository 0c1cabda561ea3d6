/*
 * Runs a child program with its stdin, stdout and stderr on pipes and lets a test wait for what it
 * prints. A thread started by the constructor cuts the output into lines and signals each one; the
 * waiting calls sleep on that signal and look again from the first line. The end of the output
 * sets a flag that releases waits which can no longer succeed. Teardown closes stdin, waits for
 * the child, kills it if needed, and joins the thread last.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velto::test {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps stray copies of the pipe ends out of exec'd programs; a copy of stdin's
  // write end left open there would hide the end of input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, so it must not change from here on.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec: the test program has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(out_pipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    // A failed exec shows only as exit code 127, since started() is already true by then.
    _exit(127);
  }
  // The parent must drop the child's ends, or its own copy of the output's write end would keep
  // the reader from ever seeing the end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid_ < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  stdin_fd_ = in_pipe[1];
  reader_ = std::thread([this, fd = out_pipe[0]] { read_output(fd); });
}

PeerProcess::~PeerProcess() {
  stop();
  if (reader_.joinable()) reader_.join();
}

void PeerProcess::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending);
  output_closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> PeerProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    auto it = std::find_if(lines_.begin(), lines_.end(), match);
    if (it != lines_.end()) found = *it;
    return found.has_value() || output_closed_;
  });
  return found;
}

size_t PeerProcess::wait_for_count(const std::string& line, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  size_t seen = 0;
  changed_.wait_for(lock, timeout, [&] {
    seen = static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    return seen >= count || output_closed_;
  });
  return seen;
}

std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      break;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The process is gone, but its last lines may still sit in the pipe: a transcript read right
  // after this must hold them.
  std::unique_lock lock(mutex_);
  // This wait comes on top of timeout, up to five seconds, in case a descendant still holds the
  // output open.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return output_closed_; });
  return exit_code_;
}

void PeerProcess::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0 || reaped_) return;
  // An empty result can also mean death by a signal; reaped_ tells the two apart, so a pid already
  // given back is never killed.
  if (!wait_exit(std::chrono::milliseconds(2000)) && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

std::string PeerProcess::transcript() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

}  // namespace velto::test
