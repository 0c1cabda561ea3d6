/*
 * Takes the main window off the screen: hidden while a tray host is present, otherwise minimised,
 * with the reason logged once per shell object, whichever of the two public methods meets it
 * first.
 */
#include "shell/desktop_shell.hpp"

#include "common/log.hpp"

namespace velto::shell {

void DesktopShell::tell_no_tray_host() {
  if (told_no_tray_host_) return;
  told_no_tray_host_ = true;
  log::get(log::kLib)->info(
      "no StatusNotifierWatcher is on the session bus, so there is no tray icon to bring the window back "
      "from: the window is minimised instead of hidden");
}

Result<void> DesktopShell::close_main_window() {
  if (tray_host_present()) return hide_main_window();
  tell_no_tray_host();
  return minimize_main_window();
}

Result<void> DesktopShell::start_out_of_sight() {
  if (tray_host_present()) return hide_main_window();
  tell_no_tray_host();
  // Unlike a close, a start may come before the window exists.
  return show_main_window_minimized();
}

}  // namespace velto::shell
