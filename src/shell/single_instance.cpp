#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/app_dirs.hpp"

namespace velto::shell {
namespace {

std::string errno_text() { return std::strerror(errno); }

// A Unix socket address for the path; false when the path does not fit.
bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::filesystem::path instance_dir_path(const char* xdg_runtime_dir, const std::filesystem::path& cache_dir) {
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
    return std::filesystem::path(xdg_runtime_dir) / platform::kAppIdentifier;
  }
  if (cache_dir.empty()) return {};
  return cache_dir / platform::kAppIdentifier / "runtime";
}

std::filesystem::path system_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return instance_dir_path(runtime, {});
  auto cache = platform::xdg_base_dir("XDG_CACHE_HOME", ".cache");
  return instance_dir_path(nullptr, cache ? *cache : std::filesystem::path());
}

namespace {

// Checks a folder opened without following a link: this user's, and writable by no one else; the
// instance folder itself is made 0700 through its descriptor. What another user planted is
// refused, never changed.
Status check_own_folder(int fd, const std::filesystem::path& path, bool instance_folder) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("inspect " + path.string() + " failed: " + errno_text());
  if (info.st_uid != ::getuid()) return fail(path.string() + " belongs to another user");
  if (instance_folder) {
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return fail("restrict " + path.string() + " failed: " + errno_text());
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(path.string() + " may be written by other users");
  }
  return success();
}

// Checks every folder that the path `folder` goes through, from the root down and into the targets
// of links: each root's or this user's, and writable by no one else unless sticky (where no one
// else may rename what is not theirs). Checked so, no other user can make the path name another
// folder later.
Status check_folders_on_the_way(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return fail(folder.string() + " is no absolute path");
  std::vector<std::string> left;  // the names still to walk, the next one last
  auto push = [&left](const std::filesystem::path& path) {
    std::vector<std::string> names;
    for (const std::filesystem::path& part : path.relative_path()) names.push_back(part.string());
    left.insert(left.end(), names.rbegin(), names.rend());
  };
  push(folder);
  std::filesystem::path at = "/";
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  Status checked = success();
  for (int links = 0; fd >= 0;) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      checked = fail("inspect " + at.string() + " failed: " + errno_text());
    } else if (info.st_uid != 0 && info.st_uid != ::getuid()) {
      checked = fail(at.string() + " belongs to another user");
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
      checked = fail(at.string() + " may be written by other users");
    }
    if (!checked || left.empty()) break;
    const std::string name = left.back();
    left.pop_back();
    if (name.empty() || name == ".") continue;
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      // A link in a folder only this user or root may change: its target is walked in its place.
      char target[PATH_MAX];
      const ssize_t size = ::readlinkat(fd, name.c_str(), target, sizeof target - 1);
      if (size < 0 || ++links > 40) {
        checked = fail("follow " + (at / name).string() + " failed");
        break;
      }
      const std::filesystem::path next(std::string(target, static_cast<std::size_t>(size)));
      push(next);
      if (next.is_absolute()) {
        ::close(fd);
        fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        at = "/";
      }
      continue;
    }
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      checked = fail("open " + (at / name).string() + " failed: " + errno_text());
      break;
    }
    ::close(fd);
    fd = next;
    at = name == ".." ? at.parent_path() : at / name;
  }
  if (fd < 0) return fail("open " + at.string() + " failed: " + errno_text());
  ::close(fd);
  return checked;
}

// Makes the folder `name` in the open folder `parent` (AT_FDCWD: a whole path) when missing and
// opens it without following a link; -1 with the failure in `failure`. `path` is its name to show.
int open_folder_at(int parent, const std::string& name, const std::filesystem::path& path, Status& failure) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    failure = fail("create " + path.string() + " failed: " + errno_text());
    return -1;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failure = errno == ELOOP || errno == ENOTDIR ? fail(path.string() + " is not a folder")
                                                 : fail("open " + path.string() + " failed: " + errno_text());
  }
  return fd;
}

}  // namespace

