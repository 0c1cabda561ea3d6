/*
 * Builds the tray menu through DesktopShell and leads a chosen item's id back to its callback.
 * Building and updating take their wording from one function, so a menu changed in place reads
 * like a newly built one. The ids given at build are those that the update writes to and the
 * dispatch compares, so the three must stay in step.
 */
#include "shell/tray.hpp"

namespace velto::shell {

TrayTexts tray_texts(bool started, std::string_view language) {
  // The comparison is exact: "EN" or "en-US" gets the Chinese texts.
  if (language == "en") {
    return {"Show velto", started ? "Quick toggle: started" : "Quick toggle: stopped", "Hide to tray", "Quit",
            started ? "velto · started" : "velto · stopped"};
  }
  return {"显示 velto", started ? "快捷启停：已启动" : "快捷启停：已停止", "隐藏到托盘", "退出",
          started ? "velto · 已启动" : "velto · 已停止"};
}

Status build_tray_menu(DesktopShell& shell, bool started, std::string_view language, TrayActions actions) {
  const TrayTexts texts = tray_texts(started, language);
  TrayMenu menu;
  menu.icon_id = std::string(kTrayIconId);
  menu.items = {
      {std::string(kTrayShowItem), texts.show},
      {std::string(kTrayToggleItem), texts.runtime_toggle},
      {std::string(kTrayHideItem), texts.hide},
      {std::string(kTrayQuitItem), texts.quit},
  };
  menu.tooltip = texts.tooltip;
  // The callback owns the moved actions, so the caller need not keep them.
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
  // An unknown id leaves the pointer null, and calling an empty std::function would throw, so both
  // are tested.
  if (action != nullptr && *action) (*action)();
}

void update_tray_state(DesktopShell& shell, bool started, std::string_view language) {
  // A language change alters the items' wording too, not just the toggle's state, so every text is
  // set again.
  const TrayTexts texts = tray_texts(started, language);
  (void)shell.set_tray_item_text(kTrayShowItem, texts.show);
  (void)shell.set_tray_item_text(kTrayToggleItem, texts.runtime_toggle);
  (void)shell.set_tray_item_text(kTrayHideItem, texts.hide);
  (void)shell.set_tray_item_text(kTrayQuitItem, texts.quit);
  (void)shell.set_tray_tooltip(texts.tooltip);
}

}  // namespace velto::shell
