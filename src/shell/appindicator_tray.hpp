// The tray icon on libayatana-appindicator3: a StatusNotifierItem with a menu of plain items,
// exported on the session bus. Indicator hosts open the menu on any click (there is no left-click
// action), and they show the title where a tooltip would be. Without a host the icon is absent and
// nothing fails. Main thread only, after GTK is initialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "shell/desktop_shell.hpp"

namespace velto::shell {

class AppIndicatorTray {
 public:
  // Builds the indicator "velto-<icon_id>" with the menu's items in order and its tooltip as title.
  // `icon_png` (may be empty: no image) is written once to `icon_dir`/tray-<icon_id>.png, the folder
  // made or checked as prepare_instance_dir does, and the item names that file as its icon; when that
  // fails the tray goes without an image, with one log line. Choosing an item calls menu.on_item with its id on the main thread.
  static Result<std::unique_ptr<AppIndicatorTray>> create(TrayMenu menu,
                                                          std::span<const std::uint8_t> icon_png,
                                                          const std::filesystem::path& icon_dir);
  ~AppIndicatorTray();
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  Result<void> set_item_text(std::string_view item_id, std::string_view text);
  Result<void> set_tooltip(std::string_view text);
  // Whether a StatusNotifierWatcher took the item.
  bool registered_with_host() const;

  struct State;  // the GTK side, opaque here

 private:
  explicit AppIndicatorTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether a StatusNotifierWatcher owns its name on the session bus now (false without a session bus).
bool status_notifier_watcher_present();

// Takes GLib's shared session-bus connection for the rest of the process, before GTK, the
// accessibility bridge or the tray take it, and turns off its exit on close: by default the loss of
// the bus (its daemon killed, say) raises SIGTERM, and the program would quit. The loss is logged
// once: the tray is gone with the bus (a tray on a new connection would need every holder of the old
// one to let go first). Main thread, once; nothing happens without a session bus.
void hold_session_bus();

// Where the tray's icon image goes: the program's runtime folder (system_instance_dir), the one the
// instance guard uses.
std::filesystem::path tray_icon_dir();

}  // namespace velto::shell
