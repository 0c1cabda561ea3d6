/*
 * Drives velto from setup to exit inside the desktop shell. Setup brings up logging, the runtime,
 * the tray, the shortcuts and the instance listeners in that order; afterwards the shell's
 * handlers, tray actions, shortcut presses and stop signals call back in. Shell work is posted to
 * the main thread, on_main also waits for the answer, and serial carries starts and stops of the
 * runtime. A quit is a flag set by request_quit and consumed by on_exit_requested. The two exit
 * paths, finish and exit_without_display, compete for one process-wide owner, so the runtime is
 * stopped by one of them.
 */
#include "shell/application.hpp"

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/fmt/fmt.h>

#include "common/log.hpp"
#include "layout/json.hpp"
#include "platform/app_dirs.hpp"
#include "runtime/coordinator.hpp"
#include "shell/tray.hpp"

namespace velto::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kLib); }

// A status that cannot be serialized still gives a line: the error text takes the place of the
// JSON.
void log_status(const char* what, const runtime::RuntimeStatus& status) {
  auto text = runtime::serialize_runtime_status_json(status);
  logger()->info("{}: {}", what, text ? *text : text.error());
}

}  // namespace

ShortcutHotkeys hotkeys_of(const layout::LayoutState& layout) {
  ShortcutHotkeys hotkeys;
  // Only the exact text "server" counts; on_shortcut_pressed makes the same comparison when a key
  // is pressed.
  hotkeys.server = layout.machineRole == "server";
  hotkeys.toggle = layout.edgeSwitchHotkey;
  // The position carries the meaning: left, right, up, down. Two swapped entries would still
  // compile and bind a key to the wrong side.
  hotkeys.directions = {layout.screenSwitchHotkeys.left, layout.screenSwitchHotkeys.right,
                        layout.screenSwitchHotkeys.up, layout.screenSwitchHotkeys.down};
  return hotkeys;
}

Application::Application(DesktopShell& shell, AppStartup startup) : shell_(shell), startup_(std::move(startup)) {}

// The listeners' callbacks capture `this` and use the shell and the runtime, so they go while the
// other members still exist.
Application::~Application() { listeners_.clear(); }

// The handlers capture `this`, so the Application must live as long as the shell may call them.
ShellHandlers Application::handlers(std::function<bool(const CommandCall&, Responder)> invoke) {
  ShellHandlers handlers;
  handlers.setup = [this] { return setup(); };
  handlers.invoke = std::move(invoke);
  handlers.on_window_event = [this](const WindowEvent& event) { on_window_event(event); };
  handlers.on_exit_requested = [this](const ExitRequest& request) { return on_exit_requested(request); };
  return handlers;
}

