#include "shell/tray.hpp"

namespace velto::shell {

std::string runtime_toggle_text(bool started) { return started ? "快捷启停：已启动" : "快捷启停：已停止"; }

std::string tray_tooltip(bool started) { return started ? "velto · 已启动" : "velto · 已停止"; }

Status build_tray_menu(DesktopShell& shell, bool started, TrayActions actions) {
  TrayMenu menu;
  menu.icon_id = std::string(kTrayIconId);
  menu.items = {
      {std::string(kTrayShowItem), "Show velto"},
      {std::string(kTrayToggleItem), runtime_toggle_text(started)},
      {std::string(kTrayHideItem), "Hide to tray"},
      {std::string(kTrayQuitItem), "Quit"},
  };
  menu.tooltip = tray_tooltip(started);
  menu.on_item = [actions = std::move(actions)](const std::string& item_id) {
    handle_tray_menu_event(item_id, actions);
  };
  return shell.create_tray(std::move(menu));
}

void handle_tray_menu_event(const std::string& item_id, const TrayActions& actions) {
  const std::function<void()>* action = nullptr;
  if (item_id == kTrayShowItem) action = &actions.show;
  else if (item_id == kTrayToggleItem) action = &actions.toggle_runtime;
  else if (item_id == kTrayHideItem) action = &actions.hide;
  else if (item_id == kTrayQuitItem) action = &actions.quit;
  if (action != nullptr && *action) (*action)();
}

void update_tray_state(DesktopShell& shell, bool started) {
  (void)shell.set_tray_item_text(kTrayToggleItem, runtime_toggle_text(started));
  (void)shell.set_tray_tooltip(tray_tooltip(started));
}

}  // namespace velto::shell
