// Installing, starting, querying and deleting the lock-screen input service through the process
// stand-in of the service manager, with the real helper as the service; approval through a fake
// relauncher; and what a caller who is not root gets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "lockscreen_support.hpp"
#include "platform/fake/relauncher.hpp"
#include "shell/input_service.hpp"
#include "support/temp_dir.hpp"

namespace velto::shell {
namespace {

using namespace helper::test;
namespace fs = std::filesystem;

constexpr const char* kNotInstalled = "Lock-screen input service is not installed.";
constexpr const char* kNotRunning = "Lock-screen input service is installed but not running.";
constexpr const char* kAvailable = "Lock-screen input service is running and the worker pipe is available.";
constexpr const char* kWaiting = "Lock-screen input service is running; waiting for the session worker pipe.";
constexpr uid_t kNobody = 65534;

class InputServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directory(app());
    fs::copy_file(VELTO_HELPER_EXE, app() / "velto-input-helper");
    std::ofstream(dir_.path() / "session") << "id=c2\nuid=4242\n";
    // What the service started by the stand-in inherits: the helper's folder, session and injector.
    setenv("VELTO_HELPER_ROOT", (dir_.path() / "run").c_str(), 1);
    setenv("VELTO_HELPER_SESSION_FILE", (dir_.path() / "session").c_str(), 1);
    setenv("VELTO_HELPER_INJECTOR", ("record:" + (dir_.path() / "injected.txt").string()).c_str(), 1);
    services_ = platform::make_process_service_manager(dir_.path() / "services");
    context_.emplace(InputServiceContext{.services = *services_,
                                         .relauncher = relauncher_,
                                         .program = app() / "velto",
                                         .elevated = [] { return Result<bool>(true); },
                                         .pipe_probe =
                                             [this] {
                                               return input::open_helper_pipe(input::HelperPipeSettings{
                                                                                  dir_.path() / "run",
                                                                                  std::chrono::milliseconds(0), "c2"})
                                                   .ok();
                                             },
                                         .console_session = [] { return std::optional<std::uint32_t>(2); },
                                         .record_service_notice = [this](const InputServiceStatus& s) { notices_.push_back(s); },
                                         .install_dir = dir_.path() / "libexec"});
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  fs::path app() const { return dir_.path() / "app"; }
  // The service's process, remembered so that it is stopped at the end.
  pid_t service_pid() {
    std::ifstream in(dir_.path() / "services" / "VeltoInputService.pid");
    pid_t pid = -1;
    in >> pid;
    if (pid > 0 && std::find(started_.begin(), started_.end(), pid) == started_.end()) started_.push_back(pid);
    return pid;
  }
  bool has_ended(pid_t pid) {
    return eventually([&] {
      if (waitpid(pid, nullptr, WNOHANG) == pid) std::erase(started_, pid);
      return std::find(started_.begin(), started_.end(), pid) == started_.end();
    });
  }

  velto::test::TempDir dir_;
  std::unique_ptr<platform::ServiceManager> services_;
  platform::fake::FakeRelauncher relauncher_;
  std::optional<InputServiceContext> context_;
  std::vector<InputServiceStatus> notices_;
  std::vector<pid_t> started_;
};

TEST_F(InputServiceTest, InstallStartQueryDeleteWhileRunningAndReinstall) {
  Result<InputServiceStatus> installed = install_input_service(*context_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->installed);
  EXPECT_TRUE(installed->running);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_.back(), *installed);
  const pid_t first = service_pid();
  ASSERT_GT(first, 0);

  // The service runs a root-owned copy in the install folder, never the file beside the program.
  const fs::path copy = dir_.path() / "libexec" / "velto-input-helper";
  struct stat info {};
  ASSERT_EQ(stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(read_file(copy), read_file(app() / "velto-input-helper"));
  EXPECT_NE(read_file(dir_.path() / "services" / "VeltoInputService.service").find("command=\"" + copy.string() + "\" --service"),
            std::string::npos);

  InputServiceStatus status;
  EXPECT_TRUE(eventually([&] { return (status = read_input_service_status_command(*context_)).pipeAvailable; }));
  EXPECT_EQ(status, (InputServiceStatus{true, true, 2u, true, false, kAvailable}));

  Result<InputServiceStatus> again = install_input_service(*context_);  // reconfigures, start finds it running
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->running);
  EXPECT_EQ(service_pid(), first);

