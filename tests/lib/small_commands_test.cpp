// Launch at login as an XDG autostart entry in a temporary XDG_CONFIG_HOME, and opening pages and
// folders through a stand-in xdg-open that writes down the arguments it was given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "platform/autostart.hpp"
#include "platform/external_open.hpp"
#include "platform/fake/app_dirs.hpp"
#include "support/temp_dir.hpp"

namespace velto::lib {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a pointer, not copied, so it must outlive the object; the tests here pass
  // string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since the text getenv points to may be changed
    // by the next setenv. An unset variable leaves old_ empty, so it is unset again at the end
    // rather than set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Autostart, TheEntryStartsTheProgramQuotedWithTheAutostartArgument) {
  test::TempDir config;
  // Set before xdg_autostart_dir reads it, and declared after the temporary folder so that it is
  // destroyed first: the variable is put back before the folder goes.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  auto dir = platform::xdg_autostart_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, config.path() / "autostart");

  platform::XdgAutostart autostart("/opt/My Apps/velto", *dir);
  const fs::path entry = config.path() / "autostart" / "com.qorin.velto.desktop";
  EXPECT_EQ(autostart.entry_path(), entry);
  EXPECT_EQ(is_autostart_enabled(autostart).value(), false);

  // The value is the resulting state, so a successful disable further down yields false, which is
  // not the same as a failed call carrying an error.
  EXPECT_EQ(set_autostart(autostart, true).value(), true);
  EXPECT_EQ(test::read_file_bytes(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velto\n"
            "Exec=\"/opt/My Apps/velto\" --velto-autostart\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(set_autostart(autostart, true).value(), true);  // again: still one entry, still on
  EXPECT_EQ(test::file_names_in(entry.parent_path()), (std::set<std::string>{"com.qorin.velto.desktop"}));

  EXPECT_EQ(set_autostart(autostart, false).value(), false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(set_autostart(autostart, false).value(), false);  // disabling a missing entry is no failure

  // The program's own entry: the running executable, in the same folder.
  platform::fake::FakeAppDirs dirs(config.path());
  dirs.set_executable_path("/usr/lib/velto/velto");
  auto system = platform::make_system_autostart(dirs);
  EXPECT_EQ(set_autostart(*system, true).value(), true);
  EXPECT_NE(test::read_file_bytes(entry).find("Exec=\"/usr/lib/velto/velto\" --velto-autostart\n"), std::string::npos);
  // The failure is set after the object was made, so the error below shows that the executable
  // path is asked for when the state is read.
  dirs.fail_executable_path("no /proc");
  EXPECT_EQ(is_autostart_enabled(*system).error(), "failed to read launch-at-startup state: no /proc");
}

TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // The raw strings show the characters as they stand in the file. Two layers of escaping add up:
  // inside the quotes a double quote, dollar sign, backtick or backslash takes a backslash, and
  // string values in the file double each backslash. So the dollar sign of $HOME gets two
  // backslashes before it, and the one backslash in /x\y becomes two and then four. A percent sign
  // is doubled instead, because it starts a field code in Exec.
  const std::vector<Case> cases = {
      {"/usr/bin/velto", R"("/usr/bin/velto")"},
      {"/home/a b/velto", R"("/home/a b/velto")"},
      {"/x\"y/velto", R"("/x\\"y/velto")"},
      {"/x$HOME/velto", R"("/x\\$HOME/velto")"},
      {"/x`id`/velto", R"("/x\\`id\\`/velto")"},
      {"/x%f/velto", R"("/x%%f/velto")"},
      {"/x\\y/velto", R"("/x\\\\y/velto")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::quote_exec_argument(c.path), c.exec);
    // Read back, both entries name the program they were written for.
    EXPECT_EQ(platform::entry_program(platform::autostart_entry_text(c.path)), fs::path(c.path));
    EXPECT_EQ(platform::entry_program(platform::application_entry_text(c.path, "/i.png")), fs::path(c.path));
  }
  EXPECT_EQ(platform::entry_program("[Desktop Entry]\nExec=/usr/bin/velto --velto-autostart\n"), fs::path("/usr/bin/velto"));
  // Without an Exec line there is no program, which is nullopt and not an empty path.
  EXPECT_EQ(platform::entry_program("[Desktop Entry]\nName=Velto\n"), std::nullopt);
  // A line break would end the Exec line: the entry is refused.
  test::TempDir config;
  platform::XdgAutostart broken("/opt/velto\nExec=/bin/evil", config.path());
  const auto enabled = set_autostart(broken, true);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().rfind("failed to enable launch at startup: ", 0), 0u) << enabled.error();
  EXPECT_FALSE(fs::exists(broken.entry_path()));
}

// An entry is rewritten when the program it names is missing or runs from a build tree, and the
// caller does not run from a build tree itself. Otherwise its bytes stay as they were: another
// install keeps its entry, and one build tree does not take it from another.
TEST(Autostart, AnInstalledProgramTakesOverTheEntryOfABuildTreeOrOfAMissingProgram) {
  test::TempDir root;
  const fs::path build_tree_program = root.path() / "src" / "build" / "release" / "bin" / "velto";
  const fs::path other_build_tree_program = root.path() / "wt" / "build" / "bin" / "velto";
  const fs::path installed = root.path() / "opt" / "velto" / "velto";
  const fs::path other_install = root.path() / "other" / "velto";
  for (const fs::path& program : {build_tree_program, other_build_tree_program, installed, other_install}) {
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
  }
  // An empty CMakeCache.txt is enough to mark a build tree. It lies in the folder above bin in the
  // first tree and one level higher in the second, so the check has to climb past the nearest
  // parents.
  std::ofstream(root.path() / "src" / "build" / "release" / "CMakeCache.txt");
  std::ofstream(root.path() / "wt" / "CMakeCache.txt");
  EXPECT_TRUE(platform::runs_from_build_tree(build_tree_program));
  EXPECT_TRUE(platform::runs_from_build_tree(other_build_tree_program));
  EXPECT_FALSE(platform::runs_from_build_tree(installed));

  const fs::path autostart_dir = root.path() / "autostart";
  const fs::path entry = autostart_dir / "com.qorin.velto.desktop";
  struct Case {
    const char* what;
    std::optional<std::string> entry;  // none: no entry
    fs::path executable;
    std::optional<fs::path> taken_from;
  };
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, installed, std::nullopt},
      {"a build tree's", platform::autostart_entry_text(build_tree_program), installed, build_tree_program},
      {"a removed program's", platform::autostart_entry_text(root.path() / "gone" / "velto"), installed,
       root.path() / "gone" / "velto"},
      {"another install's", platform::autostart_entry_text(other_install), installed, std::nullopt},
      {"its own", platform::autostart_entry_text(installed), installed, std::nullopt},
      {"taken by a build tree", platform::autostart_entry_text(build_tree_program), other_build_tree_program,
       std::nullopt},
      {"without Exec", std::string("[Desktop Entry]\nName=Velto\n"), installed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the folder, so the first also covers a missing autostart folder and
    // none sees the entry of the case before.
    fs::remove_all(autostart_dir);
    if (c.entry) {
      fs::create_directories(autostart_dir);
      std::ofstream(entry) << *c.entry;
    }
    auto taken = platform::take_over_autostart_entry(autostart_dir, c.executable);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, c.taken_from);
    if (!c.entry) {
      EXPECT_FALSE(fs::exists(entry));
    } else {
      EXPECT_EQ(test::read_file_bytes(entry), c.taken_from ? platform::autostart_entry_text(c.executable) : *c.entry);
    }
  }
}

