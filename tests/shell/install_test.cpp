// make install and make uninstall as a user runs them, into a temporary install folder with
// temporary XDG folders. The make runs reuse the release tree these tests belong to (BUILD), so
// they only check that its programs are up to date.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/local_peer.hpp"
#include "platform/autostart.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int code = -1;  // the exit code; -1 when it did not exit normally
  std::string output;  // standard output and standard error
};

// Runs the command to its end with `extra` added to this process's environment, minus the make
// variables of an enclosing make (its job server is not ours to use).
Ran run(std::vector<std::string> argv, const std::vector<std::string>& extra = {}) {
  test::TempDir scratch;
  const fs::path out = scratch.path() / "out";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("MAKEFLAGS=") || entry.starts_with("MFLAGS=") || entry.starts_with("MAKELEVEL=")) continue;
    env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra.begin(), extra.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (failed != 0) {
    ran.output = argv[0] + ": " + std::strerror(failed);
    return ran;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ran.code = WEXITSTATUS(status);
  ran.output = test::read_file_bytes(out);
  return ran;
}

// An install folder and the XDG folders the install writes to, all in one temporary folder.
class Install : public testing::Test {
 protected:
  fs::path prefix() const { return root_.path() / "opt" / "velto"; }
  fs::path data_home() const { return root_.path() / "data"; }
  fs::path menu_entry() const { return data_home() / "applications" / "com.qorin.velto.desktop"; }

  // make TARGET with the install folder (and the XDG folders) of this test.
  Ran make(const std::string& target, const fs::path& prefix, const fs::path& config_home) const {
    return run({"make", "--no-print-directory", "-C", VELTO_SOURCE_DIR, target, "BUILD=" VELTO_BUILD_DIR, "JOBS=1",
                "PREFIX=" + prefix.string()},
               {"XDG_DATA_HOME=" + data_home().string(), "XDG_CONFIG_HOME=" + config_home.string()});
  }
  Ran make(const std::string& target) const { return make(target, prefix(), root_.path() / "config"); }

  test::TempDir root_;
};

