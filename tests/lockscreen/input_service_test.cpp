// Installing, starting, querying and deleting the lock-screen input service through the process
// stand-in of the service manager, with the real helper as the service; approval through a fake
// relauncher, and through the real one running velto itself from a user's install folder in a
// mount namespace of its own; and what a caller who is not root gets.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "lockscreen_support.hpp"
#include "platform/fake/relauncher.hpp"
#include "shell/input_service.hpp"
#include "support/process_guard.hpp"
#include "support/temp_dir.hpp"

namespace velto::shell {
namespace {

using namespace helper::test;
namespace fs = std::filesystem;
using velto::test::ProcessGuard;

constexpr const char* kNotInstalled = "Lock-screen input service is not installed.";
constexpr const char* kNotRunning = "Lock-screen input service is installed but not running.";
constexpr const char* kAvailable = "Lock-screen input service is running and the worker pipe is available.";
constexpr const char* kWaiting = "Lock-screen input service is running; waiting for the session worker pipe.";
constexpr uid_t kNobody = 65534;
constexpr uid_t kUser = 4242;

extern "C" char** environ;

// What `body` answers when run in a child process (its changes of user or of mounts stay there).
std::string output_of_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";  // what the child starts holds no end of it
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const std::string out = body();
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
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "the child failed";
}

pid_t spawn(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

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
    // And the velto that an approval runs: its runtime folder here, not in root's home.
    fs::create_directory(dir_.path() / "runtime");
    fs::permissions(dir_.path() / "runtime", fs::perms(0700));
    setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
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
    (void)service_pid();  // one started by a step whose check then failed
    started_.clear();
  }
  // A user's install folder as `make install` writes it: velto and the helper, owned by the user.
  void make_users_install(const fs::path& install) {
    fs::create_directories(install);
    fs::copy_file(VELTO_PROGRAM, install / "velto");
    fs::copy_file(VELTO_HELPER_EXE, install / "velto-input-helper");
    for (const fs::path& path : {install.parent_path(), install, install / "velto", install / "velto-input-helper"}) {
      ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
    }
  }
  fs::path app() const { return dir_.path() / "app"; }
  // The processes that run the service's copy of the helper (the service and its worker), each
  // stopped at the end of the test.
  std::vector<pid_t> copy_processes() {
    const std::string copy = (dir_.path() / "libexec" / "velto-input-helper").string();
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;  // a zombie's program cannot be read: it no longer runs
      if (fs::read_symlink(entry.path() / "exe", unreadable).string() != copy) continue;
      found.push_back(static_cast<pid_t>(std::stol(name)));
      guard(found.back());
    }
    return found;
  }
  // The service's process, remembered so that it is stopped at the end.
  pid_t service_pid() {
    std::ifstream in(dir_.path() / "services" / "VeltoInputService.pid");
    pid_t pid = -1;
    in >> pid;
    if (pid > 0) guard(pid);
    return pid;
  }
  // Stopped at the end of the test, whatever its checks found.
  void guard(pid_t pid) {
    if (!guarded(pid)) started_.emplace_back(pid);
  }
  bool guarded(pid_t pid) const {
    return std::any_of(started_.begin(), started_.end(), [&](const ProcessGuard& g) { return g.pid() == pid; });
  }
  bool has_ended(pid_t pid) {
    return eventually([&] {
      std::erase_if(started_, [&](ProcessGuard& g) { return g.pid() == pid && g.ended(); });
      return !guarded(pid);
    });
  }

  velto::test::TempDir dir_;
  std::unique_ptr<platform::ServiceManager> services_;
  platform::fake::FakeRelauncher relauncher_;
  std::optional<InputServiceContext> context_;
  std::vector<InputServiceStatus> notices_;
  std::vector<ProcessGuard> started_;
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
  const std::string out = output_of_child([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return std::string("cannot run as nobody");
    context_->elevated = platform::is_process_elevated;
    std::string said = install_service(*context_, app() / "velto-input-helper").error() + "\n";
    said += install_input_service(*context_).error() + "\n";  // the fake declines
    relauncher_.approve = true;
    Result<InputServiceStatus> asked = install_input_service(*context_);
    said += (asked ? asked->detail : asked.error()) + "\n";  // the fake did nothing
    for (const std::string& arg : relauncher_.requests.back()) said += arg + "|";
    return said;
  });
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                               "create the service VeltoInputService failed: create " +
                                   (dir_.path() / "services").string() + ": Permission denied",
                               "administrator restart was cancelled or blocked by Windows",
                               kNotInstalled,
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
  // The answer is the approved action's outcome, read after it.
  EXPECT_TRUE(approved->installed);
  EXPECT_TRUE(approved->running);
  EXPECT_TRUE(approved->detail == kAvailable || approved->detail == kWaiting) << approved->detail;
  EXPECT_EQ(notices_.back(), *approved);

  relauncher_.approve = false;
  EXPECT_FALSE(uninstall_input_service(*context_));
  EXPECT_TRUE(read_input_service_status(*context_).installed) << "a declined removal changes nothing";
  relauncher_.approve = true;
  Result<InputServiceStatus> removed = uninstall_input_service(*context_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(removed->detail, kNotInstalled);

  EXPECT_FALSE(restart_as_admin(*context_));
}

