// The service side: keeps one worker process ("{exe} --worker") alive in the active session and
// replaces it when it ends or another session becomes active. The worker learns its session from
// its environment. Stopping a worker sends SIGTERM, so that it releases held input, and kills it
// only when it has not ended after the grace time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/session.hpp"

namespace velto::helper {

// The worker's environment: its session id and user, and the session's X display.
inline constexpr const char* kWorkerSessionVariable = "VELTO_WORKER_SESSION";
inline constexpr const char* kWorkerUidVariable = "VELTO_WORKER_UID";

struct SupervisorSettings {
  std::filesystem::path helper_exe;
  std::chrono::milliseconds check_period{2000};
  std::chrono::milliseconds stop_grace{2000};
};

// The worker the service keeps; stops its process (SIGTERM, then SIGKILL) when destroyed.
class WorkerProcess {
 public:
  WorkerProcess() = default;
  ~WorkerProcess() { stop({}); }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool held() const { return pid_ > 0; }
  const std::string& session() const { return session_; }
  // Whether the held process has ended (and is reaped).
  bool ended();
  void stop(std::chrono::milliseconds grace);
  // Stops the held worker, then starts one for the session.
  Status spawn(const SupervisorSettings& settings, const platform::ActiveSession& session);

 private:
  pid_t pid_ = -1;
  std::string session_;
};

class Supervisor {
 public:
  Supervisor(SupervisorSettings settings, platform::SessionProvider& sessions);
  // Supervises until `stop_fd` becomes readable; then stops the worker and returns.
  void run(int stop_fd);

 private:
  void check();
  void spawn_worker();

  SupervisorSettings settings_;
  platform::SessionProvider& sessions_;
  WorkerProcess worker_;
};

}  // namespace velto::helper
