/*
 * Runs a program with its arguments through an approval program, waits for it to end, and turns
 * its exit code and stderr into a Status. The call blocks until stderr is closed and the child has
 * exited. Stderr is drained before the wait, since a child stuck on a full pipe would never exit.
 */
#include "platform/elevation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace velto::platform {
namespace {

constexpr const char* kDeclined = "administrator restart was cancelled or blocked by Windows";

class PkexecRelauncher final : public Relauncher {
 public:
  PkexecRelauncher(std::filesystem::path program, std::filesystem::path approval)
      : program_(std::move(program)), approval_(std::move(approval)) {}

  Status relaunch_elevated(const std::vector<std::string>& args) override {
    std::vector<std::string> words = {approval_.string(), program_.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into words, which must not grow or change until the spawn returns.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) return fail(kDeclined);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The copy made by dup2 is not close-on-exec, so the child keeps its stderr while both
    // original pipe ends close at its exec.
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept this write end, the read loop below would never see the end of the pipe.
    close(errors[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = read(errors[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // Past 64 KiB the output is still read but dropped, which bounds memory without stalling the
      // child.
      if (said.size() < 64 * 1024) said.append(chunk, static_cast<std::size_t>(n));
    }
    close(errors[0]);
    if (error != 0) return fail(kDeclined);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return fail("the elevated action ended without an exit code");
    const int code = WEXITSTATUS(status);
    // 126 is a dismissed prompt, 127 a refusal; any other failure is the action's own.
    if (code == 126 || code == 127) return fail(kDeclined);
    if (code == 0) return success();
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    // Of several lines only the last is reported: "starting" followed by "no such device" gives
    // "no such device".
    if (said.find('\n') != std::string::npos) said = said.substr(said.rfind('\n') + 1);
    if (said.empty()) return fail("the elevated action failed with exit code " + std::to_string(code));
    return fail(said);
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path approval_;
};

}  // namespace

Result<bool> is_process_elevated() { return geteuid() == 0; }

std::unique_ptr<Relauncher> make_pkexec_relauncher(std::filesystem::path program, std::filesystem::path approval) {
  return std::make_unique<PkexecRelauncher>(std::move(program), std::move(approval));
}

}  // namespace velto::platform
