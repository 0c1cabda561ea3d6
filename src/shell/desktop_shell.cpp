#include "shell/desktop_shell.hpp"

#include "common/log.hpp"

namespace velto::shell {

Result<void> DesktopShell::close_main_window() {
  if (tray_host_present()) return hide_main_window();
  if (!told_no_tray_host_) {
    told_no_tray_host_ = true;
    log::get(log::kLib)->info(
        "no StatusNotifierWatcher is on the session bus, so there is no tray icon to bring the window back "
        "from: closing the window minimises it instead");
  }
  return minimize_main_window();
}

}  // namespace velto::shell
