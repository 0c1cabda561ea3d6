#include "platform/elevation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velto::platform {
namespace {

constexpr const char* kDeclined = "administrator restart was cancelled or blocked by Windows";

class PkexecRelauncher final : public Relauncher {
 public:
  explicit PkexecRelauncher(std::filesystem::path program) : program_(std::move(program)) {}

  Status relaunch_elevated(const std::vector<std::string>& args) override {
    std::vector<std::string> words = {kPkexec, program_.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, kPkexec, nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail(kDeclined);
    // pkexec ends after the prompt and the short action: 126 is a dismissed prompt, 127 a refusal.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) return fail(kDeclined);
    return success();
  }

 private:
  std::filesystem::path program_;
};

}  // namespace

Result<bool> is_process_elevated() { return geteuid() == 0; }

std::unique_ptr<Relauncher> make_pkexec_relauncher(std::filesystem::path program) {
  return std::make_unique<PkexecRelauncher>(std::move(program));
}

}  // namespace velto::platform
