/*
 * Turns the program's arguments into one action and carries it out. parse_cli_action first refuses
 * what it does not know and then picks by a fixed precedence; run_cli_action prints the text or
 * calls a handler, and returns the process's exit code. The autostart and restart options are
 * accepted but choose no action: two functions of their own report them.
 */
#include "shell/command_line.hpp"

#include <algorithm>
#include <ostream>

#include "common/log.hpp"
#include "discovery/local_peer.hpp"

namespace velto::shell {
namespace {

bool has_option(const std::vector<std::string>& args, const char* option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// Every option velto has ever known stays known: launch-at-login entries and restarts of older
// versions pass theirs, and such a start must never be refused.
bool is_known_option(const std::string& arg) {
  // An option missing from this list is refused as unknown. kHelperPathOption is left out because
  // it takes a value, and the parser handles it before asking here.
  for (const char* option : {kHelpOption, kShortHelpOption, kVersionOption, kQuitExistingOption, kInstallServiceOption,
                             kUninstallServiceOption, kAutostartOption, kRestartOption, kAutomationOption}) {
    if (arg == option) return true;
  }
  return false;
}

}  // namespace

CliAction parse_cli_action(const std::vector<std::string>& args) {
  // Starts at 1, past the program's own name. This pass comes before any choice, so --help
  // together with an unknown option gives Unknown, not Help.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kHelperPathOption) {
      // Skipped unchecked, or the path would be refused as an unknown option. When no value
      // follows, the index passes the end and the loop stops.
      ++i;  // its value
    } else if (!is_known_option(args[i])) {
      return {CliActionKind::Unknown, std::nullopt, args[i]};
    }
  }
  // The helper's path means something only to the install action: without it velto would start.
  if (has_option(args, kHelperPathOption) && !has_option(args, kInstallServiceOption)) {
    return {CliActionKind::Misplaced, std::nullopt, kHelperPathOption};
  }
  // From here the order of the checks decides, not the order of the arguments: "--version --help"
  // gives Help.
  if (has_option(args, kHelpOption) || has_option(args, kShortHelpOption)) {
    return {CliActionKind::Help, std::nullopt, {}};
  }
  if (has_option(args, kVersionOption)) return {CliActionKind::Version, std::nullopt, {}};
  if (has_option(args, kQuitExistingOption)) return {CliActionKind::QuitExisting, std::nullopt, {}};
  if (has_option(args, kInstallServiceOption)) {
    CliAction action{CliActionKind::InstallInputService, std::nullopt, {}};
    // Stops one short of the end so that args[i + 1] exists: a --helper-path in last place leaves
    // helper_path empty. Of several, the first counts.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == kHelperPathOption) {
        action.helper_path = args[i + 1];
        break;
      }
    }
    return action;
  }
  if (has_option(args, kUninstallServiceOption)) return {CliActionKind::UninstallInputService, std::nullopt, {}};
  // A plain start ends here, as does one that carries only the autostart, restart or automation
  // option.
  return {};
}

bool is_autostart_launch(const std::vector<std::string>& args) { return has_option(args, kAutostartOption); }

bool is_restart_launch(const std::vector<std::string>& args) { return has_option(args, kRestartOption); }

std::string usage_text() {
  return std::string("Usage: velto [OPTION]\n"
                     "Shares one keyboard and mouse across the computers of the local network.\n"
                     "Without an option velto starts, or shows the window of the velto that runs.\n"
                     "\n"
                     "  -h, --help                 print this text and exit\n"
                     "  --version                  print the version and exit\n"
                     "  --velto-autostart          start as at login: in the tray, or minimised where\n"
                     "                             no tray host runs\n"
                     "  --velto-quit-existing      end the velto that runs\n"
                     "  --install-input-service    install and start the input service, which injects\n"
                     "                             input on the lock screen (asks for approval)\n"
                     "  --helper-path PATH         taken only with --install-input-service, and ignored\n"
                     "                             there: the input helper beside velto is installed\n"
                     "  --uninstall-input-service  stop and remove the input service\n"
                     "\n"
                     "Standard output and the log file carry info lines and above; ") +
         log::kLogLevelVariable + "=debug adds the debug lines.\n";
}

// Returns 0 when done, 1 when a service handler failed and 2 for wrong usage. The usage text goes
// to `out` when asked for and to `err` when it explains a mistake.
int run_cli_action(const CliAction& action, const CliActionHandlers& handlers, std::ostream& out, std::ostream& err) {
  Status outcome;
  switch (action.kind) {
    case CliActionKind::None:
      return 0;
    case CliActionKind::Help:
      out << usage_text();
      return 0;
    case CliActionKind::Unknown:
      err << "velto: unknown option " << action.unknown << "\n\n" << usage_text();
      return 2;
    case CliActionKind::Misplaced:
      err << "velto: " << action.unknown << " is taken only with " << kInstallServiceOption << "\n\n" << usage_text();
      return 2;
    case CliActionKind::Version:
      out << "velto " << discovery::kAppVersion << '\n';
      return 0;
    case CliActionKind::QuitExisting:
      // No result is read from the handler, so the exit code is 0 whatever it found.
      handlers.signal_quit();
      return 0;
    case CliActionKind::InstallInputService:
      outcome = handlers.install_service(action.helper_path);
      break;
    case CliActionKind::UninstallInputService:
      outcome = handlers.uninstall_service();
      break;
  }
  // Only the two service actions get here; the other kinds have returned from the switch.
  if (outcome) return 0;
  err << outcome.error() << '\n';
  return 1;
}

}  // namespace velto::shell