  Result<InputServiceStatus> removed = uninstall_input_service(*context_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (InputServiceStatus{false, false, std::nullopt, false, false, kNotInstalled}));
  EXPECT_TRUE(has_ended(first));
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir_.path() / "run" / "velto-input-sc2"); })) << "its worker ended too";
  EXPECT_TRUE(delete_service(*context_)) << "deleting a missing service succeeds";

  Result<InputServiceStatus> reinstalled = install_input_service(*context_);
  ASSERT_TRUE(reinstalled) << reinstalled.error();
  EXPECT_TRUE(reinstalled->running);
  EXPECT_NE(service_pid(), first);
}

TEST_F(InputServiceTest, StatusOfEachState) {
  EXPECT_EQ(read_input_service_status(*context_), (InputServiceStatus{false, false, std::nullopt, false, false, kNotInstalled}));
  ASSERT_TRUE(install_service(*context_, app() / "velto-input-helper"));
  InputServiceStatus stopped = read_input_service_status(*context_);
  EXPECT_EQ(stopped, (InputServiceStatus{true, false, std::nullopt, false, false, kNotRunning}));
  EXPECT_EQ(input_service_status_json(stopped).dump(),
            R"({"installed":true,"running":false,"workerSessionId":null,"pipeAvailable":false,"sasAvailable":false,)"
            R"("detail":"Lock-screen input service is installed but not running."})");
  context_->pipe_probe = [] { return false; };
  ASSERT_TRUE(start_service(*context_));
  service_pid();
  EXPECT_EQ(read_input_service_status(*context_), (InputServiceStatus{true, true, 2u, false, false, kWaiting}));
  EXPECT_TRUE(notices_.empty()) << "only the commands record the status";
  EXPECT_EQ(install_service(*context_, dir_.path() / "missing").error(),
            "input helper binary does not exist: " + (dir_.path() / "missing").string());
}

TEST_F(InputServiceTest, CallerWhoIsNotRootGetsAccessDeniedOrAsksForApproval) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
    context_->elevated = platform::is_process_elevated;
    std::string out = install_service(*context_, app() / "velto-input-helper").error() + "\n";
    out += install_input_service(*context_).error() + "\n";  // the fake declines
    relauncher_.approve = true;
    Result<InputServiceStatus> asked = install_input_service(*context_);
    out += (asked ? asked->detail : asked.error()) + "\n";
    for (const std::string& arg : relauncher_.requests.back()) out += arg + "|";
    (void)!write(pipe_fds[1], out.data(), out.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                               "CreateServiceW failed with Windows error 5",
                               "administrator restart was cancelled or blocked by Windows",
                               "Administrator approval requested to install the input service.",
                               "--install-input-service|--helper-path|" + (app() / "velto-input-helper").string() + "|",
                           }));
  EXPECT_FALSE(fs::exists(dir_.path() / "services" / "VeltoInputService.service"));
}