TEST_F(InputServiceTest, InstallActionRunsOnlyItsOwnSafeHelper) {
  const fs::path planted = dir_.path() / "planted";
  std::ofstream(planted) << "#!/bin/sh\n";
  ASSERT_TRUE(run_install_action(*context_, planted));
  const pid_t first = service_pid();
  EXPECT_EQ(read_file(dir_.path() / "libexec" / "velto-input-helper"), read_file(app() / "velto-input-helper"));
  ASSERT_TRUE(run_uninstall_action(*context_));
  ASSERT_TRUE(has_ended(first));

  // The helper beside the program may belong to root or to the program's owner; nobody else, and
  // nobody else may write to it or to a folder above it.
  const fs::path helper = app() / "velto-input-helper";
  const std::string unsafe = "input helper " + helper.string() + " is not safe to install: ";
  struct Case {
    const char* what;
    uid_t program_owner;
    uid_t helper_owner;
    fs::perms helper_mode;
    fs::perms folder_mode;
    std::string error;
  };
  const Case cases[] = {
      {"root's", 0, 0, fs::perms(0755), fs::perms(0755), ""},
      {"the program owner's", kNobody, kNobody, fs::perms(0755), fs::perms(0755), ""},
      {"another user's", 0, kNobody, fs::perms(0755), fs::perms(0755), unsafe + "others than root may change it"},
      {"group-writable", 0, 0, fs::perms(0775), fs::perms(0755), unsafe + "others than root may change it"},
      {"world-writable", 0, 0, fs::perms(0757), fs::perms(0755), unsafe + "others than root may change it"},
      {"the owner's, world-writable", kNobody, kNobody, fs::perms(0757), fs::perms(0755),
       unsafe + "others than root may change it"},
      {"in a world-writable folder", 0, 0, fs::perms(0755), fs::perms(0777),
       unsafe + "others than root may write to " + app().string()},
  };
  { std::ofstream(app() / "velto") << "program"; }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown((app() / "velto").c_str(), c.program_owner, c.program_owner), 0);
    ASSERT_EQ(chown(app().c_str(), c.program_owner, c.program_owner), 0);
    ASSERT_EQ(chown(helper.c_str(), c.helper_owner, c.helper_owner), 0);
    fs::permissions(helper, c.helper_mode);
    fs::permissions(app(), c.folder_mode);
    Status installed = run_install_action(*context_, std::nullopt);
    EXPECT_EQ(installed ? std::string() : installed.error(), c.error);
    if (installed) {
      const pid_t pid = service_pid();
      struct stat info {};
      ASSERT_EQ(stat((dir_.path() / "libexec" / "velto-input-helper").c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, 0u) << "the service's copy is root's";
      EXPECT_EQ(info.st_mode & 0777, 0755u);
      ASSERT_TRUE(run_uninstall_action(*context_));
      ASSERT_TRUE(has_ended(pid));
    }
  }
}

