// velto started as a user would start it: a process in a network namespace of the test, on a
// private Xvfb, with its folders in a temporary home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShownLine = "main window shown";

using test::exited_with;
using test::lines_with;

class VeltoProgram : public test::OneVeltoLab {
 protected:
  VeltoProgram() : OneVeltoLab(VELTO_PROGRAM) {}

  // The first instance, set up: its window was shown once.
  std::unique_ptr<test::VeltoProcess> start_first() {
    auto first = start();
    EXPECT_TRUE(first->wait_for_log(kShownLine, 60s)) << "velto.log:\n" << test::read_file_bytes(first->log_file());
    return first;
  }
};

TEST_F(VeltoProgram, MakesAPrivateConfigFolderAndLogsTheLayoutToItsLogFile) {
  auto velto = start();
  ASSERT_TRUE(velto->started());
  const std::string layout_line = "layout " + (velto->config_dir() / "layout.json").string() + ": {";
  auto line = velto->wait_for_log(layout_line, 60s);
  ASSERT_TRUE(line.has_value()) << "velto.log:\n" << test::read_file_bytes(velto->log_file());
  EXPECT_NE(line->find("\"devices\""), std::string::npos) << *line;

  struct stat info {};
  ASSERT_EQ(stat(velto->config_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(velto->instance_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  int status = velto->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// -h is --help, and an unknown option, or the helper's path without the install action, prints the
// usage and exits 2: none starts velto.
TEST_F(VeltoProgram, ShortHelpPrintsTheUsageAndAnUnknownOptionExits2WithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
  };
  for (const Case& c : {Case{{"-h"}, 0, "Usage: velto [OPTION]"}, Case{{"--hidden"}, 2, "velto: unknown option --hidden"},
                        Case{{"--help=all"}, 2, "velto: unknown option --help=all"},
                        Case{{"--helper-path", "/opt/velto-input-helper"}, 2,
                             "velto: --helper-path is taken only with --install-input-service"}}) {
    SCOPED_TRACE(c.args.front());
    auto velto = start(c.args);
    EXPECT_TRUE(exited_with(velto->wait_exit(20s), c.code));
    const auto output = velto->output();
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.front(), c.first_line) << test::joined(output);
    EXPECT_NE(test::joined(output).find("  -h, --help "), std::string::npos) << test::joined(output);
    EXPECT_FALSE(std::filesystem::exists(velto->log_file())) << "velto started: " << test::read_file_bytes(velto->log_file());
  }
}

TEST_F(VeltoProgram, SigintAndSigtermQuitWith0) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    auto velto = start_first();
    ASSERT_TRUE(velto->running());
    kill(velto->pid(), signal_number);
    EXPECT_TRUE(exited_with(velto->wait_exit(20s), 0));
    EXPECT_TRUE(velto->wait_for_log("velto exits with 0", 1s));
  }
}

TEST_F(VeltoProgram, ASecondStartShowsTheFirstInstancesWindowAndExits0) {
  auto first = start_first();
  auto second = start_beside(*first);
  EXPECT_TRUE(exited_with(second->wait_exit(20s), 0)) << test::joined(second->output());
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(test::eventually([&] { return lines_with(first->log_file(), kShownLine) == 2; }, 10s));
  // The second start brought nothing up: one runtime, one layout line.
  EXPECT_EQ(lines_with(first->log_file(), "runtime started"), 1);
}

TEST_F(VeltoProgram, QuitExistingEndsTheRunningInstance) {
  auto first = start_first();
  auto quit = start_beside(*first, {"--velto-quit-existing"});
  EXPECT_TRUE(exited_with(quit->wait_exit(20s), 0)) << test::joined(quit->output());
  EXPECT_TRUE(exited_with(first->wait_exit(20s), 0));
}