// Only logging, the config folder, the tray menu and the window decorations can fail the setup.
// Autostart, discovery, shortcuts, instance sockets and the window leave a warning, and velto goes
// on without them.
Status Application::setup() {
  // Recorded first because on_main compares against it: without it, the registrations further down
  // would post to this same thread and wait forever.
  main_thread_ = std::this_thread::get_id();
  // Before anything a caller may wait for (a log line, a socket): a stop signal from then on quits.
  if (startup_.handle_stop_signals) watch_stop_signals();
  if (startup_.init_logging) {
    if (auto logging = startup_.init_logging(); !logging) return logging;
  }
  if (startup_.log_dir) {
    // A failed lookup is passed over without a line.
    if (auto dir = startup_.log_dir()) logger()->info("file logging enabled at {}", dir->string());
  }
  // Three outcomes: a failure warns, an empty optional says nothing, and a path names the program
  // that was replaced.
  if (startup_.take_over_autostart) {
    if (auto taken = startup_.take_over_autostart(); !taken) {
      logger()->warn("failed to move launch at login to this program: {}", taken.error());
    } else if (*taken) {
      logger()->info("launch at login now starts this program in place of {}", (*taken)->string());
    }
  }
  if (!startup_.config_dir || !startup_.load_runtime) return fail("failed to resolve app config dir: not available");
  auto config_dir = startup_.config_dir();
  if (!config_dir) return fail("failed to resolve app config dir: " + config_dir.error());
  if (auto created = platform::create_private_dir(*config_dir); !created)
    return fail("failed to create app config dir " + config_dir->string() + ": " + created.error());

  runtime_ = startup_.load_runtime(*config_dir / "layout.json");
  // The exit paths may run on another thread, so they read this atomic pointer and not the
  // unique_ptr. Until this store they find null and have nothing to stop.
  live_runtime_.store(runtime_.get());
  // The callbacks are in place before bring_up_runtime, so whatever it starts can already use
  // them.
  runtime_->services.publish = [this](const runtime::RuntimeStatus& status) { publish(status); };
  // The request is copied into the task, which may run after this callback has returned.
  runtime_->services.pairing_request_opened = [this](const discovery::PairingRequestView& request) {
    shell_.post_to_main([this, request] { show_pairing_request(request); });
  };
  if (startup_.on_runtime_ready) startup_.on_runtime_ready(*runtime_);
  if (auto text = layout::serialize_layout_state(runtime_->store.live_copy()))
    logger()->info("layout {}: {}", runtime_->store.layout_path().string(), *text);

  const runtime::RuntimeStatus status = runtime::bring_up_runtime(*runtime_);
  if (status.discovery.state == "error")
    logger()->warn("failed to start discovery and the transport: {}", status.discovery.detail);
  log_status("runtime started", status);

  TrayActions actions;
  actions.show = [this] { (void)shell_.show_main_window(); };
  actions.hide = [this] { (void)shell_.hide_main_window(); };
  // Goes through serial because toggle_runtime reads the state and then acts on it. The error ends
  // in the log, as a menu item has no caller to give it to.
  actions.toggle_runtime = [this] {
    serial([this] {
      if (auto toggled = toggle_runtime(); !toggled)
        logger()->warn("quick start/stop tray action failed: {}", toggled.error());
    });
  };
  // Not shell_.request_exit directly: without the quit flag on_exit_requested would hide the
  // window and refuse.
  actions.quit = [this] { request_quit(); };
  // Built after the runtime came up, as the menu's first texts depend on whether it started.
  if (auto tray = build_tray_menu(shell_, status.started, runtime_->store.live_copy().language, std::move(actions));
      !tray)
    return tray;

  if (startup_.open_shortcuts) {
    if (auto backend = startup_.open_shortcuts()) {
      shortcut_backend_ = std::move(*backend);
      shortcuts_ = std::make_unique<ShortcutRegistry>(*shortcut_backend_);
      watch_shortcut_presses();
    } else {
      logger()->warn("global shortcuts are not available: {}", backend.error());
    }
  }
  // With no backend both registrations return success, so a facility that could not be opened is
  // warned of once, above.
  if (auto registered = register_quick_toggle_shortcut(); !registered)
    logger()->warn("failed to register quick start/stop shortcut: {}", registered.error());
  if (auto registered = register_screen_switch_shortcuts(); !registered)
    logger()->warn("failed to register screen switch shortcuts: {}", registered.error());

  if (auto decorations = shell_.disable_main_window_decorations(); !decorations) return decorations;
  // Started after the runtime exists: request_quit can set its flag only then, and an exit request
  // without the flag is refused.
  start_listeners();

  // Without a window (no display) velto still runs; a pairing request then reaches the user another way.
  auto window = startup_.autostart ? shell_.start_out_of_sight() : shell_.show_main_window();
  if (!window) logger()->warn("{}", window.error());
  return success();
}

void Application::on_window_event(const WindowEvent& event) {
  if (event.label != kMainWindowLabel) return;
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      (void)shell_.close_main_window();
      break;
    case WindowEventKind::FocusGained:
    // A focus change before setup has built the runtime is dropped, as there is nowhere to keep
    // it.
    case WindowEventKind::FocusLost:
      if (runtime_) runtime_->window_focused.store(event.kind == WindowEventKind::FocusGained);
      break;
  }
}

// The exchange consumes the flag, so one request_quit lets one exit through. After request_quit,
// code 0 returns true here; the next code 0 without a new request hides the window and returns
// false. A restart code passes with or without the flag.
bool Application::on_exit_requested(const ExitRequest& request) {
  const bool quit = runtime_ && runtime_->quit_requested.exchange(false);
  if (quit || request.code == kRestartExitCode) return true;
  (void)shell_.hide_main_window();
  return false;
}

// Needs a built runtime. The read and the start or stop are separate steps: two callers at once
// could both read "stopped" and both start, which is why the callers go through serial.
Result<runtime::RuntimeStatus> Application::toggle_runtime() {
  const bool started = runtime_->runtime_state.read([](const runtime::RuntimeStatus& s) { return s.started; });
  // Starting and stopping tell the page and the tray themselves.
  return started ? runtime::stop_runtime_services(*runtime_) : runtime::start_runtime_services(*runtime_);
}