// Without systemd the stand-in keeps the service's pid in a file; after a reboot, or once the pid
// is another program's, stop and uninstall must not signal it as root.
TEST_F(InputServiceTest, APidFileNamingAnotherProcessIsNeverSignalled) {
  ASSERT_TRUE(install_service(*context_, app() / "velto-input-helper"));
  const pid_t other = spawn({"/bin/sleep", "60"});
  ASSERT_GT(other, 0);
  guard(other);
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(other) + "/exe").string();
  const std::string started = std::to_string(velto::test::process_start_time(other).value_or(0));
  const fs::path pid_file = dir_.path() / "services" / "VeltoInputService.pid";
  const std::string pid = std::to_string(other);
  const std::string foreign[] = {
      pid + "\n",                                                    // a file of an older version
      pid + "\n" + std::to_string(std::stoull(started) + 1) + "\n" + exe + "\n",  // started at another time
      pid + "\n" + started + "\n/usr/local/libexec/velto/velto-input-helper\n",  // another program
      pid + "\n\n" + exe + "\n",
  };
  for (const std::string& record : foreign) {
    SCOPED_TRACE(record);
    { std::ofstream(pid_file) << record; }
    EXPECT_EQ(read_input_service_status(*context_).detail, kNotRunning);
    EXPECT_EQ(services_->stop_service(kInputServiceName), 0u);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process still runs";
  }
  { std::ofstream(pid_file) << pid + "\n" + started + "\n" + exe + "\n"; }
  EXPECT_TRUE(read_input_service_status(*context_).running) << "the process it started is known";
  EXPECT_EQ(services_->stop_service(kInputServiceName), 0u);
  EXPECT_TRUE(has_ended(other));
}

// A pid file naming a process that has ended but was not reaped yet, or (where /proc hides it from
// this user) a process of another boot, stands for no running service.
TEST_F(InputServiceTest, APidFileNamingAZombieOrAHiddenProcessOfAnotherBootIsNoService) {
  ASSERT_TRUE(install_service(*context_, app() / "velto-input-helper"));
  const fs::path pid_file = dir_.path() / "services" / "VeltoInputService.pid";
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t zombie = fork();
  if (zombie == 0) {
    close(hold[1]);
    char byte;
    (void)!read(hold[0], &byte, 1);
    _exit(0);
  }
  close(hold[0]);
  const std::string started = std::to_string(velto::test::process_start_time(zombie).value_or(0));
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(zombie) + "/exe").string();
  const std::string boot = read_file("/proc/sys/kernel/random/boot_id");
  context_->pipe_probe = [] { return false; };
  { std::ofstream(pid_file) << zombie << "\n" << started << "\n" << exe << "\n" << boot; }
  ASSERT_EQ(read_input_service_status(*context_).detail, kWaiting) << "the record stands for it while it runs";
  close(hold[1]);
  ASSERT_TRUE(eventually([&] { return !velto::test::process_start_time(zombie); })) << "it became a zombie";
  EXPECT_EQ(read_input_service_status(*context_).detail, kNotRunning);
  waitpid(zombie, nullptr, 0);

  // Where /proc shows this user no one else's process (a /proc of nothing but this boot's id), the
  // record stands for the service only in the boot that wrote it.
  const fs::path hidden_proc = dir_.path() / "hidden-proc";
  fs::create_directories(hidden_proc / "sys" / "kernel" / "random");
  std::ofstream(hidden_proc / "sys" / "kernel" / "random" / "boot_id") << "this-boot\n";
  std::unique_ptr<platform::ServiceManager> hidden = platform::make_process_service_manager(dir_.path() / "services", hidden_proc);
  const pid_t other = spawn({"/bin/sleep", "60"});
  ASSERT_GT(other, 0);
  guard(other);
  struct Case {
    const char* boot;
    platform::ServiceState state;
  };
  const Case cases[] = {{"this-boot", platform::ServiceState::Running},
                        {"another-boot", platform::ServiceState::Stopped},
                        {"", platform::ServiceState::Stopped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boot);
    { std::ofstream(pid_file) << other << "\n1\n/usr/libexec/velto/velto-input-helper\n" << c.boot << "\n"; }
    platform::ServiceState state = platform::ServiceState::Stopped;
    ASSERT_EQ(hidden->query_service(kInputServiceName, state), 0u);
    EXPECT_EQ(state, c.state);
  }
}

