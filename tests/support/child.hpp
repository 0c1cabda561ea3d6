// A child process of a test, killed by its pid and reaped when it is dropped: either with its stdin
// and stdout on files and a bare environment of DISPLAY and PATH (X clients), or with stdin and
// stdout as pipes and this process's environment (helpers the test talks to line by line).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

class Child {
 public:
  // stdin from `in`, stdout to `out` ("" is /dev/null for either), stderr to /dev/null.
  Child(std::vector<std::string> args, const std::string& display, const std::string& in, const std::string& out);
  struct Piped {};
  // stdin and stdout as pipes (see send and read_line), stderr and the environment as ours.
  Child(std::vector<std::string> args, Piped);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether it was started and has not ended yet.
  bool running();
  // The exit status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit);
  // Writes `line` and a newline to its stdin (piped only); false when not all of it went.
  bool send(const std::string& line);
  // The next line of its stdout without the newline (piped only), waiting up to `limit` for it;
  // none when no whole line came by then or its stdout ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

 private:
  void spawn(std::vector<std::string>& args, const posix_spawn_file_actions_t* actions, char* const* env);

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace velto::test
