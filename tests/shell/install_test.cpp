// make install and make uninstall as a user runs them, into a temporary install folder with
// temporary XDG folders. The make runs reuse the release tree these tests belong to (BUILD), so
// they only check that its programs are up to date.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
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

// POSIX leaves the declaration of this variable to the program; run() copies the child's
// environment from it.
extern char** environ;

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that could not be started also leaves -1; `output` then holds its name and the
// system's error text.
struct Ran {
  int code = -1;  // the exit code; -1 when it did not exit normally
  std::string output;  // standard output and standard error
};

// Runs the command to its end with `extra` added to this process's environment, minus the make
// variables of an enclosing make (its job server is not ours to use).
Ran run(std::vector<std::string> argv, const std::vector<std::string>& extra = {}) {
  // Deleted with its contents on return, so the output is read into `ran` before that.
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
  // Pointers are taken only once env_text is complete: a later insertion could move the strings
  // and leave these dangling. The same vector must outlive the spawn call.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once and cannot wait on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to a file and not a pipe, so a child that prints a lot cannot block on a full pipe
  // while this process only waits for its end.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A duplicate of descriptor 1 shares its file offset, so errors land between the lines of
  // standard output and do not overwrite them.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // Returns the error number itself rather than setting errno. A name without a slash, such as
  // "make", is looked up in PATH.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (failed != 0) {
    ran.output = argv[0] + ": " + std::strerror(failed);
    return ran;
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only that case is tried again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and keeps the -1.
  if (WIFEXITED(status)) ran.code = WEXITSTATUS(status);
  ran.output = test::read_file_bytes(out);
  return ran;
}

// What an install folder holds.
const std::set<std::string> kInstalled = {".velto-install", "velto", "velto-input-helper", "velto.png"};

// An install folder and the XDG folders the install writes to, all in one temporary folder.
class Install : public testing::Test {
 protected:
  // Two levels below the root, so that the parent holds nothing but the install folder and a
  // leftover beside it shows up in a listing.
  fs::path prefix() const { return root_.path() / "opt" / "velto"; }
  fs::path data_home() const { return root_.path() / "data"; }
  fs::path menu_entry() const { return data_home() / "applications" / "com.qorin.velto.desktop"; }

  // make TARGET with the install folder (and the XDG folders) of this test.
  Ran make(const std::string& target, const fs::path& prefix, const fs::path& config_home) const {
    // Variables given as make arguments override assignments in the makefile; the XDG folders go
    // through the environment, where the install tool reads them too.
    return run({"make", "--no-print-directory", "-C", VELTO_SOURCE_DIR, target, "BUILD=" VELTO_BUILD_DIR, "JOBS=1",
                "PREFIX=" + prefix.string()},
               {"XDG_DATA_HOME=" + data_home().string(), "XDG_CONFIG_HOME=" + config_home.string()});
  }
  Ran make(const std::string& target) const { return make(target, prefix(), root_.path() / "config"); }
  // velto-install itself, as make install and make uninstall run it.
  Ran tool_install(const fs::path& folder) const {
    // The order is the folder, the icon, then the programs. The marker file is not among the
    // arguments: the tool writes it itself.
    return run({VELTO_INSTALL_TOOL, "install", folder.string(), VELTO_SOURCE_DIR "/config/icons/32x32.png", VELTO_PROGRAM,
                VELTO_HELPER},
               {"XDG_DATA_HOME=" + data_home().string()});
  }
  Ran tool_uninstall(const fs::path& folder) const {
    return run({VELTO_INSTALL_TOOL, "uninstall", folder.string()},
               {"XDG_DATA_HOME=" + data_home().string(), "XDG_CONFIG_HOME=" + (root_.path() / "config").string()});
  }

  test::TempDir root_;
};