TEST_F(InputServiceTest, ApprovalAcceptedOrDeclinedLeavesAConsistentStatus) {
  context_->elevated = [] { return Result<bool>(false); };
  InputServiceContext elevated_side = *context_;
  elevated_side.elevated = [] { return Result<bool>(true); };
  relauncher_.on_approved = [&](const std::vector<std::string>& args) {
    if (args.front() == "--install-input-service") (void)run_install_action(elevated_side, fs::path(args.at(2)));
    if (args.front() == "--uninstall-input-service") (void)run_uninstall_action(elevated_side);
  };

  Result<InputServiceStatus> declined = install_input_service(*context_);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "administrator restart was cancelled or blocked by Windows");
  EXPECT_TRUE(notices_.empty());
  EXPECT_FALSE(read_input_service_status(*context_).installed);

  relauncher_.approve = true;
  Result<InputServiceStatus> approved = install_input_service(*context_);
  ASSERT_TRUE(approved) << approved.error();
  service_pid();
  EXPECT_TRUE(approved->installed);
  EXPECT_EQ(approved->detail, "Administrator approval requested to install the input service.");
  EXPECT_EQ(notices_.back(), *approved);

  relauncher_.approve = false;
  EXPECT_FALSE(uninstall_input_service(*context_));
  EXPECT_TRUE(read_input_service_status(*context_).installed) << "a declined removal changes nothing";
  relauncher_.approve = true;
  Result<InputServiceStatus> removed = uninstall_input_service(*context_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(removed->detail, "Administrator approval requested to uninstall the input service.");

  EXPECT_FALSE(restart_as_admin(*context_));
  EXPECT_EQ(privilege_status(Result<bool>(false)),
            (PrivilegeStatus{false, false, "Standard user mode. Velto injects input into this session's X display; the lock screen needs the root input service."}));
  EXPECT_EQ(privilege_status(Result<bool>(fail("failed to open current process token"))).isElevated, false);
  EXPECT_EQ(privilege_status(Result<bool>(true)),
            (PrivilegeStatus{true, false, "Running as root. Velto can inject input into every window of the X display."}));
}

TEST_F(InputServiceTest, InstallActionRunsOnlyItsOwnRootOwnedHelper) {
  const fs::path planted = dir_.path() / "planted";
  std::ofstream(planted) << "#!/bin/sh\n";
  ASSERT_TRUE(run_install_action(*context_, planted));
  service_pid();
  EXPECT_EQ(read_file(dir_.path() / "libexec" / "velto-input-helper"), read_file(app() / "velto-input-helper"));
  ASSERT_TRUE(run_uninstall_action(*context_));

  ASSERT_EQ(chown((app() / "velto-input-helper").c_str(), kNobody, kNobody), 0);
  Status refused = run_install_action(*context_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "input helper " + (app() / "velto-input-helper").string() +
                                 " is not safe to install: others than root may change it");
  ASSERT_EQ(chown((app() / "velto-input-helper").c_str(), 0, 0), 0);
  fs::permissions(app(), fs::perms(0777));
  refused = run_install_action(*context_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "input helper " + (app() / "velto-input-helper").string() +
                                 " is not safe to install: others than root may write to " + app().string());
}

TEST(InputServiceHelpers, QuotingAndLocating) {
  EXPECT_EQ(quote_command_arg("/opt/my apps/velto"), "\"/opt/my apps/velto\"");
  EXPECT_EQ(quote_command_arg("a\"b\\c"), "\"a\\\"b\\c\"");
  EXPECT_EQ(quote_command_arg(""), "\"\"");
  EXPECT_EQ(windows_error("OpenServiceW(start)", 1060), "OpenServiceW(start) failed with Windows error 1060");

  velto::test::TempDir dir;
  const fs::path program = dir.path() / "velto";
  EXPECT_EQ(locate_input_helper(program).value(), dir.path() / "velto-input-helper") << "none: the first candidate";
  fs::create_directory(dir.path() / "resources");
  std::ofstream(dir.path() / "resources" / "velto-input-helper") << "x";
  EXPECT_EQ(locate_input_helper(program).value(), dir.path() / "resources" / "velto-input-helper");
  std::ofstream(dir.path() / "velto-input-helper") << "x";
  EXPECT_EQ(locate_input_helper(program).value(), dir.path() / "velto-input-helper");
  EXPECT_EQ(locate_input_helper("velto").error(), "current exe has no parent directory");
}

TEST(InputServiceHelpers, ShippedUnitIsTheOneTheInstallWrites) {
  const platform::ServiceConfig config{kInputServiceName, kInputServiceDisplayName,
                                       quote_command_arg((fs::path(kInputHelperInstallDir) / kInputHelperName).string()) + " --service"};
  EXPECT_EQ(read_file(fs::path(VELTO_SOURCE_DIR) / "helper" / "VeltoInputService.service"),
            platform::systemd_unit_text(config));
}

}  // namespace
}  // namespace velto::shell