// The tray is touched on the main thread only, so its update is posted with the state and language
// captured by value now. The page's event is emitted directly from the calling thread with the
// full status.
void Application::publish(const runtime::RuntimeStatus& status) {
  const bool started = status.started;
  shell_.post_to_main([this, started, language = runtime_->store.live_copy().language] {
    update_tray_state(shell_, started, language);
  });
  shell_.emit("runtime-state-changed", runtime::runtime_status_json(status));
}

// Only the tray is refreshed; unlike publish, the page gets no event. The started state is read
// from the runtime because no status is passed in.
void Application::follow_layout() {
  if (!runtime_) return;
  const bool started = runtime_->runtime_state.read([](const runtime::RuntimeStatus& s) { return s.started; });
  shell_.post_to_main([this, started, language = runtime_->store.live_copy().language] {
    update_tray_state(shell_, started, language);
  });
}

// The flag is stored before the exit is requested, because on_exit_requested decides by it.
void Application::request_quit() {
  if (runtime_) runtime_->quit_requested.store(true);
  shell_.request_exit(0);
}

// A call on the main thread runs `fn` directly, since waiting there for a posted task would block
// the thread that has to run it. Any other caller blocks until the loop gets to the task, so it
// must hold nothing the main thread may be waiting for.
Status Application::on_main(std::function<Status()> fn) {
  if (std::this_thread::get_id() == main_thread_) return fn();
  // Shared because a std::function must be copyable and a promise is not.
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  shell_.post_to_main([done, fn = std::move(fn)] { done->set_value(fn()); });
  return answer.get();
}

// With `run_serial` set the task may still be pending on return, so each task deals with its own
// errors.
void Application::serial(std::function<void()> task) {
  if (startup_.run_serial) {
    startup_.run_serial(std::move(task));
  } else {
    task();
  }
}

Status Application::register_quick_toggle_shortcut() {
  return on_main([this]() -> Status {
    if (!runtime_ || !shortcuts_) return success();
    Status registered = shortcuts_->register_quick_toggle(hotkeys_of(runtime_->store.live_copy()));
    // Updated after a failed registration too: the runtime shows what the registry holds now, an
    // empty text when that is nothing.
    runtime_->shortcuts.update([&](runtime::RegisteredShortcuts& held) {
      held.quick_toggle = shortcuts_->toggle_shortcut().value_or("");
    });
    return registered;
  });
}

// The status is success in every case; which shortcuts were taken is read back from the registry
// and kept in the runtime's state.
Status Application::register_screen_switch_shortcuts() {
  return on_main([this]() -> Status {
    if (!runtime_ || !shortcuts_) return success();
    shortcuts_->register_screen_switch(hotkeys_of(runtime_->store.live_copy()));
    runtime_->shortcuts.update(
        [&](runtime::RegisteredShortcuts& held) { held.screen_switch = shortcuts_->screen_switch_shortcuts(); });
    return success();
  });
}

void Application::on_shortcut_pressed(const platform::Shortcut& pressed) {
  if (!runtime_ || !shortcuts_) return;
  // The role is read at each press, so a changed role counts without a new registration.
  const bool server = runtime_->store.live_copy().machineRole == "server";
  const std::optional<ShortcutAction> action = shortcuts_->match(pressed, server);
  if (!action) return;
  if (const std::optional<Direction> direction = switch_direction(*action)) {
    // The direction crosses to the runtime as a bare number, so the values of Direction must agree
    // with what the runtime expects.
    runtime::request_screen_switch(*runtime_, static_cast<std::uint8_t>(*direction));
    return;
  }
  serial([this] {
    if (auto toggled = toggle_runtime(); !toggled) logger()->warn("global shortcut failed: {}", toggled.error());
  });
}

void Application::watch_shortcut_presses() {
  const int fd = shortcut_backend_->connection_fd();
  if (fd < 0) return;
  // The descriptor is captured by value, as it is still needed to end the watch once the backend
  // has lost its connection. Presses already read are handled first; reopening comes last because
  // it removes this very watch and replaces the backend.
  shell_.watch_fd(fd, [this, fd] {
    for (const platform::Shortcut& pressed : shortcut_backend_->read_presses()) on_shortcut_pressed(pressed);
    if (shortcut_backend_->lost()) reopen_shortcuts(fd);
  });
}