TEST_F(Install, TheFolderRunsFromAnywhereItsMenuEntryIsValidAndUninstallLeavesNothing) {
  const Ran installed = make("install");
  ASSERT_EQ(installed.code, 0) << installed.output;
  EXPECT_EQ(test::file_names_in(prefix()), kInstalled);

  // Nothing the programs load is looked up in the build or source tree.
  for (const char* program : {"velto", "velto-input-helper"}) {
    // The dynamic section lists the needed libraries and any run path, so a library folder of the
    // build tree would be visible here.
    const Ran dynamic = run({"readelf", "-d", (prefix() / program).string()});
    ASSERT_EQ(dynamic.code, 0) << dynamic.output;
    EXPECT_EQ(dynamic.output.find(VELTO_BUILD_DIR), std::string::npos) << program << ":\n" << dynamic.output;
    EXPECT_EQ(dynamic.output.find(VELTO_SOURCE_DIR), std::string::npos) << program << ":\n" << dynamic.output;
  }
  const fs::path moved = root_.path() / "elsewhere" / "velto";
  fs::create_directories(moved.parent_path());
  // The copy runs from a path no install was told about, so a path fixed at install time would
  // show as a failed start.
  fs::copy(prefix(), moved, fs::copy_options::recursive);
  const Ran version = run({(moved / "velto").string(), "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output, std::string("velto ") + discovery::kAppVersion + "\n");
  const Ran help = run({(moved / "velto").string(), "--help"});
  EXPECT_EQ(help.code, 0);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(help.output.rfind("Usage: velto", 0), 0u) << help.output;

  const Ran valid = run({"desktop-file-validate", menu_entry().string()});
  EXPECT_EQ(valid.code, 0) << valid.output;
  // The validator may print warnings and still exit with 0, so the output has to be empty as well.
  EXPECT_EQ(valid.output, "");
  const std::string entry = test::read_file_bytes(menu_entry());
  EXPECT_EQ(platform::entry_program(entry), prefix() / "velto");
  // The newlines on both sides make this match a whole line and not part of a longer value.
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
  // The old folder still exists while the new one is made, so the two cannot share an inode
  // number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(test::file_names_in(prefix().parent_path()), (std::set<std::string>{"velto"}));
  EXPECT_EQ(test::file_names_in(prefix()), kInstalled);

  // A folder that is not a Velto install is neither replaced nor removed.
  const std::vector<std::vector<std::string>> refusals = {
      {VELTO_INSTALL_TOOL, "install", data_home().string(), VELTO_SOURCE_DIR "/config/icons/32x32.png", VELTO_PROGRAM},
      {VELTO_INSTALL_TOOL, "uninstall", data_home().string()},
  };
  for (const auto& refusal : refusals) {
    // data_home is a real folder with the menu entry inside it, so the entry's survival shows that
    // the refusal came before anything was deleted.
    const Ran refused = run(refusal, {"XDG_DATA_HOME=" + data_home().string()});
    EXPECT_EQ(refused.code, 1) << refusal[1];
    EXPECT_NE(refused.output.find("is not a Velto install folder"), std::string::npos) << refused.output;
    EXPECT_TRUE(fs::exists(menu_entry())) << refusal[1];
  }

  const Ran removed = make("uninstall");
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(prefix()));
  // The parent folders stay but must be empty, which also rules out a leftover working folder or a
  // second menu entry.
  EXPECT_EQ(test::file_names_in(prefix().parent_path()), std::set<std::string>{});
  EXPECT_EQ(test::file_names_in(menu_entry().parent_path()), std::set<std::string>{});
  const Ran twice = run({VELTO_INSTALL_TOOL, "uninstall", prefix().string()}, {"XDG_DATA_HOME=" + data_home().string()});
  EXPECT_EQ(twice.code, 0) << "removing what is gone is no failure: " << twice.output;
}

// What a folder holds: each name with its contents (a link's target for a link), and the folder's
// inode.
struct Snapshot {
  ino_t inode = 0;
  std::map<std::string, std::string> entries;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot_of(const fs::path& folder) {
  Snapshot snapshot;
  struct stat info {};
  // lstat does not follow a link standing in the folder's place; when nothing is there the inode
  // stays 0.
  if (lstat(folder.c_str(), &info) == 0) snapshot.inode = info.st_ino;
  std::error_code error;
  // With an error code the iterator does not throw: a folder that cannot be opened gives no
  // entries.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // A link is recorded by its target, so replacing it with a copy of the file it points to
    // counts as a change.
    snapshot.entries[entry.path().filename().string()] =
        entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : test::read_file_bytes(entry.path());
  }
  return snapshot;
}

TEST_F(Install, OnlyAFolderThatAnInstallWroteIsReplacedOrRemoved) {
  const fs::path marker_elsewhere = root_.path() / "marker";
  {
    const Ran installed = tool_install(prefix());
    ASSERT_EQ(installed.code, 0) << installed.output;
    // Keeps a marker written by a real install outside the install folder, so the cases can use
    // its bytes without this test spelling them out.
    fs::copy_file(prefix() / ".velto-install", marker_elsewhere);
  }
  const std::string program = test::read_file_bytes(VELTO_PROGRAM);
  auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  // The three files of an install without the marker.
  auto older_install = [&](const fs::path& folder) {
    write(folder / "velto", program);
    write(folder / "velto-input-helper", test::read_file_bytes(VELTO_HELPER));
    write(folder / "velto.png", test::read_file_bytes(VELTO_SOURCE_DIR "/config/icons/32x32.png"));
  };
  // `replaced` says whether install may take the folder over, `removed` whether uninstall may
  // delete it. The two differ for an empty folder: install may fill it, but uninstall refuses it
  // because nothing shows that an install made it.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> fill;
    bool replaced;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a user's bin folder holding a copy of velto",
       [&](const fs::path& f) {
         // One file name in common with an install is not enough to claim the folder.
         write(f / "velto", program);
         write(f / "mytool", "#!/bin/sh\n");
         write(f / "notes.txt", "notes\n");
       },
       false, false},
      {"the files of an install, velto a 2-byte text",
       [&](const fs::path& f) {
         // All the file names fit an install here, so only a look at the contents of velto can
         // lead to the refusal.
         older_install(f);
         write(f / "velto", "hi");
       },
       false, false},
      {"an older install and a file of the user's",
       [&](const fs::path& f) {
         // Without a marker a single foreign file is enough to refuse. The marked folder further
         // down holds the same notes.txt and is accepted.
         older_install(f);
         write(f / "notes.txt", "notes\n");
       },
       false, false},
      {"an older install whose icon is a link",
       [&](const fs::path& f) {
         older_install(f);
         // create_symlink fails on a name that exists, so the copied icon has to go first.
         fs::remove(f / "velto.png");
         fs::create_symlink(VELTO_SOURCE_DIR "/config/icons/32x32.png", f / "velto.png");
       },
       false, false},
      {"a marker with other text", [&](const fs::path& f) { write(f / ".velto-install", "mine\n"); }, false, false},
      {"a marker that is a link",
       [&](const fs::path& f) {
         write(f / "notes.txt", "notes\n");
         // Read through the link, the text would be that of a genuine marker; the refusal shows
         // that the link itself is noticed.
         fs::create_symlink(marker_elsewhere, f / ".velto-install");
       },
       false, false},
      {"an older install", older_install, true, true},
      {"an install and a file of the user's in it",
       [&](const fs::path& f) {
         // The marker decides here: the folder is replaced or removed whole, and notes.txt goes
         // with it.
         older_install(f);
         fs::copy_file(marker_elsewhere, f / ".velto-install");
         write(f / "notes.txt", "notes\n");
       },
       true, true},
      {"an empty folder", [](const fs::path&) {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool installing : {true, false}) {
      const fs::path folder = root_.path() / "cases" / (installing ? "install" : "uninstall");
      // A run may change or delete the folder, so each case is filled afresh for install and again
      // for uninstall.
      fs::remove_all(folder);
      fs::create_directories(folder);
      c.fill(folder);
      const Snapshot before = snapshot_of(folder);
      const Ran ran = installing ? tool_install(folder) : tool_uninstall(folder);
      const bool allowed = installing ? c.replaced : c.removed;
      if (!allowed) {
        EXPECT_EQ(ran.code, 1) << (installing ? "install" : "uninstall") << ": " << ran.output;
        EXPECT_NE(ran.output.find(folder.string() + " holds no .velto-install written by an install, so it is not a "
                                                    "Velto install folder"),
                  std::string::npos)
            << ran.output;
        EXPECT_EQ(snapshot_of(folder), before) << "nothing in it is touched";
      } else if (installing) {
        EXPECT_EQ(ran.code, 0) << ran.output;
        EXPECT_EQ(test::file_names_in(folder), kInstalled);
        EXPECT_EQ(test::read_file_bytes(folder / "velto"), program);
      } else {
        EXPECT_EQ(ran.code, 0) << ran.output;
        // symlink_status does not follow links, so even a dangling link left at this path would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
      }
    }
  }
}

