/*
 * Starts a helper program with posix_spawnp, on files with a fixed environment or on pipes that
 * carry lines both ways. Both constructors prepare file actions and leave the start to spawn,
 * which records the pid. A positive pid_ means a child not yet reaped: running and wait set it to
 * -1 once they reap, so the destructor does not signal a pid the system may have reused. read_line
 * keeps bytes beyond the returned line in buffer_ for the next call.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace velto::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Child::Child(std::vector<std::string> args, const std::string& display, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text{"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  spawn(args, &actions, env.data());
  posix_spawn_file_actions_destroy(&actions);
}

Child::Child(std::vector<std::string> args, Piped) {
  int in[2], out[2];
  // Close-on-exec keeps our pipe ends out of the child, so closing to_ gives it end of input; the
  // dup2 actions leave descriptors 0 and 1 open across the exec.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  spawn(args, &actions, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the child's ends must go: while we held out[1], read_line would not see the end
  // of the child's output.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  fcntl(from_, F_SETFL, O_NONBLOCK);
}

void Child::spawn(std::vector<std::string>& args, const posix_spawn_file_actions_t* actions, char* const* env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], actions, nullptr, argv.data(), env) != 0) pid_ = -1;
}

Child::~Child() {
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool Child::running() {
  if (pid_ <= 0) return false;
  // Reaping here drops the exit status, so a later wait returns -1.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by a signal gives 128, whatever the signal.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

bool Child::send(const std::string& line) {
  const std::string text = line + "\n";
  return to_ >= 0 && write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (from_ >= 0) {
    // With "ab\ncd" buffered this returns "ab" and keeps "cd". The buffer and the pipe are tried
    // before the limit is checked, so a limit of 0 ms still yields a line that has already
    // arrived.
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = read(from_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd pfd{from_, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return std::nullopt;
}

}  // namespace velto::test