void Application::reopen_shortcuts(int lost_fd) {
  // Its connection alone broke (while the display lives): a new one takes the shortcuts again.
  shell_.unwatch_fd(lost_fd);
  shortcuts_.reset();
  shortcut_backend_.reset();
  auto backend = startup_.open_shortcuts();
  // After a failure both pointers stay null and no watch remains: later registrations return
  // success without doing anything, and this is not tried again.
  if (!backend) {
    logger()->warn("global shortcuts are not available: {}", backend.error());
    return;
  }
  shortcut_backend_ = std::move(*backend);
  shortcuts_ = std::make_unique<ShortcutRegistry>(*shortcut_backend_);
  watch_shortcut_presses();
  if (auto registered = register_quick_toggle_shortcut(); !registered)
    logger()->warn("failed to register quick start/stop shortcut: {}", registered.error());
  if (auto registered = register_screen_switch_shortcuts(); !registered)
    logger()->warn("failed to register screen switch shortcuts: {}", registered.error());
  logger()->info("global shortcuts have a new connection to the X server");
}

void Application::show_pairing_request(const discovery::PairingRequestView& request) {
  const auto now = runtime_->services.clock->monotonic();
  // The interval counts from the last request shown, not the last received. With requests at 0, 4
  // and 10 s the first is shown, the second dropped and the third shown. The notification and the
  // terminal line below are held back in the same way.
  if (pairing_request_shown_ && now - *pairing_request_shown_ < kPairingRequestShowInterval) return;
  pairing_request_shown_ = now;
  if (shell_.show_main_window()) return;
  // No window to show the code in: a notification and the terminal carry it, the log files never.
  const bool english = runtime_->store.live_copy().language == "en";
  const auto requester =
      fmt::format("{} ({})", request.requester_name.empty() ? "server" : request.requester_name, request.requester_ip);
  const auto summary = english ? "Pairing request from " + requester : "服务端请求配对：" + requester;
  const auto body = english ? "Enter " + request.code + " on that server to pair."
                            : "在该服务端输入验证码 " + request.code + " 完成配对。";
  std::fprintf(stderr, "velto: %s: %s\n", summary.c_str(), body.c_str());
  if (!startup_.notify_desktop) return;
  if (auto shown = startup_.notify_desktop(summary, body); !shown) logger()->warn("{}", shown.error());
}

// Each socket stands alone: when one cannot be made, the other is still served. Showing the window
// is posted to the main thread, while request_quit is called straight from the listener.
void Application::start_listeners() {
  if (startup_.instance_lock == nullptr || !startup_.instance_paths) return;
  auto start = [this](const std::filesystem::path& path, std::function<void(uid_t)> on_signal) {
    auto listener = InstanceListener::start(*startup_.instance_lock, path, std::move(on_signal));
    if (!listener) {
      logger()->warn("failed to create instance socket {}: {}", path.string(), listener.error());
      return;
    }
    listeners_.push_back(std::move(*listener));
  };
  start(startup_.instance_paths->activate,
        [this](uid_t) { shell_.post_to_main([this] { (void)shell_.show_main_window(); }); });
  start(startup_.instance_paths->quit, [this](uid_t) { request_quit(); });
}

namespace {

// The stop-signal pipe of the process, made once: the handler writes the signal's number to its
// write end, and what it wrote waits there until the loop reads it.
std::atomic<int> stop_signal_pipe{-1};
// The read end; a value of 0 or more also marks that catch_stop_signals has done its work.
std::atomic<int> stop_signal_reader{-1};

// Does only what a signal handler may do: an atomic load and a write. SIGINT (2) and SIGTERM (15)
// fit in the one byte. If the pipe is full the byte is lost, but unread ones are already waiting
// to cause the quit.
void on_stop_signal(int signal_number) {
  const int fd = stop_signal_pipe.load();
  const auto byte = static_cast<unsigned char>(signal_number);
  if (fd >= 0) [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
}

}  // namespace

Status catch_stop_signals() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (stop_signal_reader.load() >= 0) return success();
  // A handler (not a blocked mask, which every child would inherit) writing to a pipe the loop reads.
  int fds[2];
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the reader's loop ends
  // when the pipe is empty. On failure nothing has changed yet, and a later call may try again.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("SIGINT and SIGTERM cannot be watched: errno " + std::to_string(errno));
  // Both ends are stored before the handlers are installed, so the first signal already finds the
  // pipe.
  stop_signal_pipe.store(fds[1]);
  stop_signal_reader.store(fds[0]);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Lets system calls that can be restarted go on after the handler, where they would otherwise
  // fail with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return success();
}

