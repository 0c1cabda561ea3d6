/*
 * Manages services as systemd units by writing unit files into one folder and running systemctl
 * for the rest. The service calls first clear the stored failure text, then check that the unit
 * file is there or not, and then act; a step that fails stores its text for last_failure().
 * Whether a service exists is judged by its file in that folder alone, while whether it runs is
 * asked of systemd.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/service_manager.hpp"

extern char** environ;

namespace velto::platform {
namespace {

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal.
  int exit_code = -1;
  std::string output;
};

// Runs systemctl with the arguments (no shell) and waits; what it writes (standard output and
// error) is kept.
Outcome systemctl(std::vector<std::string> args) {
  std::string program = "/usr/bin/systemctl";
  // The pointers refer to the strings' own buffers, so program and args must stay alive and
  // unchanged until the spawn.
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or the read below would never see end of file. Reading comes
  // before waitpid so that a child with much output cannot block on a full pipe.
  close(out[1]);
  Outcome outcome;
  char buffer[512];
  for (ssize_t n; error == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (error != 0) return outcome;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::uint32_t access_or_generic() { return geteuid() == 0 ? kErrorGeneric : kErrorAccessDenied; }

// "systemctl start --no-block X.service: <its first line>", or its exit code when it said nothing.
std::string systemctl_failure(const std::vector<std::string>& args, const Outcome& outcome) {
  std::string step = "systemctl";
  for (const std::string& arg : args) step += " " + arg;
  std::string said = outcome.output.substr(0, outcome.output.find('\n'));
  if (said.empty()) {
    said = outcome.exit_code < 0 ? "it could not be run" : "exit code " + std::to_string(outcome.exit_code);
  }
  return step + ": " + said;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(std::filesystem::path unit_dir) : unit_dir_(std::move(unit_dir)) {}

  std::uint32_t create_service(const ServiceConfig& config) override {
    failure_.clear();
    if (exists(config.name)) return kErrorServiceExists;
    if (std::uint32_t error = write_unit(config); error != 0) return error;
    return run({"enable", unit(config.name)});
  }
  std::uint32_t change_service_config(const ServiceConfig& config) override {
    failure_.clear();
    if (!exists(config.name)) return kErrorServiceDoesNotExist;
    return write_unit(config);
  }
  std::uint32_t start_service(const std::string& name) override {
    failure_.clear();
    if (!exists(name)) return kErrorServiceDoesNotExist;
    if (active(name)) return kErrorServiceAlreadyRunning;
    // With --no-block systemctl returns once the job is queued, so 0 means the start was accepted,
    // not that the service is up.
    return run({"start", "--no-block", unit(name)});
  }
  std::uint32_t stop_service(const std::string& name) override {
    failure_.clear();
    if (!exists(name)) return kErrorServiceDoesNotExist;
    return run({"stop", "--no-block", unit(name)});
  }
  // Disabling comes while the unit file is still there for systemctl to look up. Its result and
  // that of the reload are ignored: the removal of the file decides the answer.
  std::uint32_t delete_service(const std::string& name) override {
    failure_.clear();
    if (!exists(name)) return kErrorServiceDoesNotExist;
    (void)systemctl({"disable", unit(name)});
    std::error_code error;
    const std::filesystem::path file = unit_dir_ / unit(name);
    if (!std::filesystem::remove(file, error)) {
      // remove() answers false without an error when the file was already gone, for instance
      // deleted by another process after the exists() check.
      if (!error) return kErrorServiceDoesNotExist;
      failure_ = "remove " + file.string() + ": " + error.message();
      return access_or_generic();
    }
    (void)systemctl({"daemon-reload"});
    return 0;
  }
  std::uint32_t query_service(const std::string& name, ServiceState& state) override {
    failure_.clear();
    if (!exists(name)) return kErrorServiceDoesNotExist;
    state = active(name) ? ServiceState::Running : ServiceState::Stopped;
    return 0;
  }
  std::string last_failure() const override { return failure_; }

 private:
  static std::string unit(const std::string& name) { return name + ".service"; }
  // The error_code overload does not throw; a folder that cannot be examined counts as having no
  // such service.
  bool exists(const std::string& name) const {
    std::error_code error;
    return std::filesystem::exists(unit_dir_ / unit(name), error);
  }
  static bool active(const std::string& name) { return systemctl({"is-active", "--quiet", unit(name)}).exit_code == 0; }
  std::uint32_t run(const std::vector<std::string>& args) {
    const Outcome outcome = systemctl(args);
    if (outcome.exit_code == 0) return 0;
    failure_ = systemctl_failure(args, outcome);
    return access_or_generic();
  }
  std::uint32_t write_unit(const ServiceConfig& config) {
    // Checked first so that a folder without write permission gives access denied; a failed
    // replacement of the file below is reported as generic.
    if (access(unit_dir_.c_str(), W_OK) != 0) {
      failure_ = "write to " + unit_dir_.string() + ": " + std::strerror(errno);
      return kErrorAccessDenied;
    }
    const std::filesystem::path file = unit_dir_ / unit(config.name);
    if (Status written = replace_file(file, systemd_unit_text(config), 0644); !written) {
      failure_ = "write " + file.string() + ": " + written.error();
      return kErrorGeneric;
    }
    // systemd keeps loaded units in memory, so without a reload a later start could still use the
    // old text.
    return run({"daemon-reload"});
  }

  std::filesystem::path unit_dir_;
  std::string failure_;
};

}  // namespace

// The command line goes in unescaped, so it must already follow systemd's quoting rules. WantedBy
// is what enable acts on to have the service started at boot.
std::string systemd_unit_text(const ServiceConfig& config) {
  return "# The lock-screen input service: keeps a worker in the active session that injects what velto\n"
         "# sends on /run/velto/velto-input-s<session>, the lock screen and greeter included.\n"
         "[Unit]\n"
         "Description=" + config.display_name + "\n"
         "After=systemd-logind.service\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + config.command_line + "\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "# SIGTERM reaches the supervisor only; it stops its worker, which releases held input first.\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceManager> make_systemd_service_manager(std::filesystem::path unit_dir) {
  return std::make_unique<SystemdServiceManager>(std::move(unit_dir));
}

std::unique_ptr<ServiceManager> make_system_service_manager() {
  std::error_code error;
  // This folder exists when systemd is the running init, which is the usual test for it; having
  // systemd merely installed does not count.
  if (std::filesystem::is_directory("/run/systemd/system", error)) return make_systemd_service_manager(kSystemdUnitDir);
  return make_process_service_manager();
}

}  // namespace velto::platform
