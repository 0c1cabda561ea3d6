/*
 * Supplies raw sources for a machine name: environment variables and the output of the hostname
 * command. The command is spawned with stdout on a pipe, read to the end and then reaped. Nullopt
 * means that it could not be run, while a failing exit code is handed back with the output.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/machine_name.hpp"

extern char** environ;

namespace velto::platform {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    // With -1 stored, a later reset or the destructor does nothing; closing the number twice could
    // hit a descriptor opened since.
    fd_ = -1;
  }

 private:
  int fd_;
};

class SystemMachineNameSources final : public MachineNameSources {
 public:
  std::optional<std::string> environment(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<CommandOutput> run_hostname() const override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    char program[] = "hostname";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the read loop, which otherwise never sees the end of
    // the pipe.
    write_end.reset();
    if (spawned != 0) return std::nullopt;
    CommandOutput output;
    char buffer[256];
    for (;;) {
      ssize_t n = read(read_end.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.standard_output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal leaves no exit code and is given as -1.
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 127 is the usual code for a command not found; with no output it counts as not run.
    if (output.exit_code == 127 && output.standard_output.empty()) return std::nullopt;
    return output;
  }
};

}  // namespace

const MachineNameSources& system_machine_name_sources() {
  static SystemMachineNameSources sources;
  return sources;
}

}  // namespace velto::platform
