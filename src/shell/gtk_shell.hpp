// The desktop shell on GTK 3 and WebKitGTK: the GLib main loop on the main thread, the window "main"
// holding one web view that shows the page from our scheme, the page's bridge, and the tray.
//
// The web context and its persistent data manager (the page's local storage) live as long as the
// shell; hiding the window destroys it with its view and page, showing it builds both again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/window_chrome.hpp"

namespace velto::shell {

struct GtkShellOptions {
  // The configuration: the window "main", the permission table, the page's files, the icon. It
  // outlives the shell.
  const ApplicationContext* app = nullptr;
  // Whether create_tray puts the indicator up (off: it fails with "tray is not available").
  bool tray = true;
  // Where the web view keeps its storage and cache (named after the application identifier).
  std::string data_dir;
  std::string cache_dir;
  // WebDriver may drive the window (test builds only, "--automation"); set before any view exists.
  bool automation = false;
  // The updater's check ("shell:update_check": the update's JSON, or null) and its download and
  // install ("shell:update_install"); none answers no update, and an install fails.
  std::function<void(Responder)> update_check;
  std::function<void(Responder)> update_install;
  // Whether this build has a release server to check ("shell:update_configured").
  bool updates_configured = false;
  // The page's console lines go to standard output.
  bool console_to_stdout = false;
};

// What the window looks like now, for tests and diagnostics (main thread).
struct MainWindowState {
  bool exists = false;
  bool visible = false;
  bool maximized = false;
  bool iconified = false;
  bool decorated = false;
  int width = 0, height = 0;  // logical pixels
  int x = 0, y = 0;           // where the page's top left corner is on the screen
  std::string title;
  std::string page_uri;
  WindowPalette palette;
  bool prefer_dark = false;             // the toolkit's dark preference
  std::optional<std::string> window_theme;  // what the page set: "dark", "light" or none
};

class GtkShell final : public DesktopShell {
 public:
  // Fails when GTK cannot start (no display).
  static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  int run(ShellHandlers handlers) override;
  void post_to_main(std::function<void()> task) override;
  void request_exit(std::optional<int> code) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void watch_fd(int fd, std::function<void()> on_readable) override;
  void unwatch_fd(int fd) override;

  bool main_window_exists() const override;
  Result<void> show_main_window() override;
  Result<void> hide_main_window() override;
  Result<void> disable_main_window_decorations() override;
  Result<void> minimize_main_window() override;
  Result<void> show_main_window_minimized() override;
  Result<void> toggle_maximize_main_window() override;
  Result<void> start_window_drag() override;
  Result<void> sync_window_chrome(std::string_view window_label, std::string_view theme) override;
  bool tray_host_present() override;

  Result<void> create_tray(TrayMenu menu) override;
  Result<void> set_tray_item_text(std::string_view item_id, std::string_view text) override;
  Result<void> set_tray_tooltip(std::string_view text) override;

  MainWindowState main_window_state() const;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  Result<void> ensure_main_window();  // creates the window "main" when it does not exist
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::shell