// On a record folder with no room left for the pid file, the install fails, saying why, and nothing
// of the service runs: a root service that nobody can find again must not run.
TEST_F(InputServiceTest, AnInstallThatCannotWriteThePidFileFailsAndLeavesNothingRunning) {
  const fs::path services = dir_.path() / "services";
  const std::string out = output_of_child([&] {
    // Two pages: one for a filler, one for the service's record, none for the pid file.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !fs::create_directories(services) || mount("tmpfs", services.c_str(), "tmpfs", 0, "size=8k,mode=0755") != 0) {
      return std::string("no mount namespace");
    }
    std::ofstream(services / "filler") << std::string(4096, 'x');
    Result<InputServiceStatus> installed = install_input_service(*context_);
    return installed ? "installed: " + installed->detail : installed.error();
  });
  EXPECT_EQ(out, "start the service VeltoInputService failed: write " + (services / "VeltoInputService.pid").string() +
                     ": No space left on device");
  EXPECT_TRUE(eventually([&] { return copy_processes().empty(); })) << "nothing of the service runs";
}

// The uninstall ends the service it started, helper and worker, whatever became of the pid file,
// and never signals a process that the file names instead.
TEST_F(InputServiceTest, TheUninstallEndsTheServiceWhateverItsPidFileSays) {
  const fs::path pid_file = dir_.path() / "services" / "VeltoInputService.pid";
  const pid_t other = spawn({"/bin/sleep", "60"});
  ASSERT_GT(other, 0);
  guard(other);
  const std::uint64_t started = velto::test::process_start_time(other).value_or(0);
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(other) + "/exe").string();
  struct Case {
    const char* what;
    std::string record;  // none: the file is removed
  };
  const Case cases[] = {
      {"removed", ""},
      {"emptied", "\n"},
      {"naming another process", std::to_string(other) + "\n" + std::to_string(started + 1) + "\n" + exe + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<InputServiceStatus> installed = install_input_service(*context_);
    ASSERT_TRUE(installed) << installed.error();
    std::vector<pid_t> service;
    ASSERT_TRUE(eventually([&] { return (service = copy_processes()).size() == 2; })) << "the helper and its worker";
    if (c.record.empty()) fs::remove(pid_file);
    else std::ofstream(pid_file) << c.record;
    EXPECT_TRUE(read_input_service_status(*context_).running) << "it runs whatever the file says";
    Result<InputServiceStatus> removed = uninstall_input_service(*context_);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->detail, kNotInstalled);
    for (const pid_t pid : service) EXPECT_TRUE(has_ended(pid)) << pid;
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the process the file names runs on";
    EXPECT_EQ(read_input_service_status(*context_).detail, kNotInstalled);
  }
}

