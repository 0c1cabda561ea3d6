#include "shell/command_line.hpp"

#include <algorithm>
#include <ostream>

namespace velto::shell {
namespace {

bool has_option(const std::vector<std::string>& args, const char* option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

}  // namespace

CliAction parse_cli_action(const std::vector<std::string>& args) {
  if (has_option(args, kQuitExistingOption)) return {CliActionKind::QuitExisting, std::nullopt};
  if (has_option(args, kInstallServiceOption)) {
    CliAction action{CliActionKind::InstallInputService, std::nullopt};
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == kHelperPathOption) {
        action.helper_path = args[i + 1];
        break;
      }
    }
    return action;
  }
  if (has_option(args, kUninstallServiceOption)) return {CliActionKind::UninstallInputService, std::nullopt};
  return {};
}

bool is_autostart_launch(const std::vector<std::string>& args) { return has_option(args, kAutostartOption); }

bool is_restart_launch(const std::vector<std::string>& args) { return has_option(args, kRestartOption); }

int run_cli_action(const CliAction& action, const CliActionHandlers& handlers, std::ostream& err) {
  Status outcome;
  switch (action.kind) {
    case CliActionKind::None:
      return 0;
    case CliActionKind::QuitExisting:
      handlers.signal_quit();
      return 0;
    case CliActionKind::InstallInputService:
      outcome = handlers.install_service(action.helper_path);
      break;
    case CliActionKind::UninstallInputService:
      outcome = handlers.uninstall_service();
      break;
  }
  if (outcome) return 0;
  err << outcome.error() << '\n';
  return 1;
}

}  // namespace velto::shell
