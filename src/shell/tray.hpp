// The tray icon "main" and its menu: show, the quick start/stop item, hide and quit, in the page's
// language ("en" English, anything else Chinese), the texts that follow whether the runtime is
// started, and what each item does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/desktop_shell.hpp"

namespace velto::shell {

inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayToggleItem = "runtime-toggle";
inline constexpr std::string_view kTrayHideItem = "hide";
inline constexpr std::string_view kTrayQuitItem = "quit";

// The items' texts and the tooltip: "显示 velto", "快捷启停：已启动" / "快捷启停：已停止",
// "隐藏到托盘", "退出" and "velto · 已启动" / "velto · 已停止"; in English "Show velto",
// "Quick toggle: started" / "Quick toggle: stopped", "Hide to tray", "Quit" and "velto · started" /
// "velto · stopped".
struct TrayTexts {
  std::string show;
  std::string runtime_toggle;
  std::string hide;
  std::string quit;
  std::string tooltip;
};
TrayTexts tray_texts(bool started, std::string_view language);

// What the items do; each runs on the main thread when its item is chosen.
struct TrayActions {
  std::function<void()> show;
  std::function<void()> toggle_runtime;
  std::function<void()> hide;
  std::function<void()> quit;
};

// The four items in order with the texts of `started`; the tray facility's error when it fails.
Status build_tray_menu(DesktopShell& shell, bool started, std::string_view language, TrayActions actions);
// A chosen item by its id; any other id does nothing.
void handle_tray_menu_event(const std::string& item_id, const TrayActions& actions);
// Main thread: the items' texts and the tooltip for `started` and `language`; failures are ignored.
void update_tray_state(DesktopShell& shell, bool started, std::string_view language);

}  // namespace velto::shell