// A process of another user, in a session of its own, that opens the service's lock file for
// reading and takes every lock such a descriptor allows; it answers once it holds them, and runs on.
pid_t hold_lock_as_another_user(const fs::path& lock_file) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    if (setsid() < 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    if (fd < 0) _exit(1);
    (void)!flock(fd, LOCK_EX | LOCK_NB);
    (void)!fcntl(fd, F_OFD_SETLK, &shared);
    (void)!write(ready[1], "k", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool held = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return held ? holder : -1;
}

// Another user who opens the service's lock file and locks it all it can neither stands for the
// service (the status, the install's start, a reinstall) nor is signalled by the uninstall.
TEST_F(InputServiceTest, AnotherUsersHoldOfTheLockFileIsNoService) {
  const fs::path lock_file = dir_.path() / "services" / "VeltoInputService.lock";
  ASSERT_TRUE(install_input_service(*context_));
  std::vector<pid_t> service;
  ASSERT_TRUE(eventually([&] { return (service = copy_processes()).size() == 2; }));
  ASSERT_EQ(services_->stop_service(kInputServiceName), 0u);
  for (const pid_t pid : service) ASSERT_TRUE(has_ended(pid)) << pid;

  const pid_t stale = hold_lock_as_another_user(lock_file);  // the lock of a service that ended
  ASSERT_GT(stale, 0);
  guard(stale);
  EXPECT_EQ(read_input_service_status(*context_).detail, kNotRunning);
  Result<InputServiceStatus> installed = install_input_service(*context_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(eventually([&] { return (service = copy_processes()).size() == 2; })) << "the install starts it";

  const pid_t beside = hold_lock_as_another_user(lock_file);  // the lock of the running service
  ASSERT_GT(beside, 0);
  guard(beside);
  Result<InputServiceStatus> removed = uninstall_input_service(*context_);
  ASSERT_TRUE(removed) << removed.error();
  for (const pid_t pid : service) EXPECT_TRUE(has_ended(pid)) << pid;
  EXPECT_EQ(read_input_service_status(*context_).detail, kNotInstalled);
  for (const pid_t holder : {stale, beside}) {
    EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0) << "another user's process is never signalled";
  }
  Result<InputServiceStatus> reinstalled = install_input_service(*context_);
  ASSERT_TRUE(reinstalled) << reinstalled.error();
  EXPECT_TRUE(reinstalled->running);
  EXPECT_TRUE(eventually([&] { return copy_processes().size() == 2; }));
}

// A tmpfs over a folder, or over its nearest existing parent when it is missing, in this process's
// own mount namespace: the machine's folders stay untouched.
bool private_folder(const fs::path& folder) {
  fs::path mounted = folder;
  while (!fs::exists(mounted)) mounted = mounted.parent_path();
  if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  std::error_code error;
  fs::create_directories(folder, error);
  return !error;
}

// The layout the README documents: a user's install folder with velto and the helper. Installing,
// reading and removing the service go through the real approval path (an approval program that
// runs velto's command-line action as root), in a mount namespace with tmpfs over the service's
// folders so that the machine is not changed.
TEST_F(InputServiceTest, InstallsFromAUsersInstallFolderAndAnswersTheApprovedOutcome) {
  const fs::path install = dir_.path() / "home" / "velto";
  ASSERT_NO_FATAL_FAILURE(make_users_install(install));
  const fs::path approve = dir_.path() / "approve";
  { std::ofstream(approve) << "#!/bin/sh\nexec \"$@\"\n"; }
  const fs::path decline = dir_.path() / "decline";
  { std::ofstream(decline) << "#!/bin/sh\nexit 126\n"; }
  fs::permissions(approve, fs::perms(0755));
  fs::permissions(decline, fs::perms(0755));

  const fs::path kServiceRecords = "/var/lib/velto/services";
  const bool had_copy = fs::exists(fs::path(kInputHelperInstallDir) / kInputHelperName);
  const bool had_records = fs::exists(kServiceRecords);
  const std::string out = output_of_child([&] {
    std::string said;
    auto say = [&](const std::string& line) { said += line + "\n"; };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !private_folder(kInputHelperInstallDir) || !private_folder("/var/lib/velto") ||
        (fs::exists("/run/systemd") && mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)) {
      say("no mount namespace");
    } else {
      std::unique_ptr<platform::ServiceManager> services = platform::make_system_service_manager();
      std::unique_ptr<platform::Relauncher> approved = platform::make_pkexec_relauncher(install / "velto", approve);
      std::unique_ptr<platform::Relauncher> declined = platform::make_pkexec_relauncher(install / "velto", decline);
      InputServiceContext user = *context_;
      user.program = install / "velto";
      user.elevated = [] { return Result<bool>(false); };
      user.install_dir = kInputHelperInstallDir;
      InputServiceContext page{.services = *services, .relauncher = *declined, .program = user.program,
                               .elevated = user.elevated, .pipe_probe = user.pipe_probe,
                               .console_session = user.console_session, .record_service_notice = {},
                               .install_dir = kInputHelperInstallDir};
      auto answer = [&](const Result<InputServiceStatus>& status) {
        if (!status) return status.error();
        return std::string(status->installed ? "installed" : "not installed") + (status->running ? ", running" : "");
      };
      say(answer(install_input_service(page)));
      InputServiceContext approving{.services = *services, .relauncher = *approved, .program = user.program,
                                    .elevated = user.elevated, .pipe_probe = user.pipe_probe,
                                    .console_session = user.console_session, .record_service_notice = {},
                                    .install_dir = kInputHelperInstallDir};
      say(answer(install_input_service(approving)));
      // The service runs as root outside this test's processes: it must not outlive a failed step.
      const auto guard_service = [] {
        pid_t pid = -1;
        std::ifstream("/var/lib/velto/services/VeltoInputService.pid") >> pid;
        return ProcessGuard(pid);
      };
      ProcessGuard service = guard_service();
      struct stat info {};
      const fs::path copy = fs::path(kInputHelperInstallDir) / kInputHelperName;
      say(stat(copy.c_str(), &info) == 0 && info.st_uid == 0 && (info.st_mode & 0777) == 0755 ? "root's copy"
                                                                                              : "no root copy");
      say(eventually([&] { return read_input_service_status_command(approving).pipeAvailable; }) ? "pipe available"
                                                                                                 : "no pipe");
      say(answer(uninstall_input_service(approving)));
      say(service.pid() > 0 && eventually([&] { return service.ended(); }) ? "service ended" : "service still runs");
      fs::permissions(install / "velto-input-helper", fs::perms(0757));
      say(answer(install_input_service(approving)));
      ProcessGuard refused_service = guard_service();
    }
    return said;
  });
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                               "administrator restart was cancelled or blocked by Windows",
                               "installed, running",
                               "root's copy",
                               "pipe available",
                               "not installed",
                               "service ended",
                               "input helper " + (install / "velto-input-helper").string() +
                                   " is not safe to install: others than root may change it",
                           }));
  EXPECT_EQ(fs::exists(fs::path(kInputHelperInstallDir) / kInputHelperName), had_copy) << "the machine is not changed";
  EXPECT_EQ(fs::exists(kServiceRecords), had_records);
}

