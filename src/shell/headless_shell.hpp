// A desktop shell without a window: a real event loop on the main thread (posted tasks, exit
// requests, watched descriptors through poll), with the window "main" and the tray kept as
// recorded state and the page's events recorded and otherwise dropped. velto runs in it where there
// is no display (showing the window then fails, so that callers tell the user another way); tests
// read what was asked of it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/desktop_shell.hpp"

namespace velto::shell {

class HeadlessShell final : public DesktopShell {
 public:
  // What was asked of the window, the tray and the page so far.
  struct Recorded {
    bool window_exists = true;  // declared, hidden, before the loop runs
    bool window_visible = false;
    bool decorations_disabled = false;
    int shows = 0;  // minimised ones included
    int refused_shows = 0;  // asked of a shell with no window
    int hides = 0;
    std::optional<TrayMenu> tray;
    bool tray_host = true;  // whether a tray host would show the tray, once there is one
    std::deque<std::pair<std::string, nlohmann::ordered_json>> events;  // the latest kMaxRecordedEvents
  };
  static constexpr std::size_t kMaxRecordedEvents = 256;

  // `recorded`: a stand-in window that shows and hides (the tests'); `none`: velto with no display.
  enum class Window { recorded, none };
  explicit HeadlessShell(Window window = Window::recorded);
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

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

  // Any thread.
  Recorded recorded() const;
  // What a user does, delivered on the main thread as the desktop would: a close request of the
  // window "main", and a choice in the tray menu.
  void request_window_close();
  void set_tray_host(bool present);
  void choose_tray_item(const std::string& item_id);

 private:
  void wake();
  Status refuse_show();
  void run_posted();

  const Window window_;
  int wake_fd_ = -1;  // an eventfd
  std::optional<int> exit_code_;  // main thread: the exit that went through
  ShellHandlers handlers_;

  mutable std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  Recorded recorded_;

  std::map<int, std::function<void()>> watched_;  // main thread only
};

}  // namespace velto::shell