TEST_F(VeltoProgram, QuitExistingWithNoInstanceTriesForASecondAndPrintsNothing) {
  const auto began = std::chrono::steady_clock::now();
  auto quit = start({"--velto-quit-existing"});
  EXPECT_TRUE(exited_with(quit->wait_exit(20s), 0));
  // Twenty attempts, 50 ms apart.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 950ms);
  EXPECT_EQ(test::joined(quit->output()), "");
  EXPECT_FALSE(std::filesystem::exists(quit->log_file()));
}

// Whether a process holds an flock on the file (read from /proc/locks, which takes no lock).
bool flock_held(const std::filesystem::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Whether velto holds its single-instance lock: it is the instance, though it may not listen yet.
bool instance_lock_held(const test::VeltoProcess& velto) {
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(velto.instance_dir(), missing))
    if (entry.path().extension() == ".lock" && flock_held(entry.path())) return true;
  return false;
}

TEST_F(VeltoProgram, AStartWhileTheFirstIsComingUpExits0) {
  auto first = start();
  ASSERT_TRUE(test::eventually([&] { return instance_lock_held(*first); }, 20s));
  auto second = start_beside(*first);
  // Within the retries whether or not the first was listening yet.
  EXPECT_TRUE(exited_with(second->wait_exit(20s), 0)) << test::joined(second->output());
  EXPECT_TRUE(first->wait_for_log(kShownLine, 60s));
  EXPECT_TRUE(first->running());
  EXPECT_EQ(lines_with(first->log_file(), "runtime started"), 1);
}

// From the lock on, long before its window and runtime are up, a stop signal takes the exit path.
TEST_F(VeltoProgram, AStopSignalRightAfterTheLockIsTakenQuitsWith0) {
  auto velto = start();
  ASSERT_TRUE(test::eventually([&] { return instance_lock_held(*velto); }, 20s));
  kill(velto->pid(), SIGTERM);
  const std::optional<int> status = velto->wait_exit(60s);
  EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status.value_or(-1) << "\n" << test::joined(velto->output());
  EXPECT_TRUE(velto->wait_for_log("velto exits with 0", 1s)) << test::read_file_bytes(velto->log_file());
}

// Joins the lab member's namespace, drops to nobody, knocks on every socket of the instance folder
// and then runs `velto --velto-quit-existing` as nobody with the same folders. The child's exit
// code is the number of sockets it could connect to (velto's own code when it got that far).
int knock_as_nobody(const std::string& netns, const std::vector<std::filesystem::path>& sockets, const std::filesystem::path& home,
                    const std::string& display) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(100);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(101);
    int connected = 0;
    for (const auto& path : sockets) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++connected;
      close(fd);
    }
    if (connected != 0) _exit(connected);
    const std::string env_home = "HOME=" + home.string();
    const std::string env_runtime = "XDG_RUNTIME_DIR=" + (home / "runtime").string();
    const std::string env_display = "DISPLAY=" + display;
    const char* envp[] = {env_home.c_str(), env_runtime.c_str(), env_display.c_str(), "PATH=/usr/bin:/bin", nullptr};
    const char* argv[] = {VELTO_PROGRAM, "--velto-quit-existing", nullptr};
    execve(VELTO_PROGRAM, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(102);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(VeltoProgram, AnotherUserCanNeitherShowNorQuitTheInstance) {
  if (geteuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("needs root to drop a child to nobody");
  auto first = start_first();
  std::vector<std::filesystem::path> sockets;
  for (const auto& entry : std::filesystem::directory_iterator(first->instance_dir()))
    if (entry.is_socket()) sockets.push_back(entry.path());
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(knock_as_nobody(lab_->name(0), sockets, first->home(), display_->display()), 0);
  // A start of this user's own still gets through, and only its signal counts.
  auto second = start_beside(*first);
  EXPECT_TRUE(exited_with(second->wait_exit(20s), 0));
  EXPECT_TRUE(test::eventually([&] { return lines_with(first->log_file(), kShownLine) == 2; }, 10s));
  EXPECT_TRUE(first->running());
  EXPECT_EQ(lines_with(first->log_file(), kShownLine), 2);
}

}  // namespace
}  // namespace velto