// Approval as polkit gives it, for a caller that is not root: the approval program (run by the
// caller) hands its arguments to this root process through a FIFO, which runs them as root when
// they start the given program and answers the exit code through a second FIFO.
class RootApprover {
 public:
  RootApprover(const fs::path& dir, fs::path program) : program_(std::move(program)) {
    requests_ = dir / "approval-requests";
    answers_ = dir / "approval-answers";
    script_ = dir / "approve-as-root";
    mkfifo(requests_.c_str(), 0666);
    mkfifo(answers_.c_str(), 0666);
    chmod(requests_.c_str(), 0666);
    chmod(answers_.c_str(), 0666);
    std::ofstream(script_) << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo .; } > '" << requests_.string()
                           << "'\nread code < '" << answers_.string() << "'\nexit \"$code\"\n";
    fs::permissions(script_, fs::perms(0755));
    request_fd_ = ::open(requests_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never at its end
  }
  ~RootApprover() {
    if (request_fd_ >= 0) close(request_fd_);
  }
  const fs::path& script() const { return script_; }

  // Serves requests until `done` (a pipe's read end) reports its writer gone; every process that
  // ends is reaped here (this process is made their subreaper), as a system's init would; the
  // approved programs are waited for as they end.
  void serve_until(int done) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    const int child_ended = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    std::string pending;
    for (;;) {
      pollfd fds[] = {{done, POLLIN, 0}, {request_fd_, POLLIN, 0}, {child_ended, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (fds[2].revents != 0) {
        signalfd_siginfo info{};
        while (read(child_ended, &info, sizeof info) > 0) {
        }
        // Whatever ended: the service's records may be gone already when it ended quickly.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
      }
      char buffer[4096];
      for (ssize_t n; (n = read(request_fd_, buffer, sizeof buffer)) > 0;) pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find("\n.\n")) != std::string::npos;) {
        std::vector<std::string> args = lines_of(pending.substr(0, end + 1));
        pending.erase(0, end + 3);
        int code = 126;
        if (!args.empty() && args.front() == program_.string()) {
          const pid_t pid = spawn(args);
          int status = 0;
          if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
        }
        const int answer = ::open(answers_.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string text = std::to_string(code) + "\n";
        (void)!write(answer, text.data(), text.size());
        close(answer);
      }
    }
    close(child_ended);
    sigprocmask(SIG_UNBLOCK, &child, nullptr);
  }

 private:
  fs::path program_, requests_, answers_, script_;
  int request_fd_ = -1;
};

