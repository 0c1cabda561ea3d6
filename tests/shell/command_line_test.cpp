/*
 * Checks the two halves of command line handling: how arguments turn into a single action, and how
 * that action turns into an exit code and printed text. The first test compares whole
 * parse_cli_action results and then the launch flags, which are asked for separately from the
 * action. The second hands ready-made actions to run_cli_action, with handlers that record their
 * calls and return the outcome set for the current case, and compares the code and both output
 * streams exactly.
 */
#include "shell/command_line.hpp"

#include "discovery/local_peer.hpp"

#include <sstream>

#include <gtest/gtest.h>

// GCC 12 at -O3 takes the optional path of the action tables below for uninitialized (a false
// -Wmaybe-uninitialized in std::optional's destructor).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace velto::shell {
namespace {

// Precedence does not depend on where the options stand. The two refusals, Unknown and Misplaced,
// win over help, help over version, then come quitting, installing and uninstalling. So
// --velto-quit-existing --version gives Version, while --help -x is still refused for -x.
TEST(CommandLine, ChoosesTheActionByPassOrder) {
  using K = CliActionKind;
  struct Case {
    std::vector<std::string> args;
    CliAction action;
  };
  // A line with no arguments, or with launch flags alone, expects a default CliAction. Whatever
  // follows --helper-path is its value, even if it looks like an option: --helper-path
  // --install-input-service yields that text as the path and still selects the install. Of two
  // paths the first is kept, and a trailing --helper-path with nothing after it leaves the path
  // unset.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"velto"}, {}},
      {{"velto", "--velto-autostart"}, {}},
      {{"velto", "--install-input-service", "--velto-quit-existing"}, {K::QuitExisting, std::nullopt, {}}},
      {{"velto", "--uninstall-input-service", "--install-input-service"}, {K::InstallInputService, std::nullopt, {}}},
      {{"velto", "--uninstall-input-service"}, {K::UninstallInputService, std::nullopt, {}}},
      {{"velto", "--install-input-service", "--helper-path", "/opt/h"}, {K::InstallInputService, "/opt/h", {}}},
      {{"velto", "--helper-path", "/a", "--install-input-service", "--helper-path", "/b"},
       {K::InstallInputService, "/a", {}}},
      {{"velto", "--install-input-service", "--helper-path"}, {K::InstallInputService, std::nullopt, {}}},
      {{"velto", "--helper-path", "--install-input-service"}, {K::InstallInputService, "--install-input-service", {}}},
      // The helper's path only beside the install action, whatever else the line asks.
      {{"velto", "--helper-path", "/a"}, {K::Misplaced, std::nullopt, "--helper-path"}},
      {{"velto", "--velto-autostart", "--helper-path", "/a", "--help"}, {K::Misplaced, std::nullopt, "--helper-path"}},
      {{"velto", "--uninstall-input-service", "--helper-path", "/a"}, {K::Misplaced, std::nullopt, "--helper-path"}},
      {{"velto", "--velto-quit-existing", "--version"}, {K::Version, std::nullopt, {}}},
      {{"velto", "--version", "--help"}, {K::Help, std::nullopt, {}}},
      {{"velto", "--install-input-service", "--help"}, {K::Help, std::nullopt, {}}},
      {{"velto", "-h"}, {K::Help, std::nullopt, {}}},
      {{"velto", "--version", "-h"}, {K::Help, std::nullopt, {}}},
      // What launch-at-login entries and restarts of every version pass.
      {{"velto", "--velto-autostart", "--velto-restart"}, {}},
      {{"velto", "--automation", "--velto-restart"}, {}},
      // Anything else is refused, named by its first unknown argument, whatever else the line holds.
      {{"velto", "--Velto-Quit-Existing"}, {K::Unknown, std::nullopt, "--Velto-Quit-Existing"}},
      {{"velto", "--install-input-service=yes"}, {K::Unknown, std::nullopt, "--install-input-service=yes"}},
      {{"velto", "--helper-path=/a", "--install-input-service"}, {K::Unknown, std::nullopt, "--helper-path=/a"}},
      {{"velto", "-h", "--Version", "--help=all"}, {K::Unknown, std::nullopt, "--Version"}},
      {{"velto", "--help", "-x"}, {K::Unknown, std::nullopt, "-x"}},
      {{"velto", "file.txt"}, {K::Unknown, std::nullopt, "file.txt"}},
      {{"velto", ""}, {K::Unknown, std::nullopt, ""}},
  };
  for (const Case& c : cases) {
    // Joined only for the failure message, since all rows share one assertion and would otherwise
    // look alike.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(parse_cli_action(c.args), c.action) << line;
  }
  // The launch flags match whole arguments only, so a suffix such as =1 does not count.
  EXPECT_TRUE(is_autostart_launch({"velto", "--velto-autostart"}));
  EXPECT_TRUE(is_autostart_launch({"--velto-autostart"})) << "the program path counts as well";
  EXPECT_FALSE(is_autostart_launch({"velto", "--velto-autostart=1"}));
  EXPECT_TRUE(is_restart_launch({"velto", "--velto-restart"}));
  EXPECT_FALSE(is_restart_launch({"velto"}));
}