Status prepare_instance_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return fail("no runtime folder: neither XDG_RUNTIME_DIR nor a cache folder is known");
  // In the cache, every folder from the cache folder down is checked: a link or another user's
  // folder at any of them would put the guard where someone else decides. With the folders above
  // checked too, the path cannot be swapped under the lock and the sockets by anyone but this user.
  const bool in_cache = dir.filename() == "runtime" && dir.parent_path().filename() == platform::kAppIdentifier;
  const std::filesystem::path top = in_cache ? dir.parent_path().parent_path() : dir;
  std::error_code error;
  std::filesystem::create_directories(top.parent_path(), error);
  if (error) return fail("create " + top.parent_path().string() + " failed: " + error.message());
  Status checked = check_folders_on_the_way(top.parent_path());
  if (!checked) return checked;
  int fd = open_folder_at(AT_FDCWD, top.string(), top, checked);
  if (fd < 0) return checked;
  std::filesystem::path at = top;
  checked = check_own_folder(fd, at, at == dir);
  for (const std::filesystem::path& part : dir.lexically_relative(top)) {
    if (!checked || part == ".") continue;
    at /= part;
    const int next = open_folder_at(fd, part.string(), at, checked);
    ::close(fd);
    fd = next;
    if (fd < 0) return checked;
    checked = check_own_folder(fd, at, at == dir);
  }
  ::close(fd);
  return checked;
}

std::string instance_session_key(const char* session_id, const char* display) {
  std::string key = session_id != nullptr && *session_id != '\0' ? session_id
                    : display != nullptr && *display != '\0'     ? display
                                                                 : "default";
  for (char& c : key) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return key;
}

InstancePaths instance_paths(const std::filesystem::path& dir, const std::string& session_key) {
  return {dir / ("instance-" + session_key + ".lock"), dir / ("activate-" + session_key + ".sock"),
          dir / ("quit-" + session_key + ".sock")};
}

Result<InstancePaths> system_instance_paths() {
  const std::filesystem::path dir = system_instance_dir();
  if (Status ready = prepare_instance_dir(dir); !ready) return ready.failure();
  InstancePaths paths = instance_paths(dir, instance_session_key(std::getenv("XDG_SESSION_ID"), std::getenv("DISPLAY")));
  sockaddr_un address{};
  for (const std::filesystem::path* socket : {&paths.activate, &paths.quit}) {
    if (!socket_address(*socket, address)) {
      return fail("socket path " + socket->string() + " is longer than a socket address holds (" +
                  std::to_string(sizeof address.sun_path - 1) + " bytes)");
    }
  }
  return paths;
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& lock_path,
                                                          std::chrono::milliseconds wait_for) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open " + lock_path.string() + " failed: " + errno_text());
  const auto deadline = std::chrono::steady_clock::now() + wait_for;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string cause = errno_text();
      ::close(fd);
      return fail("lock " + lock_path.string() + " failed: " + cause);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::optional<InstanceLock>{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
  fd_ = -1;
}

Result<std::optional<InstanceLock>> acquire_single_instance(const InstancePaths& paths, bool restart) {
  return InstanceLock::acquire(paths.lock, restart ? kRestartLockWait : std::chrono::milliseconds(0));
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::start(const InstanceLock& lock,
                                                                  const std::filesystem::path& socket_path,
                                                                  std::function<void(uid_t)> on_signal) {
  if (!lock.held()) return fail("listen on " + socket_path.string() + " failed: the instance lock is not held");
  sockaddr_un address{};
  if (!socket_address(socket_path, address)) return fail("listen on " + socket_path.string() + " failed: path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket failed: " + errno_text());
  ::unlink(socket_path.c_str());  // a socket left by an ended instance; the lock says none runs
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    std::string cause = errno_text();
    ::close(fd);
    return fail("listen on " + socket_path.string() + " failed: " + cause);
  }
  return std::unique_ptr<InstanceListener>(new InstanceListener(fd, socket_path, std::move(on_signal)));
}

InstanceListener::InstanceListener(int fd, std::filesystem::path path, std::function<void(uid_t)> on_signal)
    : fd_(fd), path_(std::move(path)), on_signal_(std::move(on_signal)) {
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

InstanceListener::~InstanceListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void InstanceListener::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                     credentials.uid == ::getuid();
    ::close(peer);
    if (same_user) on_signal_(credentials.uid);
  }
}

bool signal_instance(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!socket_address(socket_path, address)) return false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (connected) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace velto::shell