// The page's view on a machine without systemd: the user's velto installs the service through
// approval, reads its status, removes it and reads again, as the user; /var/lib starts empty. With
// /proc mounted hidepid the user cannot see the service's process at all and reads the records.
TEST_F(InputServiceTest, TheUsersVeltoReadsEachStateRightOnAnEmptyVarLibWithoutSystemd) {
  const fs::path install = dir_.path() / "home" / "velto";
  ASSERT_NO_FATAL_FAILURE(make_users_install(install));
  const bool had_records = fs::exists("/var/lib/velto");
  for (const bool hidepid : {false, true}) {
    SCOPED_TRACE(hidepid ? "/proc with hidepid" : "/proc as mounted");
    const std::string out = output_of_child([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0 || !private_folder(kInputHelperInstallDir) ||
          (fs::exists("/run/systemd") && mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)) {
        return std::string("no mount namespace\n");
      }
      RootApprover approver(dir_.path(), install / "velto");
      int said_pipe[2];
      if (pipe2(said_pipe, O_CLOEXEC) != 0) return std::string("no pipe\n");
      const pid_t user = fork();
      if (user == 0) {
        close(said_pipe[0]);
        std::string said;
        auto say = [&](const std::string& line) { said += line + "\n"; };
        if (hidepid && (unshare(CLONE_NEWNS) != 0 || mount("proc", "/proc", "proc", 0, "hidepid=invisible") != 0)) {
          say("no hidepid");
        } else if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) {
          say("cannot run as the user");
        } else {
          say(fs::exists("/proc/1/stat") == !hidepid ? "proc as expected" : "proc not as expected");
          std::unique_ptr<platform::ServiceManager> services = platform::make_system_service_manager();
          std::unique_ptr<platform::Relauncher> relauncher = platform::make_pkexec_relauncher(install / "velto", approver.script());
          InputServiceContext page{.services = *services, .relauncher = *relauncher, .program = install / "velto",
                                   .elevated = platform::is_process_elevated, .pipe_probe = [] { return false; },
                                   .console_session = context_->console_session, .record_service_notice = {}};
          auto answer = [&](const Result<InputServiceStatus>& status) {
            if (!status) return status.error();
            return std::string(status->installed ? "installed" : "not installed") + (status->running ? ", running" : "") +
                   ": " + status->detail;
          };
          say(answer(install_input_service(page)));
          say(answer(read_input_service_status(page)));
          pid_t service = -1;
          std::ifstream("/var/lib/velto/services/VeltoInputService.pid") >> service;
          say(answer(uninstall_input_service(page)));
          say(service > 0 && eventually([&] { return kill(service, 0) != 0 && errno == ESRCH; }) ? "service ended"
                                                                                                : "service still runs");
          say(answer(read_input_service_status(page)));
        }
        (void)!write(said_pipe[1], said.data(), said.size());
        _exit(0);
      }
      close(said_pipe[1]);
      approver.serve_until(said_pipe[0]);
      std::string said;
      char buffer[512];
      for (ssize_t n; (n = read(said_pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
      close(said_pipe[0]);
      waitpid(user, nullptr, 0);
      // Whatever the run left running ends with it.
      pid_t service = -1;
      std::ifstream("/var/lib/velto/services/VeltoInputService.pid") >> service;
      if (service > 0 && kill(service, SIGKILL) == 0) waitpid(service, nullptr, 0);
      return said;
    });
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "proc as expected",
                                 std::string("installed, running: ") + kWaiting,
                                 std::string("installed, running: ") + kWaiting,
                                 std::string("not installed: ") + kNotInstalled,
                                 "service ended",
                                 std::string("not installed: ") + kNotInstalled,
                             }));
  }
  EXPECT_EQ(fs::exists("/var/lib/velto"), had_records) << "the machine is not changed";
}

TEST(InputServiceHelpers, QuotingAndLocating) {
  EXPECT_EQ(quote_command_arg("/opt/my apps/velto"), "\"/opt/my apps/velto\"");
  EXPECT_EQ(quote_command_arg("a\"b\\c"), "\"a\\\"b\\c\"");
  EXPECT_EQ(quote_command_arg(""), "\"\"");
  EXPECT_EQ(service_error("start the service VeltoInputService", 1060, ""),
            "start the service VeltoInputService failed: it does not exist");
  EXPECT_EQ(service_error("create the service VeltoInputService", 5, "create /var/lib/velto: Permission denied"),
            "create the service VeltoInputService failed: create /var/lib/velto: Permission denied");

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
