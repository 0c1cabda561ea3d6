#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/service_manager.hpp"

extern char** environ;

namespace velto::platform {
namespace {

std::uint32_t error_number(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? kErrorAccessDenied : kErrorGeneric;
}

// Whether a process runs (a zombie does not).
bool process_runs(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close_paren = text.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= text.size() || text[close_paren + 2] != 'Z';
}

// The start time of a process in clock ticks since boot (field 22 of /proc/{pid}/stat).
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close_paren + 1));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

// The program a process runs; a replaced file is named as it was.
std::string executable_of(pid_t pid) {
  std::error_code error;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// What the pid file holds: the pid, the process's start time and its program, so that a pid
// reused after a reboot or by another program is never taken for the service.
std::string pid_record(pid_t pid) {
  const std::optional<std::uint64_t> started = start_time_of(pid);
  return std::to_string(pid) + "\n" + (started ? std::to_string(*started) : std::string()) + "\n" +
         executable_of(pid) + "\n";
}

// "\"path\" a b" as its words.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  if (line.starts_with('"')) {
    const auto end = line.find('"', 1);
    if (end == std::string::npos) return {};
    words.push_back(line.substr(1, end - 1));
    at = end + 1;
  }
  std::istringstream rest(line.substr(at));
  for (std::string word; rest >> word;) words.push_back(word);
  return words;
}

class ProcessServiceManager final : public ServiceManager {
 public:
  explicit ProcessServiceManager(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::uint32_t create_service(const ServiceConfig& config) override {
    if (marked(config.name)) return kErrorServiceMarkedForDelete;
    if (exists(config.name)) return kErrorServiceExists;
    return write_record(config);
  }

  std::uint32_t change_service_config(const ServiceConfig& config) override {
    if (std::uint32_t error = open(config.name); error != 0) return error;
    return write_record(config);
  }

  std::uint32_t start_service(const std::string& name) override {
    if (std::uint32_t error = open(name); error != 0) return error;
    if (process_runs(pid_of(name))) return kErrorServiceAlreadyRunning;
    std::vector<std::string> words = split_command_line(read_record(name).command_line);
    if (words.empty()) return kErrorGeneric;
    // The pid file first: a folder we may not write to refuses the start before anything runs.
    const std::filesystem::path pid_file = path(name, ".pid");
    int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return error_number(errno);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream = 0; stream < 3; ++stream) {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) {
      const std::string text = pid_record(pid);
      (void)!write(fd, text.data(), text.size());
    }
    close(fd);
    return error == 0 ? 0 : error_number(error);
  }

  std::uint32_t stop_service(const std::string& name) override {
    if (!exists(name)) return kErrorServiceDoesNotExist;
    const pid_t pid = pid_of(name);
    if (process_runs(pid) && kill(pid, SIGTERM) != 0) return error_number(errno);
    return 0;
  }

  std::uint32_t delete_service(const std::string& name) override {
    if (std::uint32_t error = open(name); error != 0) return error;
    if (process_runs(pid_of(name))) {
      int fd = ::open(path(name, ".deleted").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return error_number(errno);
      close(fd);
      return 0;
    }
    return remove(name);
  }

  std::uint32_t query_service(const std::string& name, ServiceState& state) override {
    if (std::uint32_t error = open(name); error != 0) return error;
    state = process_runs(pid_of(name)) ? ServiceState::Running : ServiceState::Stopped;
    return 0;
  }

 private:
  std::filesystem::path path(const std::string& name, const char* suffix) const { return dir_ / (name + suffix); }
  bool exists(const std::string& name) const {
    std::error_code error;
    return std::filesystem::exists(path(name, ".service"), error);
  }
  bool marked(const std::string& name) {
    std::error_code error;
    if (!std::filesystem::exists(path(name, ".deleted"), error)) return false;
    if (process_runs(pid_of(name))) return true;
    (void)remove(name);  // its process has ended: the deletion is complete
    return false;
  }
  // What opening the service answers: 0, or "does not exist" / "marked for deletion".
  std::uint32_t open(const std::string& name) {
    if (marked(name)) return kErrorServiceMarkedForDelete;
    return exists(name) ? 0 : kErrorServiceDoesNotExist;
  }
  std::uint32_t remove(const std::string& name) {
    std::error_code error;
    for (const char* suffix : {".pid", ".deleted"}) std::filesystem::remove(path(name, suffix), error);
    if (!std::filesystem::remove(path(name, ".service"), error) && error) return error_number(error.value());
    return 0;
  }
  // The service's process, or -1 when the pid file names none or a process that is not the one
  // started (another start time or another program).
  pid_t pid_of(const std::string& name) const {
    std::ifstream in(path(name, ".pid"));
    std::string pid_line, started_line, exe_line;
    if (!std::getline(in, pid_line) || !std::getline(in, started_line) || !std::getline(in, exe_line)) return -1;
    char* end = nullptr;
    const long pid = std::strtol(pid_line.c_str(), &end, 10);
    if (end == pid_line.c_str() || *end != '\0' || pid <= 0 || started_line.empty() || exe_line.empty()) return -1;
    const std::optional<std::uint64_t> started = start_time_of(static_cast<pid_t>(pid));
    if (!started || std::to_string(*started) != started_line) return -1;
    if (executable_of(static_cast<pid_t>(pid)) != exe_line) return -1;
    return static_cast<pid_t>(pid);
  }
  ServiceConfig read_record(const std::string& name) const {
    ServiceConfig config{name, {}, {}};
    std::ifstream in(path(name, ".service"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("display=")) config.display_name = line.substr(8);
      if (line.starts_with("command=")) config.command_line = line.substr(8);
    }
    return config;
  }
  std::uint32_t write_record(const ServiceConfig& config) {
    if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) return error_number(errno);
    if (access(dir_.c_str(), W_OK) != 0) return error_number(errno);
    const std::string text = "display=" + config.display_name + "\ncommand=" + config.command_line + "\n";
    return replace_file(path(config.name, ".service"), text, 0644) ? 0 : kErrorGeneric;
  }

  std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_process_service_manager(std::filesystem::path record_dir) {
  return std::make_unique<ProcessServiceManager>(std::move(record_dir));
}

}  // namespace velto::platform
