// The command-line actions of velto and their exit codes. Options are whole arguments compared
// exactly; an argument that is no option of velto's, and "--helper-path" on a line without
// "--install-input-service", are refused (exit 2), else the first of help, version, quit, install
// and uninstall found anywhere on the line is the action.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velto::shell {

inline constexpr const char* kHelpOption = "--help";
inline constexpr const char* kShortHelpOption = "-h";
inline constexpr const char* kVersionOption = "--version";
inline constexpr const char* kQuitExistingOption = "--velto-quit-existing";
inline constexpr const char* kInstallServiceOption = "--install-input-service";
inline constexpr const char* kHelperPathOption = "--helper-path";
inline constexpr const char* kUninstallServiceOption = "--uninstall-input-service";
inline constexpr const char* kAutostartOption = "--velto-autostart";
// Marks a successor that a restart starts: it may wait briefly for the single-instance lock.
inline constexpr const char* kRestartOption = "--velto-restart";
// Lets WebDriver drive the window of a test build; other builds ignore it.
inline constexpr const char* kAutomationOption = "--automation";

enum class CliActionKind {
  None,
  Help,
  Version,
  QuitExisting,
  InstallInputService,
  UninstallInputService,
  Unknown,
  Misplaced  // an option of velto's without the one it belongs to
};

struct CliAction {
  CliActionKind kind = CliActionKind::None;
  // With the install action: the argument after the first "--helper-path" that has one.
  std::optional<std::string> helper_path;
  // With the unknown action: the first argument that is no option of velto's; with the misplaced
  // one: that option.
  std::string unknown;
  bool operator==(const CliAction&) const = default;
};

// `args` holds the program path first.
CliAction parse_cli_action(const std::vector<std::string>& args);
bool is_autostart_launch(const std::vector<std::string>& args);
bool is_restart_launch(const std::vector<std::string>& args);

// What the actions do; tests pass stand-ins.
struct CliActionHandlers {
  std::function<void()> signal_quit;  // its outcome is not reported: no running instance is no error
  std::function<Status(const std::optional<std::string>& helper_path)> install_service;
  std::function<Status()> uninstall_service;
};

// What --help prints.
std::string usage_text();

// Performs the action and answers the exit code: 0 after success, after the quit signal and after
// printing the usage or the version to `out`; 1 after a failure, whose text then goes to `err` with
// a line end; 2 after an unknown or misplaced argument, named on `err` before the usage.
int run_cli_action(const CliAction& action, const CliActionHandlers& handlers, std::ostream& out, std::ostream& err);

}  // namespace velto::shell