TEST_F(Install, TheFolderRunsFromAnywhereItsMenuEntryIsValidAndUninstallLeavesNothing) {
  const Ran installed = make("install");
  ASSERT_EQ(installed.code, 0) << installed.output;
  EXPECT_EQ(test::file_names_in(prefix()), (std::set<std::string>{"velto", "velto-input-helper", "velto.png"}));

  // Nothing the programs load is looked up in the build or source tree.
  for (const char* program : {"velto", "velto-input-helper"}) {
    const Ran dynamic = run({"readelf", "-d", (prefix() / program).string()});
    ASSERT_EQ(dynamic.code, 0) << dynamic.output;
    EXPECT_EQ(dynamic.output.find(VELTO_BUILD_DIR), std::string::npos) << program << ":\n" << dynamic.output;
    EXPECT_EQ(dynamic.output.find(VELTO_SOURCE_DIR), std::string::npos) << program << ":\n" << dynamic.output;
  }
  const fs::path moved = root_.path() / "elsewhere" / "velto";
  fs::create_directories(moved.parent_path());
  fs::copy(prefix(), moved, fs::copy_options::recursive);
  const Ran version = run({(moved / "velto").string(), "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output, std::string("velto ") + discovery::kAppVersion + "\n");
  const Ran help = run({(moved / "velto").string(), "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.output.rfind("Usage: velto", 0), 0u) << help.output;

  const Ran valid = run({"desktop-file-validate", menu_entry().string()});
  EXPECT_EQ(valid.code, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  const std::string entry = test::read_file_bytes(menu_entry());
  EXPECT_EQ(platform::entry_program(entry), prefix() / "velto");
  EXPECT_NE(entry.find("\nIcon=" + (prefix() / "velto.png").string() + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName=Velto\n"), std::string::npos) << entry;

  // Again over the first: a new folder in its place (not files written into the old one), nothing
  // left beside it.
  struct stat before {};
  ASSERT_EQ(stat(prefix().c_str(), &before), 0);
  const Ran again = make("install");
  ASSERT_EQ(again.code, 0) << again.output;
  struct stat after {};
  ASSERT_EQ(stat(prefix().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(test::file_names_in(prefix().parent_path()), (std::set<std::string>{"velto"}));
  EXPECT_EQ(test::file_names_in(prefix()), (std::set<std::string>{"velto", "velto-input-helper", "velto.png"}));

  // A folder that is not a Velto install is neither replaced nor removed.
  const std::vector<std::vector<std::string>> refusals = {
      {VELTO_INSTALL_TOOL, "install", data_home().string(), VELTO_SOURCE_DIR "/config/icons/32x32.png", VELTO_PROGRAM},
      {VELTO_INSTALL_TOOL, "uninstall", data_home().string()},
  };
  for (const auto& refusal : refusals) {
    const Ran refused = run(refusal, {"XDG_DATA_HOME=" + data_home().string()});
    EXPECT_EQ(refused.code, 1) << refusal[1];
    EXPECT_NE(refused.output.find("is not a Velto install folder"), std::string::npos) << refused.output;
    EXPECT_TRUE(fs::exists(menu_entry())) << refusal[1];
  }

  const Ran removed = make("uninstall");
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(prefix()));
  EXPECT_EQ(test::file_names_in(prefix().parent_path()), std::set<std::string>{});
  EXPECT_EQ(test::file_names_in(menu_entry().parent_path()), std::set<std::string>{});
  const Ran twice = run({VELTO_INSTALL_TOOL, "uninstall", prefix().string()}, {"XDG_DATA_HOME=" + data_home().string()});
  EXPECT_EQ(twice.code, 0) << "removing what is gone is no failure: " << twice.output;
}

TEST_F(Install, ASecondInstallLeavesTheRunningOneWorkingWhichTookOverLaunchAtLogin) {
  std::string why_not;
  auto lab = test::NetnsLab::create(1, &why_not);
  if (!lab) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  test::Xvfb display(1280, 800);
  ASSERT_TRUE(display.running());

  const Ran installed = make("install");
  ASSERT_EQ(installed.code, 0) << installed.output;
  const fs::path program = prefix() / "velto";
  auto start = [&](const test::VeltoProcess& beside, const std::vector<std::string>& arguments = {}) {
    return std::make_unique<test::VeltoProcess>(beside, *lab, 0, program.string(), display.display(), arguments);
  };
  // A first run that only prints the version makes the home, where the build tree's velto has
  // turned launch at login on.
  auto version = std::make_unique<test::VeltoProcess>(*lab, 0, program.string(), display.display(),
                                                      std::vector<std::string>{"--version"});
  ASSERT_TRUE(test::exited_with(version->wait_exit(20s), 0));
  EXPECT_EQ(version->output(), std::vector<std::string>{std::string("velto ") + discovery::kAppVersion});
  const fs::path config_home = version->home() / "config";
  const fs::path autostart_entry = config_home / "autostart" / "com.qorin.velto.desktop";
  fs::create_directories(autostart_entry.parent_path());
  std::ofstream(autostart_entry) << platform::autostart_entry_text(VELTO_PROGRAM);

  auto velto = start(*version);
  ASSERT_TRUE(velto->wait_for_log("main window shown", 60s)) << test::read_file_bytes(velto->log_file());
  EXPECT_TRUE(velto->wait_for_log(std::string("launch at login now starts this program in place of ") + VELTO_PROGRAM, 1s));
  EXPECT_EQ(test::read_file_bytes(autostart_entry), platform::autostart_entry_text(program));

  const Ran again = make("install", prefix(), config_home);
  ASSERT_EQ(again.code, 0) << again.output;
  ASSERT_TRUE(velto->running());
  // It still shows its window when the new install's velto starts, and ends when asked.
  auto second = start(*velto);
  EXPECT_TRUE(test::exited_with(second->wait_exit(20s), 0));
  EXPECT_TRUE(test::eventually([&] { return test::lines_with(velto->log_file(), "main window shown") == 2; }, 20s));
  auto quit = start(*velto, {"--velto-quit-existing"});
  EXPECT_TRUE(test::exited_with(quit->wait_exit(20s), 0));
  EXPECT_TRUE(test::exited_with(velto->wait_exit(20s), 0));

  // Uninstalling removes the launch-at-login entry it took over and keeps the configuration and logs.
  const Ran removed = make("uninstall", prefix(), config_home);
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(autostart_entry));
  EXPECT_FALSE(fs::exists(prefix()));
  EXPECT_TRUE(fs::exists(velto->config_dir() / "quic-transport-cert.der"));
  EXPECT_TRUE(fs::exists(velto->log_file()));
}

}  // namespace
}  // namespace velto
