// The running application inside its desktop shell: the setup step, the handlers of the window
// and of exit requests, the tray's and the global shortcuts' actions, the two instance listeners,
// and the exit path. Everything that acts on the runtime goes through `run_serial`, one task at a
// time; whatever touches the shell's window, tray or shortcut connection runs on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop_notification.hpp"
#include "runtime/app_runtime.hpp"
#include "runtime/status.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/single_instance.hpp"

namespace velto::shell {

// What setup reaches of the system; tests pass stand-ins. Empty members are parts that are absent.
struct AppStartup {
  bool autostart = false;  // launched at login: the window is removed and velto starts in the tray
  std::function<Status()> init_logging;  // a failure ends the start
  std::function<Result<std::filesystem::path>()> log_dir;
  std::function<Result<std::filesystem::path>()> config_dir;  // a failure ends the start
  // Moves a launch-at-login entry left by a build tree's velto to this program: the program the
  // entry started before when it did, none when the entry stays as it is.
  std::function<Result<std::optional<std::filesystem::path>>()> take_over_autostart;
  // Builds AppRuntime around the layout file (loaded and normalised; the default when unreadable).
  std::function<std::unique_ptr<runtime::AppRuntime>(const std::filesystem::path& layout_path)> load_runtime;
  // Told of the runtime once it is built, before it is brought up (the commands take it here).
  std::function<void(runtime::AppRuntime&)> on_runtime_ready;
  // The global shortcut facility, opened on the main thread; a failure leaves velto without it.
  std::function<Result<std::unique_ptr<ShortcutBackend>>()> open_shortcuts;
  // The held single-instance lock and the sockets to serve; no listeners without a lock.
  InstanceLock* instance_lock = nullptr;
  std::optional<InstancePaths> instance_paths;
  // SIGINT and SIGTERM count as quit: those caught since `catch_stop_signals` (or since setup began)
  // are read once the loop runs.
  bool handle_stop_signals = false;
  // Runs runtime work one task at a time, in order; empty: at once on the calling thread.
  std::function<void(std::function<void()>)> run_serial;
  // Starts the program again after a restart request; the lock is released first.
  std::function<Status()> start_successor;
  // Shows a desktop notification (summary, body) when a pairing request finds no window to show.
  std::function<Status(const std::string&, const std::string&)> notify_desktop = platform::show_desktop_notification;
};

// A new pairing request brings the window forward at most this often, so that requests from the
// network cannot keep taking the focus.
inline constexpr std::chrono::seconds kPairingRequestShowInterval{10};

class Application {
 public:
  Application(DesktopShell& shell, AppStartup startup);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The handlers to run the shell with; `invoke` is the page's command dispatcher.
  ShellHandlers handlers(std::function<bool(const CommandCall&, Responder)> invoke = {});

  // Main thread, once: the setup step.
  Status setup();
  void on_window_event(const WindowEvent& event);
  bool on_exit_requested(const ExitRequest& request);

  // The runtime once setup built it.
  runtime::AppRuntime* runtime() const { return runtime_.get(); }

  // Starts the runtime when it is stopped and stops it when it runs, then publishes the new status.
  Result<runtime::RuntimeStatus> toggle_runtime();
  // Sets the quit flag and asks the shell to end with 0 (the exit rule lets it through).
  void request_quit();
  // Any thread: the quick start/stop shortcut, then the screen-switch shortcuts, from the live
  // layout (as after a save of the layout). Each runs on the main thread.
  Status register_quick_toggle_shortcut();
  Status register_screen_switch_shortcuts();
  // Any thread, after a save of the layout: the tray's texts follow its language.
  void follow_layout();
  // Main thread: a pressed global shortcut.
  void on_shortcut_pressed(const platform::Shortcut& pressed);

  // After the loop ended with `loop_code`: stops the input runtime (releasing held input on both
  // sides), closes every connection with a word to its peer and flushes the logs; for a restart releases the lock and starts the successor. The
  // process's exit code; the caller then ends the process without static destructors.
  int finish(int loop_code);
  // Any thread, once the X display is gone (the session ended): `exit_without_display` with this
  // application's runtime.
  [[noreturn]] void end_without_display();

 private:
  // Runs `fn` on the main thread and waits for it when called from another thread.
  Status on_main(std::function<Status()> fn);
  void serial(std::function<void()> task);
  void publish(const runtime::RuntimeStatus& status);
  void start_listeners();
  void watch_stop_signals();
  void watch_shortcut_presses();
  void reopen_shortcuts(int lost_fd);
  void show_pairing_request(const discovery::PairingRequestView& request);

  DesktopShell& shell_;
  AppStartup startup_;
  std::thread::id main_thread_;
  std::unique_ptr<runtime::AppRuntime> runtime_;
  std::atomic<runtime::AppRuntime*> live_runtime_{nullptr};  // runtime_, for the exit from any thread
  std::unique_ptr<ShortcutBackend> shortcut_backend_;
  std::unique_ptr<ShortcutRegistry> shortcuts_;
  std::vector<std::unique_ptr<InstanceListener>> listeners_;
  std::optional<platform::Clock::Monotonic> pairing_request_shown_;  // main thread only
};

// From here on SIGINT and SIGTERM no longer end the process: each waits for an application that
// handles stop signals to read it and quit. Call it before anything a caller can wait for (the
// single-instance lock); later calls change nothing.
Status catch_stop_signals();

// Ends the process after its X display went away: stops the runtime's input and clipboard parts
// (releasing held input where a connection still allows it; waiting at most 1.5 s), closes every
// connection with a word to its peer (waiting at most 0.6 s more), flushes the logs
// and exits with 0 without running static destructors under live threads. Any thread; a second
// caller waits for the first to end the process. No runtime yet: nothing to stop.
[[noreturn]] void exit_without_display(runtime::AppRuntime* runtime);

// The layout's hotkeys as registration reads them.
ShortcutHotkeys hotkeys_of(const layout::LayoutState& layout);

}  // namespace velto::shell