// A stand-in xdg-open that writes its arguments, one per line in brackets, to "<itself>.args", then
// what the extra shell lines print.
fs::path write_stand_in(const fs::path& folder, const std::string& extra = "") {
  const fs::path script = folder / "xdg-open";
  // The list goes to a temporary name and is moved into place when complete, because
  // arguments_written reads the file as soon as it exists. mv has an absolute path since one test
  // sets a PATH holding only its own folders. The stream is a temporary, closed at the end of the
  // statement: Linux refuses to execute a file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\n"
                           "out=\"$0.args\"\n"
                           "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                        << extra << "} > \"$out.tmp\"\n"
                                    "/bin/mv \"$out.tmp\" \"$out\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// What the stand-in wrote, once it has (it runs on its own; the wait is bounded).
std::string arguments_written(const fs::path& script) {
  const fs::path out = script.string() + ".args";
  // At most 1000 waits of 10 ms, so about ten seconds.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return test::read_file_bytes(out);
}

bool no_child_left() {
  int status = 0;
  // waitpid answers 0 while a child still runs and a pid for one that ended unreaped; ECHILD means
  // the process has no child at all. An ended child found here is reaped by the call, so a second
  // call could answer differently.
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ExternalOpen, AnAddressWithShellCharactersStaysOneArgument) {
  test::TempDir dir;
  const fs::path script = write_stand_in(dir.path());
  platform::XdgOpener opener(script);
  const fs::path marker = dir.path() / "pwned";
  // A shell that saw this text would split it at the space, run the touch and create the marker.
  // One bracketed line equal to the whole text shows that no such step took place.
  const std::string url = "https://example.com/a b?x=1&y=$(touch " + marker.string() + ");echo `id`|cat>z'\"";
  ASSERT_TRUE(open_url(opener, url));
  EXPECT_EQ(arguments_written(script), "[" + url + "]\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_child_left());
}

TEST(ExternalOpen, TheLogFolderIsMadeAndOpenedAsTheOnlyArgument) {
  test::TempDir dir;
  const fs::path script = write_stand_in(dir.path());
  platform::XdgOpener opener(script);
  platform::fake::FakeAppDirs dirs(dir.path() / "home");
  ASSERT_TRUE(open_log_directory(opener, dirs));
  EXPECT_TRUE(fs::is_directory(*dirs.log_dir()));
  EXPECT_EQ(arguments_written(script), "[" + dirs.log_dir()->string() + "]\n");
  EXPECT_TRUE(no_child_left());
}

TEST(ExternalOpen, XdgOpenIsFoundByAbsolutePathOnly) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path script = write_stand_in(bin);
  {
    // A relative entry (the working folder) is passed over even when it holds an xdg-open.
    fs::create_directories(dir.path() / "here");
    write_stand_in(dir.path() / "here");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    ScopedEnv path("PATH", "here:" + bin.string());
    auto found = platform::find_xdg_open();
    // The working folder belongs to the whole process, so it is put back before the first ASSERT
    // can leave the test; otherwise later tests would run in a removed folder.
    fs::current_path(cwd);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, script);
    // Made without a path, the opener finds the program through PATH, which is still the one set
    // above.
    platform::XdgOpener looked_up;
    ASSERT_TRUE(looked_up.open("https://example.org/"));
    EXPECT_EQ(arguments_written(script), "[https://example.org/]\n");
  }
  EXPECT_TRUE(no_child_left());
}