// A velto may start from the install folder at any moment: reinstalling must never leave the
// folder's place empty. The parent folder's inotify events show every name change in order; an
// exchange of two names shows as two moves, the new folder to "velto" and the old one to the new
// one's name.
TEST_F(Install, ReinstallingPutsTheNewFolderInPlaceInOneExchange) {
  const Ran first = tool_install(prefix());
  ASSERT_EQ(first.code, 0) << first.output;
  struct stat before {};
  ASSERT_EQ(stat(prefix().c_str(), &before), 0);

  // Non-blocking, so the read loop below ends once the queue is empty. That is enough because
  // run() waits for the tool to exit, and all its events are queued by then.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  // The watch is on the parent, because an exchange changes names there and not inside the install
  // folder.
  ASSERT_GE(inotify_add_watch(watch, prefix().parent_path().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
            0);
  const Ran again = tool_install(prefix());
  struct Event {
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
  };
  std::vector<Event> events;
  // The bytes are read through inotify_event pointers below, so the buffer needs that type's
  // alignment.
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // After an overflow some events are missing, and the replay below would prove nothing.
      ASSERT_EQ(event->mask & IN_Q_OVERFLOW, 0u);
      // Other bits, such as the one that marks a folder, are masked off so that the replay can
      // compare masks with ==. The name is padded with zero bytes, and the string stops at the
      // first of them.
      events.push_back({event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), event->cookie,
                        event->len > 0 ? std::string(event->name) : std::string()});
      // Records vary in size: `len` counts the name and its padding, and is 0 when there is no
      // name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  ASSERT_EQ(again.code, 0) << again.output;

  // The names in the parent as the events are replayed; velto was there before the watch began.
  std::set<std::string> names = {"velto"};
  int exchanges = 0;
  std::string trace;
  for (std::size_t i = 0; i < events.size();) {
    // The bounds check lets the test below look three events ahead near the end of the list, and
    // it guards the cookie comparisons that follow it.
    auto is = [&](std::size_t at, std::uint32_t mask, const std::string& name) {
      return at < events.size() && events[at].mask == mask && events[at].name == name;
    };
    const std::string& other = events[i].name;
    // With a new folder "n", an exchange arrives as n from (cookie 7), velto to (7), velto from
    // (8), n to (8). The four count as one step that leaves `names` as it was; taken one by one,
    // the third would drop velto and fail the check below.
    if (other != "velto" && is(i, IN_MOVED_FROM, other) && is(i + 1, IN_MOVED_TO, "velto") &&
        events[i + 1].cookie == events[i].cookie && is(i + 2, IN_MOVED_FROM, "velto") && is(i + 3, IN_MOVED_TO, other) &&
        events[i + 3].cookie == events[i + 2].cookie) {
      ++exchanges;
      trace += "exchange velto with " + other + "\n";
      i += 4;
    } else {
      const bool added = events[i].mask == IN_CREATE || events[i].mask == IN_MOVED_TO;
      trace += (added ? "+ " : "- ") + other + "\n";
      if (added) {
        names.insert(other);
      } else {
        names.erase(other);
      }
      ++i;
    }
    EXPECT_TRUE(names.contains("velto")) << "no install in its place after:\n" << trace;
  }
  // Two plain renames, the old folder away and the new one in, would give 0 here.
  EXPECT_EQ(exchanges, 1) << trace;
  EXPECT_EQ(names, std::set<std::string>{"velto"}) << trace;
  struct stat after {};
  ASSERT_EQ(stat(prefix().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(test::file_names_in(prefix()), kInstalled);
}

TEST_F(Install, ASecondInstallLeavesTheRunningOneWorkingWhichTookOverLaunchAtLogin) {
  std::string why_not;
  auto lab = test::NetnsLab::create(1, &why_not);
  // Without permission to create network namespaces the processes cannot be isolated, so the test
  // is skipped and does not fail.
  if (!lab) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  test::Xvfb display(1280, 800);
  ASSERT_TRUE(display.running());

  const Ran installed = make("install");
  ASSERT_EQ(installed.code, 0) << installed.output;
  const fs::path program = prefix() / "velto";
  // A process started beside another works on that one's home, which is how the later ones find
  // the entry written below and the velto already running.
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
  // The temporary stream closes at the end of the statement, so the entry is complete on disk
  // before velto starts.
  std::ofstream(autostart_entry) << platform::autostart_entry_text(VELTO_PROGRAM);

  auto velto = start(*version);
  ASSERT_TRUE(velto->wait_for_log("main window shown", 60s)) << test::read_file_bytes(velto->log_file());
  EXPECT_TRUE(velto->wait_for_log(std::string("launch at login now starts this program in place of ") + VELTO_PROGRAM, 1s));
  EXPECT_EQ(test::read_file_bytes(autostart_entry), platform::autostart_entry_text(program));

  // The same config home that the running velto uses, so that make works on its real autostart
  // entry.
  const Ran again = make("install", prefix(), config_home);
  ASSERT_EQ(again.code, 0) << again.output;
  // Linux keeps a deleted program file usable while a process runs it, so the running velto can
  // outlive the folder it started from.
  ASSERT_TRUE(velto->running());
  // It still shows its window when the new install's velto starts, and ends when asked.
  auto second = start(*velto);
  EXPECT_TRUE(test::exited_with(second->wait_exit(20s), 0));
  // One line comes from the first velto's own start, the second from showing its window again when
  // the second process handed over and ended.
  EXPECT_TRUE(test::eventually([&] { return test::lines_with(velto->log_file(), "main window shown") == 2; }, 20s));
  auto quit = start(*velto, {"--velto-quit-existing"});
  EXPECT_TRUE(test::exited_with(quit->wait_exit(20s), 0));
  // Two exits are awaited: the process that carries the request and the velto it asks to quit.
  // Uninstall then runs with neither alive.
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
