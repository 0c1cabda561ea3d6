// velto-input-helper: "--service" supervises a worker in the active session; "--worker" serves
// that session's input socket and injects what the main program sends (on the lock screen too);
// "--input-guard DISPLAY", started by velto's injector, lets go of what it holds if velto dies.
// Only the first argument counts (and the display after "--input-guard"). Settings for machines without logind and for tests come from
// the environment, which only root sets for the service: VELTO_HELPER_ROOT (the folder of the
// sockets and status files, "/run/velto"), VELTO_HELPER_SESSION_FILE (read the session from this
// file instead of logind) and VELTO_HELPER_INJECTOR ("xtest", "uinput" or "record:{file}").
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "input/helper_pipe.hpp"
#include "platform/x11/input_guard.hpp"
#include "recording_injector.hpp"
#include "supervisor.hpp"
#include "uinput_injector.hpp"
#include "worker.hpp"

namespace velto::helper {
namespace {

int g_stop_fd = -1;  // written by the signal handler; the only thing a handler may touch

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  if (g_stop_fd >= 0) (void)!write(g_stop_fd, &byte, 1);
  errno = saved;
}

void handle_stop_signals(int fd) {
  g_stop_fd = fd;
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string environment(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

std::unique_ptr<platform::SessionProvider> session_provider() {
  std::string file = environment("VELTO_HELPER_SESSION_FILE");
  if (!file.empty()) return platform::make_file_session_provider(file);
  return platform::make_logind_session_provider();
}

Result<std::unique_ptr<platform::InputInjector>> session_injector() {
  std::string choice = environment("VELTO_HELPER_INJECTOR");
  if (choice.starts_with("record:")) return open_recording_injector(choice.substr(7));
  if (choice == "uinput" || (choice.empty() && uinput_available())) return open_uinput_injector(environment("DISPLAY"));
  return platform::open_input_injector(environment("DISPLAY"));
}

Status run_service() {
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("create service stop pipe: " + std::string(std::strerror(errno)));
  handle_stop_signals(stop_pipe[1]);
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return fail("resolve helper exe path: " + std::string(std::strerror(errno)));
  exe[length] = '\0';
  std::unique_ptr<platform::SessionProvider> sessions = session_provider();
  Supervisor supervisor(SupervisorSettings{.helper_exe = exe}, *sessions);
  supervisor.run(stop_pipe[0]);
  return success();
}

Status run_worker() {
  WorkerSettings settings;
  settings.root_dir = environment("VELTO_HELPER_ROOT", "/run/velto");
  settings.session = environment(kWorkerSessionVariable);
  if (!input::is_session_name(settings.session)) return fail("worker session is not set (" + std::string(kWorkerSessionVariable) + ")");
  std::string uid = environment(kWorkerUidVariable);
  if (!uid.empty()) {
    char* end = nullptr;
    unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && value < 0xFFFFFFFFul) settings.session_uid = static_cast<uid_t>(value);
  }
  Result<std::unique_ptr<platform::InputInjector>> injector = session_injector();
  if (!injector) return injector.failure();
  std::unique_ptr<platform::SessionProvider> sessions = session_provider();
  std::unique_ptr<platform::InputDesktop> desktop = platform::make_session_input_desktop(*sessions, settings.session);
  Worker worker(settings, **injector, *desktop);
  if (Status listening = worker.listen(); !listening) return listening;
  handle_stop_signals(worker.stop_signal_fd());
  return worker.serve();
}

int helper_main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  // For velto in the user's session: lets go of what its injector holds if it dies.
  if (mode == platform::x11::kInputGuardOption) platform::x11::run_input_guard(argc > 2 ? argv[2] : "");
  Status outcome = fail("expected --service or --worker");
  if (mode == "--service") outcome = run_service();
  if (mode == "--worker") outcome = run_worker();
  if (outcome) return 0;
  std::fprintf(stderr, "%s\n", outcome.error().c_str());
  return 1;
}

}  // namespace
}  // namespace velto::helper

int main(int argc, char** argv) { return velto::helper::helper_main(argc, argv); }