void Application::watch_stop_signals() {
  if (auto caught = catch_stop_signals(); !caught) {
    logger()->warn("{}", caught.error());
    return;
  }
  const int fd = stop_signal_reader.load();
  shell_.watch_fd(fd, [this, fd] {
    unsigned char signal_number = 0;
    // Reads until the pipe is empty, or the watch would fire again for what is left. Signals
    // caught before setup are read here too.
    while (read(fd, &signal_number, 1) == 1) {
      logger()->info("quitting on signal {}", signal_number);
      request_quit();
    }
  });
}

namespace {

// How long the exit waits for the runtime's parts to stop, and then for the network to tell the
// peers: one stuck on a connection that went away must not hold the process.
constexpr std::chrono::milliseconds kStopBound{1500};
constexpr std::chrono::milliseconds kCloseBound{500};

// Runs `work` on a thread of its own and waits for it at most `bound`; false when it did not end
// in time (it runs on, and ends with the process).
bool run_bounded(std::function<bool()> work, std::chrono::milliseconds bound) {
  // Shared with the thread, which may set the value long after a timed-out caller has left.
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done] { done->set_value(work()); }).detach();
  // get() is reached only when the result is ready, so it cannot block. False means either too
  // late or that the work itself returned false.
  return finished.wait_for(bound) == std::future_status::ready && finished.get();
}

// After a time-out the detached work still uses `app`, so the runtime must not be destroyed before
// the process ends. Both waits together take at most 1500 + 600 ms.
void stop_runtime_parts(runtime::AppRuntime* app) {
  if (app == nullptr) return;
  const bool stopped = run_bounded(
      [app] {
        // Input stops while the connections are still open, so that the release of held keys can
        // reach the peers.
        runtime::stop_input_runtime(*app);
        runtime::stop_clipboard_runtime(*app);
        return true;
      },
      kStopBound);
  if (!stopped) logger()->warn("the runtime did not stop within {} ms; velto exits without waiting", kStopBound.count());
  // Whatever the parts did: the peers learn of the end now, not at their idle time-out.
  const bool told = run_bounded([app] { return runtime::close_network_for_exit(*app, kCloseBound); },
                                kCloseBound + std::chrono::milliseconds(100));
  if (!told) logger()->warn("the peers' connections were not all closed within {} ms", kCloseBound.count());
}

// Who ends the process: the loop's exit path or the display-gone path, whichever comes first; the
// other waits for it rather than stopping and logging the exit a second time.
enum ExitOwner : int { kNoExitYet, kLoopExit, kDisplayGoneExit };
// Leaves kNoExitYet once and is never set back.
std::atomic<int> exit_owner{kNoExitYet};

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
}

}  // namespace

int Application::finish(int loop_code) {
  int owner = kNoExitYet;
  // A failed exchange leaves the present owner in `owner`. Only the display-gone path makes this
  // one wait, and that path then ends the process. pause() returns after a handled signal, hence
  // the loop.
  if (!exit_owner.compare_exchange_strong(owner, kLoopExit) && owner == kDisplayGoneExit) {
    for (;;) pause();
  }
  stop_runtime_parts(live_runtime_.load());
  int code = loop_code;
  if (loop_code == kRestartExitCode) {
    // The successor needs the single-instance lock, so it is free before the start.
    if (startup_.instance_lock != nullptr) startup_.instance_lock->release();
    if (startup_.start_successor) {
      if (auto started = startup_.start_successor(); !started)
        logger()->error("failed to start velto again: {}", started.error());
    }
    // The restart code is internal to velto; the process reports 0 even when the successor could
    // not be started.
    code = 0;
  }
  logger()->info("velto exits with {}", code);
  flush_logs();
  return code;
}

void Application::end_without_display() { exit_without_display(live_runtime_.load()); }

void exit_without_display(runtime::AppRuntime* runtime) {
  // One thread ends the process; another that finds the display gone meanwhile, or a display
  // loss met while the loop's exit path runs, waits for that.
  int owner = kNoExitYet;
  // Unlike in finish, any earlier owner makes the caller wait, another thread on this same path
  // included.
  if (!exit_owner.compare_exchange_strong(owner, kDisplayGoneExit)) {
    for (;;) pause();
  }
  logger()->info("the X display is gone: velto stops");
  stop_runtime_parts(runtime);
  logger()->info("velto exits with 0");
  flush_logs();
  std::_Exit(0);
}

}  // namespace velto::shell
