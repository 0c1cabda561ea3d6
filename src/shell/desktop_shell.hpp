// The desktop shell as the application sees it: the event loop on the main thread, the main window
// "main" with its page, the tray icon, and the ways other threads reach them. The GTK shell
// implements it for the desktop; the headless shell stands in where no window is wanted (and in
// tests, with its recording of what was asked).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace velto::shell {

// The exit code that marks an exit request as a restart: the shell starts the program again.
inline constexpr int kRestartExitCode = 2147483647;

// The label of the one window the configuration declares.
inline constexpr std::string_view kMainWindowLabel = "main";

enum class WindowEventKind { CloseRequested, FocusGained, FocusLost };

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::CloseRequested;
};

// An exit request of the event loop, with the code it asks for when it names one.
struct ExitRequest {
  std::optional<int> code;
};

// One command call of a page. `window_label` names the window whose page sent it.
struct CommandCall {
  std::string name;
  nlohmann::json args;
  std::string window_label;
};

// Answers a command call once, from any thread: ok with the answer's JSON, or not ok with the
// error text as a JSON string. Ordered: the answer's keys reach the page in the order written.
using Responder = std::function<void(bool ok, nlohmann::ordered_json value)>;

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayMenu {
  std::string icon_id;
  std::vector<TrayMenuItem> items;
  std::string tooltip;
  std::function<void(const std::string& item_id)> on_item;  // runs on the main thread
};

// What the application gives the shell when it starts the loop; each runs on the main thread.
struct ShellHandlers {
  // Runs once, when the loop is ready and the hidden main window has been declared; an error ends
  // the process with exit code 101.
  std::function<Result<void>()> setup;
  // The command dispatcher of the page; false when it does not know the name (the shell then
  // rejects the call with "Command {} not found").
  std::function<bool(const CommandCall&, Responder)> invoke;
  std::function<void(const WindowEvent&)> on_window_event;
  // Whether an exit request goes through; a refused one leaves the loop running.
  std::function<bool(const ExitRequest&)> on_exit_requested;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Main thread: runs the event loop until an exit request goes through, then answers its code
  // (0 when it named none).
  virtual int run(ShellHandlers handlers) = 0;

  // Any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  virtual void request_exit(std::optional<int> code) = 0;  // passes through on_exit_requested
  // Sends a named event to the page of the main window; dropped while no page exists. The payload's
  // keys reach the page in the order written.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Main thread: calls `on_readable` whenever the descriptor has data (an X connection of the
  // global shortcuts, for example) until `unwatch_fd`.
  virtual void watch_fd(int fd, std::function<void()> on_readable) = 0;
  virtual void unwatch_fd(int fd) = 0;

  // Main thread: the window "main". Each answers nothing or its error text.
  virtual bool main_window_exists() const = 0;
  virtual Result<void> show_main_window() = 0;  // creates it first when it does not exist
  virtual Result<void> hide_main_window() = 0;  // destroys the window and its page
  virtual Result<void> disable_main_window_decorations() = 0;
  virtual Result<void> minimize_main_window() = 0;
  virtual Result<void> toggle_maximize_main_window() = 0;
  virtual Result<void> start_window_drag() = 0;
  virtual Result<void> sync_window_chrome(std::string_view window_label, std::string_view theme) = 0;
  // Whether the tray icon can be seen now: the icon exists and a StatusNotifierWatcher is on the
  // session bus (one can come or go at any time, so callers ask when it matters).
  virtual bool tray_host_present() = 0;
  // Creates the window minimised when it does not exist, and minimises it.
  virtual Result<void> show_main_window_minimized() = 0;
  // The window's close button: hides the window to the tray, or minimises it when there is no tray
  // host to bring it back from (logged once, the first time).
  Result<void> close_main_window();
  // A start out of sight (a launch at login): in the tray, or minimised when there is no tray host
  // to bring the window back from, as the close button does.
  Result<void> start_out_of_sight();

  // Main thread: the tray icon, built once; its item texts and tooltip change later.
  virtual Result<void> create_tray(TrayMenu menu) = 0;
  virtual Result<void> set_tray_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual Result<void> set_tray_tooltip(std::string_view text) = 0;

 private:
  void tell_no_tray_host();

  bool told_no_tray_host_ = false;
};

}  // namespace velto::shell
