// The command surface of the page: every command the front end invokes by name with a JSON object
// of named arguments, answered once with a JSON value or rejected with an error text.
//
// invoke_handler runs on the main thread. It reads the arguments there, then runs the command:
// the window commands at once on the main thread; everything that needs the runtime as one job of
// the serial executor; scan_lan_peers and send_files_to_device each as a task of its own. The answer goes through the responder
// from whichever thread finished the work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/command_executor.hpp"
#include "platform/app_dirs.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/external_open.hpp"
#include "runtime/app_runtime.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/input_service.hpp"

namespace velto::lib {

inline constexpr const char* kRepositoryUrl = "https://git.velto.example/velto/velto";

// What the commands reach. The application fills it once; the hooks come from the parts of the
// program that own what they do (the global shortcuts, the exit path).
struct CommandContext {
  shell::DesktopShell& shell;
  CommandExecutor& executor;
  platform::Autostart& autostart;
  platform::ExternalOpener& opener;
  const platform::AppDirs& dirs;
  // The service commands' context; none: those commands fail with a text that says so.
  shell::InputServiceContext* input_service = nullptr;

  // After every save_layout (on the executor thread): register the quick start/stop shortcut again,
  // then the screen-switch shortcuts. An error ends save_layout with its text. Empty: nothing to do.
  std::function<Status()> register_quick_toggle_shortcut{};
  std::function<Status()> register_screen_switch_shortcuts{};
  // After a save_layout that went through: the shell's own texts follow the layout (its language).
  std::function<void()> layout_saved{};
  // Sets the quit flag and asks the shell to end the application; used by restart_as_admin once the
  // elevated successor runs. Empty: the process is left running.
  std::function<void()> request_quit{};
  // Opens this machine's clipboard for read_clipboard_text and write_clipboard_text (on first use,
  // on the executor thread). Empty: the X11 clipboard of $DISPLAY.
  std::function<std::unique_ptr<platform::ClipboardFacility>()> open_clipboard{};

  std::string repository_url = kRepositoryUrl;

  // Set by attach_runtime once setup has built it; commands that need it are rejected before.
  std::atomic<runtime::AppRuntime*> app{nullptr};
  // Opened by the first clipboard command; touched only on the executor thread.
  std::unique_ptr<platform::ClipboardFacility> clipboard{};
};

// Registers the runtime with the commands and sends its "file-transfer-progress" events to the page
// through the shell. Call once, from setup.
void attach_runtime(CommandContext& context, runtime::AppRuntime& app);

// The dispatcher: false (nothing answered) for a name that is not a command.
bool invoke_handler(CommandContext& context, const shell::CommandCall& call, shell::Responder respond);

// The address of the latest release's page.
std::string releases_url(const CommandContext& context);

// The small commands, answering nothing or their error texts.
Result<bool> set_autostart(platform::Autostart& autostart, bool enabled);
Result<bool> is_autostart_enabled(const platform::Autostart& autostart);
Status open_url(platform::ExternalOpener& opener, std::string_view address);
Status open_log_directory(platform::ExternalOpener& opener, const platform::AppDirs& dirs);

}  // namespace velto::lib