// The codes are 0 for success, 1 for a handler that failed, with its error and a newline on err,
// and 2 for a refused line, with the reason, a blank line and the usage on err.
TEST(CommandLine, ExitCodesTellSuccessFromFailure) {
  int quits = 0;
  std::optional<std::string> installed_with;
  Status install_outcome;
  Status uninstall_outcome;
  // The handlers capture the locals above by reference, so one set serves every case, provided
  // both outcomes are assigned before the action runs.
  CliActionHandlers handlers{
      [&] { ++quits; },
      [&](const std::optional<std::string>& path) {
        installed_with = path;
        return install_outcome;
      },
      [&] { return uninstall_outcome; },
  };
  struct Case {
    CliAction action;
    Status install;
    Status uninstall;
    int code;
    std::string err;
  };
  // A failure named "unused" belongs to a handler whose result must not matter: if it leaked into
  // the outcome, the code or the error text would differ from the row.
  const std::vector<Case> cases = {
      {{CliActionKind::QuitExisting, std::nullopt, {}}, success(), success(), 0, ""},
      {{CliActionKind::Help, std::nullopt, {}}, fail("unused"), fail("unused"), 0, ""},
      {{CliActionKind::Version, std::nullopt, {}}, fail("unused"), fail("unused"), 0, ""},
      {{CliActionKind::InstallInputService, "/h", {}}, success(), success(), 0, ""},
      {{CliActionKind::InstallInputService, "/h", {}}, fail("create the service VeltoInputService failed: access denied"),
       success(), 1, "create the service VeltoInputService failed: access denied\n"},
      {{CliActionKind::UninstallInputService, std::nullopt, {}}, success(), success(), 0, ""},
      {{CliActionKind::UninstallInputService, std::nullopt, {}}, success(), fail("service is not installed"), 1,
       "service is not installed\n"},
      {{CliActionKind::Unknown, std::nullopt, "-x"}, fail("unused"), fail("unused"), 2,
       "velto: unknown option -x\n\n" + usage_text()},
      {{CliActionKind::Misplaced, std::nullopt, "--helper-path"}, fail("unused"), fail("unused"), 2,
       "velto: --helper-path is taken only with --install-input-service\n\n" + usage_text()},
  };
  for (const Case& c : cases) {
    install_outcome = c.install;
    uninstall_outcome = c.uninstall;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_cli_action(c.action, handlers, out, err), c.code);
    EXPECT_EQ(err.str(), c.err);
    // Only help and version write to out. A refused line prints the same usage text, but on err,
    // so out has to stay empty there.
    const std::string printed = c.action.kind == CliActionKind::Help      ? usage_text()
                                : c.action.kind == CliActionKind::Version ? std::string("velto ") + discovery::kAppVersion + "\n"
                                                                          : "";
    EXPECT_EQ(out.str(), printed);
  }
  // One row asks to quit, so a second count would mean another action had called the quit handler.
  EXPECT_EQ(quits, 1);
  // The rows after the installs carry no path, so a stray install call passing their unset path
  // would overwrite /h.
  EXPECT_EQ(installed_with, "/h");
  // A start as at login is minimised where no tray host runs, never hidden from the user.
  const auto autostart_line = usage_text().substr(usage_text().find(kAutostartOption));
  // The searched text runs from the autostart option to the end of the usage, so the word may not
  // appear in later entries either.
  EXPECT_EQ(autostart_line.find("hidden"), std::string::npos) << autostart_line;
  // The phrase has to come before the next option, which ties it to the autostart entry. If it is
  // missing, find returns npos, the largest value, and the comparison fails.
  EXPECT_LT(autostart_line.find("minimised where"), autostart_line.find(kQuitExistingOption)) << autostart_line;
  // The usage names every option a user may give.
  for (const char* option : {kHelpOption, "-h, --help", kVersionOption, kAutostartOption, kQuitExistingOption,
                             kInstallServiceOption, kHelperPathOption, kUninstallServiceOption}) {
    EXPECT_NE(usage_text().find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace velto::shell
