// One velto per login session: an flock'ed lock file, and two Unix sockets, "activate" (show the
// window) and "quit", through which later starts reach the running instance. They live in a 0700
// folder of this user's own; peers of another user are refused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace velto::shell {

// The program's runtime folder (the instance guard, the tray's image): "$XDG_RUNTIME_DIR/
// com.qorin.velto" when XDG_RUNTIME_DIR holds an absolute path, else "com.qorin.velto/runtime" in
// `cache_dir` (a fixed path of this user's, so that every start finds the same guard); empty when
// neither is known.
std::filesystem::path instance_dir_path(const char* xdg_runtime_dir, const std::filesystem::path& cache_dir);
// The same from this process's environment ($XDG_CACHE_HOME, else ~/.cache).
std::filesystem::path system_instance_dir();
// Creates the folder (mode 0700, its parents as needed) or checks the one there, opened without
// following links: a folder owned by this user, which is then made 0700 through its descriptor;
// another user's folder, a link or a file is refused and left as it is. In the cache's form every
// folder from the cache folder down is opened so, one within the other, and must be this user's
// and writable by no one else.
Status prepare_instance_dir(const std::filesystem::path& dir);
// XDG_SESSION_ID, else DISPLAY, else "default", with every character outside [A-Za-z0-9._-] made "_".
std::string instance_session_key(const char* session_id, const char* display);

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path activate;
  std::filesystem::path quit;
};
InstancePaths instance_paths(const std::filesystem::path& dir, const std::string& session_key);
// The paths of this process's environment, the folder prepared; fails when the folder cannot be
// used or a socket path does not fit a socket address.
Result<InstancePaths> system_instance_paths();

// The held lock; released when destroyed or by `release`.
class InstanceLock {
 public:
  // None when another process holds the lock, after trying for `wait_for` (a restarted successor
  // waits briefly for its predecessor; an ordinary start does not wait).
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& lock_path,
                                                     std::chrono::milliseconds wait_for = std::chrono::milliseconds(0));
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  // Before a successor starts, so that it can take the lock.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How long a successor started as a restart (marked on its command line) waits for the lock that
// its predecessor releases just before starting it. An ordinary start does not wait.
inline constexpr std::chrono::milliseconds kRestartLockWait{5000};
// The lock of this session's instance, waiting kRestartLockWait for a restart; none when another
// instance holds it.
Result<std::optional<InstanceLock>> acquire_single_instance(const InstancePaths& paths, bool restart);

// Serves one instance socket: every connection of a process of this user calls `on_signal` with the
// peer's user id on the listener's thread; others are closed unheard. Binding needs the held lock,
// as a socket left at the path is stale only then and is removed.
class InstanceListener {
 public:
  static Result<std::unique_ptr<InstanceListener>> start(const InstanceLock& lock, const std::filesystem::path& socket_path,
                                                         std::function<void(uid_t)> on_signal);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  InstanceListener(int fd, std::filesystem::path path, std::function<void(uid_t)> on_signal);
  void serve(std::stop_token stop);

  int fd_;
  std::filesystem::path path_;
  std::function<void(uid_t)> on_signal_;
  std::jthread thread_;
};

// Connects to a running instance's socket: up to 20 attempts, 50 ms apart (the last one
// included). True when one connected.
bool signal_instance(const std::filesystem::path& socket_path);

}  // namespace velto::shell