TEST(ExternalOpen, TheOpenedProgramInheritsNoDescriptorAndNoBlockedSignal) {
  test::TempDir dir;
  // A descriptor without close-on-exec, as a library might leave one, and a blocked SIGTERM, as
  // the program blocks it in every thread.
  const int opened_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened_fd, 0);
  const int stray = fcntl(opened_fd, F_DUPFD, 100);  // above what the stand-in opens itself
  ::close(opened_fd);
  ASSERT_GE(stray, 100);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  // The mask belongs to this thread and survives fork and exec, so the opener has to clear it for
  // the program it starts.
  pthread_sigmask(SIG_BLOCK, &term, &before);
  // A stand-in that keeps the mask it was started with (the shell resets its own at start).
  const fs::path script = dir.path() / "xdg-open";
  std::ofstream(script) << "#!/usr/bin/python3\n"
                           "import os, sys\n"
                           "lines = ['[%s]' % a for a in sys.argv[1:]]\n"
                           "lines.append('inherited' if os.path.exists('/proc/self/fd/"
                        << stray
                        << "') else 'closed')\n"
                           "lines += [l.strip() for l in open('/proc/self/status') if l.startswith('SigBlk')]\n"
                           "open(sys.argv[0] + '.args.tmp', 'w').write('\\n'.join(lines) + '\\n')\n"
                           "os.rename(sys.argv[0] + '.args.tmp', sys.argv[0] + '.args')\n";
  fs::permissions(script, fs::perms::owner_all);
  platform::XdgOpener opener(script);
  // The result is kept and checked only after the mask is restored and the descriptor closed,
  // since a failing ASSERT returns at once.
  const Status opened = opener.open("https://example.org/");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(stray);
  ASSERT_TRUE(opened);
  // SigBlk is a hexadecimal mask with signal n at bit n-1. SIGTERM, number 15, would show as 4000
  // at the end if it were still blocked.
  EXPECT_EQ(arguments_written(script), "[https://example.org/]\nclosed\nSigBlk:\t0000000000000000\n");
}

TEST(ExternalOpen, AProgramThatCannotStartFailsWithTheSystemsText) {
  test::TempDir dir;
  // The file does not exist, so the start itself fails, and that has to reach the caller as an
  // error instead of being lost in the child. The no_child_left check at the end covers the failed
  // starts too.
  platform::XdgOpener missing(dir.path() / "nothing-here");
  const Status opened = open_url(missing, "https://example.org/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "failed to open URL: No such file or directory");
  platform::fake::FakeAppDirs dirs(dir.path());
  const Status folder = open_log_directory(missing, dirs);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "failed to open path " + dirs.log_dir()->string() + ": No such file or directory");
  EXPECT_TRUE(no_child_left());
}

}  // namespace
}  // namespace velto::lib
