/*
 * Starts a worker process for the active session, watches it and replaces it. run() sleeps in poll
 * until a stop, a session change or the end of the check period; check() then decides whether the
 * worker may stay, and spawn_worker() asks for the session and has WorkerProcess start a new one.
 * pid_ and session_ are set together after a successful start and cleared together once the
 * process is gone.
 */
#include "supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace velto::helper {
namespace {

// The '=' test stops a key from matching a longer name: "DISPLAY" matches "DISPLAY=:0" but not
// "DISPLAY_X=1". The index stays in range because equal prefixes mean the entry has at least that
// many characters before its terminator.
bool starts_with_key(const char* entry, std::string_view key) {
  return std::strncmp(entry, key.data(), key.size()) == 0 && entry[key.size()] == '=';
}

// This process's environment with the worker's session variables and the session's display.
std::vector<std::string> worker_environment(const platform::ActiveSession& session) {
  // Inherited values are dropped even when the session offers no replacement, so a worker never
  // falls back on the service's own display.
  const std::string_view replaced[] = {kWorkerSessionVariable, kWorkerUidVariable, "DISPLAY", "XAUTHORITY"};
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool keep = true;
    for (std::string_view key : replaced) keep = keep && !starts_with_key(*entry, key);
    if (keep) entries.emplace_back(*entry);
  }
  entries.push_back(std::string(kWorkerSessionVariable) + "=" + session.id);
  if (session.uid) entries.push_back(std::string(kWorkerUidVariable) + "=" + std::to_string(*session.uid));
  if (!session.display.empty()) entries.push_back("DISPLAY=" + session.display);
  if (!session.xauthority.empty()) entries.push_back("XAUTHORITY=" + session.xauthority);
  return entries;
}

}  // namespace

bool WorkerProcess::ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t reaped = waitpid(pid_, &status, WNOHANG);
  if (reaped == 0) return false;
  if (reaped < 0 && errno != ECHILD) return false;  // the wait failed: take it as still running
  pid_ = -1;
  session_.clear();
  return true;
}

void WorkerProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // ended() runs at least once, even with no grace, and clears pid_ when it reaps the process. A
  // pid_ still set after the loop is therefore an unreaped child, whose number the system cannot
  // have given to another process.
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    session_.clear();
  }
}

Status WorkerProcess::spawn(const SupervisorSettings& settings, const platform::ActiveSession& session) {
  // The old worker has to be gone first: it holds the session's lock, and a new worker for the
  // same session would fail in Worker::listen().
  stop(settings.stop_grace);
  std::vector<std::string> environment = worker_environment(session);
  std::vector<char*> envp;
  // These pointers lead into the strings of `environment`, which must stay unchanged until
  // posix_spawn returns.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string exe = settings.helper_exe.string();
  std::string mode = "--worker";
  char* argv[] = {exe.data(), mode.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string folder = settings.helper_exe.has_parent_path() ? settings.helper_exe.parent_path().string() : ".";
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive exec. Resetting both lets SIGTERM end a worker
  // that has not set up its own handler yet.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int error = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("start input helper worker: " + std::string(std::strerror(error)));
  pid_ = pid;
  session_ = session.id;
  return success();
}

Supervisor::Supervisor(SupervisorSettings settings, platform::SessionProvider& sessions)
    : settings_(std::move(settings)), sessions_(sessions) {}

void Supervisor::spawn_worker() {
  std::optional<platform::ActiveSession> session = sessions_.active_session();
  if (!session) {
    worker_.stop(settings_.stop_grace);  // "no active console session": the next check tries again
    return;
  }
  (void)worker_.spawn(settings_, *session);  // a failure is retried at the next check
}

void Supervisor::check() {
  if (worker_.held() && !worker_.ended()) {
    std::optional<platform::ActiveSession> session = sessions_.active_session();
    // A running worker is kept when no session is active. One for session "2" is replaced only
    // when another id, such as "3", becomes active.
    if (!session || session->id == worker_.session()) return;
  }
  spawn_worker();
}

void Supervisor::run(int stop_fd) {
  spawn_worker();
  while (true) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {sessions_.change_fd(), POLLIN, 0}};
    // Nothing here wakes the loop when a worker dies, so the timeout bounds how long that goes
    // unnoticed: about 2 seconds by default. A negative change descriptor leaves only the stop
    // descriptor and this timeout.
    const int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(settings_.check_period.count()));
    if (ready < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) break;
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) sessions_.clear_change();
    check();
  }
  worker_.stop(settings_.stop_grace);
}

}  // namespace velto::helper
