#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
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

std::string first_line_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter (field 3), the process group (field 5) and the start time in clock ticks since
// boot (field 22) of /proc/{pid}/stat.
struct ProcessStat {
  char state = '?';
  pid_t group = 0;
  std::uint64_t started = 0;
};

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

// Where the service finds its lock: the descriptor it and its worker inherit.
constexpr int kServiceLockFd = 3;

// Writes all of the text and closes the file; the errno of the first failure, else 0.
int write_and_close(int fd, const std::string& text) {
  int error = 0;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

class ProcessServiceManager final : public ServiceManager {
 public:
  ProcessServiceManager(std::filesystem::path dir, std::filesystem::path proc)
      : dir_(std::move(dir)), proc_(std::move(proc)) {}

  std::uint32_t create_service(const ServiceConfig& config) override {
    failure_.clear();
    if (marked(config.name)) return kErrorServiceMarkedForDelete;
    if (exists(config.name)) return kErrorServiceExists;
    return write_record(config);
  }

  std::uint32_t change_service_config(const ServiceConfig& config) override {
    failure_.clear();
    if (std::uint32_t error = open(config.name); error != 0) return error;
    return write_record(config);
  }

  std::uint32_t start_service(const std::string& name) override {
    failure_.clear();
    if (std::uint32_t error = open(name); error != 0) return error;
    if (running(name)) return kErrorServiceAlreadyRunning;
    std::vector<std::string> words = split_command_line(read_record(name).command_line);
    if (words.empty()) return failed("read the command line of " + path(name, ".service").string(), "none");
    // The service and every process it starts hold the lock (an inherited descriptor), so that it is
    // found while any of them runs, whatever becomes of the pid file. A write lock, which only a
    // descriptor open for writing takes: no other user can hold one. The file is made anew, so that
    // what others hold of an old one is of no account, and readable only once it is locked.
    const std::filesystem::path lock_file = path(name, ".lock");
    if (::unlink(lock_file.c_str()) != 0 && errno != ENOENT) return failed_errno("remove " + lock_file.string(), errno);
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return failed_errno("create " + lock_file.string(), errno);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock, F_OFD_SETLK, &whole) != 0 || ::fchmod(lock, 0644) != 0) {
      const int error = errno;
      ::close(lock);
      return failed_errno("lock " + lock_file.string(), error);
    }
    // The pid file first: a folder we may not write to refuses the start before anything runs.
    const std::filesystem::path pid_file = path(name, ".pid");
    const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int error = errno;
      ::close(lock);
      return failed_errno("write " + pid_file.string(), error);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream = 0; stream < 3; ++stream) {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, lock, kServiceLockFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(lock);  // the service holds it now
    if (error != 0) {
      ::close(fd);
      ::unlink(pid_file.c_str());
      return failed_errno("start " + words.front(), error);
    }
    // A service nobody could find again must not run: without its pid file it ends at once.
    if (const int unwritten = write_and_close(fd, pid_record(pid)); unwritten != 0) {
      ::kill(-pid, SIGKILL);  // its session's group: the service and what it started
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::unlink(pid_file.c_str());
      return failed_errno("write " + pid_file.string(), unwritten);
    }
    return 0;
  }

  std::uint32_t stop_service(const std::string& name) override {
    failure_.clear();
    if (!exists(name)) return kErrorServiceDoesNotExist;
    const pid_t pid = service_process(name);
    if (pid > 0 && kill(pid, SIGTERM) != 0) return failed_errno("signal process " + std::to_string(pid), errno);
    // What holds its lock was started as the service, whatever the pid file says: each one's
    // process group (the service's session) is asked to end.
    for (const pid_t holder : lock_holders(name)) {
      const std::optional<ProcessStat> stat = stat_of(holder);
      const bool own_group = stat && stat->group > 1 && stat->group != getpgrp();
      if (kill(own_group ? -stat->group : holder, SIGTERM) != 0 && errno != ESRCH) {
        return failed_errno("signal process " + std::to_string(holder), errno);
      }
    }
    return 0;
  }

  std::uint32_t delete_service(const std::string& name) override {
    failure_.clear();
    if (std::uint32_t error = open(name); error != 0) return error;
    if (running(name)) {
      const std::filesystem::path mark = path(name, ".deleted");
      int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return failed_errno("write " + mark.string(), errno);
      close(fd);
      return 0;
    }
    return remove(name);
  }

  std::uint32_t query_service(const std::string& name, ServiceState& state) override {
    failure_.clear();
    if (std::uint32_t error = open(name); error != 0) return error;
    state = running(name) ? ServiceState::Running : ServiceState::Stopped;
    return 0;
  }

  std::string last_failure() const override { return failure_; }

 private:
  std::uint32_t failed(const std::string& step, const std::string& cause) {
    failure_ = step + ": " + cause;
    return kErrorGeneric;
  }
  std::uint32_t failed_errno(const std::string& step, int error) {
    failure_ = step + ": " + std::strerror(error);
    return error_number(error);
  }
  std::filesystem::path path(const std::string& name, const char* suffix) const { return dir_ / (name + suffix); }
  bool exists(const std::string& name) const {
    std::error_code error;
    return std::filesystem::exists(path(name, ".service"), error);
  }
  // A deleted service counts as gone at once; its records go once its process has ended (as a
  // user, who may not remove them, they stay for root's next call).
  bool marked(const std::string& name) {
    std::error_code error;
    if (!std::filesystem::exists(path(name, ".deleted"), error)) return false;
    if (running(name)) return true;
    return remove(name) != 0;
  }
  // What opening the service answers: 0, or "does not exist" / "marked for deletion".
  std::uint32_t open(const std::string& name) {
    if (marked(name)) return kErrorServiceMarkedForDelete;
    return exists(name) ? 0 : kErrorServiceDoesNotExist;
  }
  std::uint32_t remove(const std::string& name) {
    std::error_code error;
    for (const char* suffix : {".pid", ".lock", ".service", ".deleted"}) {
      if (!std::filesystem::remove(path(name, suffix), error) && error) {
        return failed_errno("remove " + path(name, suffix).string(), error.value());
      }
    }
    return 0;
  }
  // This boot's id: a pid and a start time name one process only within one boot.
  std::string boot_id() const { return first_line_of(proc_ / "sys/kernel/random/boot_id"); }
  // Fields of /proc/{pid}/stat; none when the file cannot be read.
  std::optional<ProcessStat> stat_of(pid_t pid) const {
    const std::string text = first_line_of(proc_ / std::to_string(pid) / "stat");
    const auto close_paren = text.rfind(')');  // the name before it may hold anything
    if (close_paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close_paren + 1));
    ProcessStat stat;
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
      if (index == 3) stat.state = field.empty() ? '?' : field[0];
      if (index == 5) stat.group = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
      if (index == 22) {
        stat.started = std::strtoull(field.c_str(), nullptr, 10);
        return stat;
      }
    }
    return std::nullopt;
  }
  // The program a process runs (a replaced file is named as it was); none when it cannot be read,
  // as another user's process cannot.
  std::optional<std::string> executable_of(pid_t pid) const {
    std::error_code error;
    std::string exe = std::filesystem::read_symlink(proc_ / std::to_string(pid) / "exe", error).string();
    if (error) return std::nullopt;
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    return exe;
  }
  // What the pid file holds: the pid, the process's start time, its program and the boot's id, so
  // that a pid reused after a reboot or by another program is never taken for the service.
  std::string pid_record(pid_t pid) const {
    const std::optional<ProcessStat> stat = stat_of(pid);
    return std::to_string(pid) + "\n" + (stat ? std::to_string(stat->started) : std::string()) + "\n" +
           executable_of(pid).value_or("") + "\n" + boot_id() + "\n";
  }
  // Whether a process of the service holds its write lock: readable by every user, hidden
  // processes too.
  bool lock_held(const std::string& name) const {
    const int fd = ::open(path(name, ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
    ::close(fd);
    return held;
  }
  // Whether the descriptor's /proc fdinfo shows the service's kind of lock held through it: a write
  // lock of the open file (any user may take a flock, which shows as a write lock too).
  static bool carries_write_lock(const std::filesystem::path& fdinfo) {
    std::ifstream in(fdinfo);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string tag, number, kind, mode, type;
      if (words >> tag >> number >> kind >> mode >> type && tag == "lock:" && kind == "OFDLCK" && type == "WRITE") return true;
    }
    return false;
  }
  bool running(const std::string& name) const { return service_process(name) > 0 || lock_held(name); }
  // The processes that hold the service's lock (all of them only for root, who may read every
  // process's descriptors): a descriptor of the file that carries the write lock, never one that
  // another process merely opened.
  std::set<pid_t> lock_holders(const std::string& name) const {
    std::set<pid_t> holders;
    struct stat lock {};
    if (lstat(path(name, ".lock").c_str(), &lock) != 0 || !lock_held(name)) return holders;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator(proc_, error)) {
      const std::string number = process.path().filename().string();
      if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;
      for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
        struct stat open_file {};
        if (stat(fd.path().c_str(), &open_file) == 0 && open_file.st_dev == lock.st_dev &&
            open_file.st_ino == lock.st_ino && carries_write_lock(process.path() / "fdinfo" / fd.path().filename())) {
          holders.insert(static_cast<pid_t>(std::stol(number)));
          break;
        }
      }
    }
    return holders;
  }
  // The service's process while it runs, else -1: the pid file must name a process (not a zombie)
  // with the start time it holds and, where this user can read it, the program it holds. Where
  // /proc hides the process from this user, the record stands for it while a process with that pid
  // exists in the boot that wrote it.
  pid_t service_process(const std::string& name) const {
    std::ifstream in(path(name, ".pid"));
    std::string pid_line, started_line, exe_line, boot_line;
    if (!std::getline(in, pid_line) || !std::getline(in, started_line) || !std::getline(in, exe_line)) return -1;
    std::getline(in, boot_line);
    char* end = nullptr;
    const long number = std::strtol(pid_line.c_str(), &end, 10);
    if (end == pid_line.c_str() || *end != '\0' || number <= 0 || started_line.empty() || exe_line.empty()) return -1;
    const auto pid = static_cast<pid_t>(number);
    if (kill(pid, 0) != 0 && errno != EPERM) return -1;  // EPERM: it exists, another user's
    const std::optional<ProcessStat> stat = stat_of(pid);
    if (!stat) return !boot_line.empty() && boot_line == boot_id() ? pid : -1;  // hidden from this user
    if (stat->state == 'Z' || std::to_string(stat->started) != started_line) return -1;
    const std::optional<std::string> exe = executable_of(pid);
    if (exe && *exe != exe_line) return -1;
    return pid;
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
  // The record's folder and the folders above it are made as needed (mode 0755).
  std::uint32_t write_record(const ServiceConfig& config) {
    std::filesystem::path made;
    for (const std::filesystem::path& part : dir_) {
      made /= part;
      if (mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) return failed_errno("create " + made.string(), errno);
    }
    if (access(dir_.c_str(), W_OK) != 0) return failed_errno("write to " + dir_.string(), errno);
    const std::string text = "display=" + config.display_name + "\ncommand=" + config.command_line + "\n";
    const std::filesystem::path record = path(config.name, ".service");
    if (Status written = replace_file(record, text, 0644); !written) {
      failure_ = "write " + record.string() + ": " + written.error();
      return kErrorGeneric;
    }
    return 0;
  }

  std::filesystem::path dir_;
  std::filesystem::path proc_;
  std::string failure_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_process_service_manager(std::filesystem::path record_dir,
                                                             std::filesystem::path proc_dir) {
  return std::make_unique<ProcessServiceManager>(std::move(record_dir), std::move(proc_dir));
}

}  // namespace velto::platform
