#include "shell/single_instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Records the peer of each signal a listener receives and lets a test wait for a count.
struct SignalCount {
  void hit(uid_t peer) {
    std::lock_guard lock(mutex);
    peers.push_back(peer);
    changed.notify_all();
  }
  bool wait_for(std::size_t wanted, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return peers.size() >= wanted; });
  }
  std::vector<uid_t> now() {
    std::lock_guard lock(mutex);
    return peers;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uid_t> peers;
};

// Runs `body` in a forked child that has dropped to the user nobody; answers its exit status.
int as_nobody(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceDir, NamesFoldersAndKeysPerSession) {
  EXPECT_EQ(instance_dir_path("/run/user/1000", "/home/u/.cache"), "/run/user/1000/com.qorin.velto");
  // Without XDG_RUNTIME_DIR (or with a relative one): a fixed folder in this user's cache folder.
  EXPECT_EQ(instance_dir_path(nullptr, "/home/u/.cache"), "/home/u/.cache/com.qorin.velto/runtime");
  EXPECT_EQ(instance_dir_path("", "/home/u/.cache"), "/home/u/.cache/com.qorin.velto/runtime");
  EXPECT_EQ(instance_dir_path("run", "/home/u/.cache"), "/home/u/.cache/com.qorin.velto/runtime");
  EXPECT_EQ(instance_dir_path(nullptr, {}), "");
  EXPECT_EQ(instance_session_key("3", ":0"), "3");
  EXPECT_EQ(instance_session_key(nullptr, ":0.1"), "_0.1");
  EXPECT_EQ(instance_session_key("", "../x"), ".._x");
  EXPECT_EQ(instance_session_key(nullptr, nullptr), "default");
  InstancePaths paths = instance_paths("/d", "_0");
  EXPECT_EQ(paths.lock, "/d/instance-_0.lock");
  EXPECT_EQ(paths.activate, "/d/activate-_0.sock");
  EXPECT_EQ(paths.quit, "/d/quit-_0.sock");
}

TEST(InstanceDir, IsPrivateAndRefusedWhenAnotherUserOwnsIt) {
  if (::getuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("needs root to hand a folder to another user");
  test::TempDir temp;
  auto mine = temp.path() / "mine";
  ASSERT_TRUE(prepare_instance_dir(mine));
  struct stat info {};
  ASSERT_EQ(::stat(mine.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(mine.c_str(), 0777), 0);
  ASSERT_TRUE(prepare_instance_dir(mine)) << "an own folder is made private again";
  ASSERT_EQ(::stat(mine.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  auto theirs = temp.path() / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  auto refused = prepare_instance_dir(theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), theirs.string() + " belongs to another user");

  auto link = temp.path() / "link";
  std::filesystem::create_directory_symlink(mine, link);
  EXPECT_FALSE(prepare_instance_dir(link));
}

// Without XDG_RUNTIME_DIR the runtime folder is this user's under its cache folder: what another
// user made in the temporary folder plays no part, and a link or another user's folder in its
// place is refused and left as it was (never made 0700 through the link).
TEST(InstanceDir, WithoutXdgRuntimeDirIsAFixedFolderInTheCacheThatNeverFollowsALink) {
  if (::getuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("needs root to start a process of another user");
  test::TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const std::filesystem::path home = temp.path() / "home";
  const std::filesystem::path victim = temp.path() / "victims-folder";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::filesystem::path planted = std::filesystem::temp_directory_path() / ("com.qorin.velto-" + std::to_string(kNobody));
  const bool planted_here = ::mkdir(planted.c_str(), 0700) == 0;  // another user's, in the temporary folder
  const std::filesystem::path expected = home / ".cache" / "com.qorin.velto" / "runtime";
  const int code = as_nobody([&] {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("DISPLAY", ":7", 1);
    ::unsetenv("XDG_SESSION_ID");
    auto first = system_instance_paths();
    if (!first || first->activate != expected / "activate-_7.sock") return 1;
    struct stat info {};
    if (::lstat(expected.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 07777) != 0700) return 2;
    if (::chmod(expected.c_str(), 0755) != 0) return 3;
    auto again = system_instance_paths();  // a second start finds the same guard, made private again
    if (!again || again->lock != first->lock || ::lstat(expected.c_str(), &info) != 0 || (info.st_mode & 07777) != 0700) {
      return 4;
    }
    // XDG_CACHE_HOME counts where it is set.
    ::setenv("XDG_CACHE_HOME", (home / "elsewhere").c_str(), 1);
    if (system_instance_dir() != home / "elsewhere" / "com.qorin.velto" / "runtime") return 5;
    ::unsetenv("XDG_CACHE_HOME");
    // A long cache folder whose socket paths would not fit a socket address is refused.
    ::setenv("XDG_CACHE_HOME", (home / std::string(100, 'c')).c_str(), 1);
    auto long_paths = system_instance_paths();
    if (long_paths || long_paths.error().find("is longer than a socket address holds (107 bytes)") == std::string::npos) {
      return 6;
    }
    ::unsetenv("XDG_CACHE_HOME");
    // A link in the folder's place, to a folder of the victim's.
    std::error_code error;
    std::filesystem::remove_all(expected, error);
    std::filesystem::create_directory_symlink(victim, expected, error);
    auto linked = system_instance_paths();
    if (linked || linked.error() != expected.string() + " is not a folder") return 7;
    return 0;
  });
  if (planted_here) ::rmdir(planted.c_str());
  EXPECT_EQ(code, 0);
  struct stat info {};
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "the link's target is not made private";
}

// Without XDG_RUNTIME_DIR, a link or another user's folder planted at any level from the cache
// folder down (or a folder of this user's that others may write to) is refused and left as it
// was: nothing is made inside it, its mode is not changed, and velto goes without the guard.
TEST(InstanceDir, APlantAtAnyLevelFromTheCacheFolderDownIsRefusedAndLeftAsItIs) {
  if (::getuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("needs root to plant what another user owns");
  namespace fs = std::filesystem;
  const char* levels[] = {".cache", ".cache/com.qorin.velto", ".cache/com.qorin.velto/runtime"};
  enum class Plant { Link, OthersFolder, WritableByOthers };
  for (const char* level : levels) {
    for (const Plant plant : {Plant::Link, Plant::OthersFolder, Plant::WritableByOthers}) {
      const char* kinds[] = {"a link", "another user's folder", "a folder others may write to"};
      SCOPED_TRACE(std::string(kinds[static_cast<int>(plant)]) + " at " + level);
      test::TempDir temp;
      ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
      const fs::path home = temp.path() / "home";
      const fs::path at = home / level;
      // A folder anybody may write to: what a link there would lead velto into.
      const fs::path victim = temp.path() / "victims-folder";
      ASSERT_EQ(::mkdir(victim.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(victim.c_str(), 0777), 0);
      fs::create_directories(at.parent_path());
      for (fs::path mine = at.parent_path(); mine != temp.path(); mine = mine.parent_path()) {
        ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
      }
      if (plant == Plant::Link) fs::create_directory_symlink(victim, at);
      if (plant != Plant::Link) {
        ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
        if (plant == Plant::WritableByOthers) {
          ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
        }
      }
      const bool last = std::string_view(level).ends_with("runtime");
      const fs::path looked_at = plant == Plant::Link ? victim : at;
      const int code = as_nobody([&] {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("HOME", home.c_str(), 1);
        auto paths = system_instance_paths();
        if (paths) return 1;
        const std::string want = plant == Plant::Link           ? at.string() + " is not a folder"
                                 : plant == Plant::OthersFolder ? at.string() + " belongs to another user"
                                                                : at.string() + " may be written by other users";
        return paths.error() == want ? 0 : 2;
      });
      if (plant == Plant::WritableByOthers && last) {
        EXPECT_EQ(code, 1) << "its own instance folder is made private instead";
        continue;
      }
      EXPECT_EQ(code, 0);
      struct stat info {};
      ASSERT_EQ(::lstat(at.c_str(), &info), 0);
      EXPECT_EQ(S_ISLNK(info.st_mode), plant == Plant::Link);
      ASSERT_EQ(::stat(looked_at.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0777u) << "its mode is unchanged";
      EXPECT_TRUE(fs::is_empty(looked_at)) << "nothing is made in it";
    }
  }
}

// The folders above the runtime folder or the cache folder, the targets of links included, must be
// root's or this user's and writable by no one else unless sticky: otherwise another user could
// rename this user's own folder away, once checked, and put one of theirs in its place.
TEST(InstanceDir, AFolderAboveItThatAnotherUserMayChangeIsRefused) {
  if (::getuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("needs root to make folders of several users");
  namespace fs = std::filesystem;
  constexpr uid_t kOther = 4343;
  struct Case {
    const char* what;
    mode_t mode;  // of the folder that holds this user's home
    uid_t owner;
    bool through_link;  // the home named through a link to that folder
    bool runtime_dir;   // XDG_RUNTIME_DIR is the home, else the cache is in it
    const char* complaint;  // none: taken
  };
  const Case cases[] = {
      {"written by others", 0777, 0, false, false, "may be written by other users"},
      {"written by its group", 0775, 0, false, false, "may be written by other users"},
      {"another user's", 0755, kOther, false, false, "belongs to another user"},
      {"written by others, through a link", 0777, 0, true, false, "may be written by other users"},
      {"written by others, above XDG_RUNTIME_DIR", 0777, 0, false, true, "may be written by other users"},
      {"sticky", 01777, 0, false, false, nullptr},
      {"root's, through a link", 0755, 0, true, false, nullptr},
      {"root's, above XDG_RUNTIME_DIR", 0755, 0, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    const fs::path shared = temp.path() / "shared";
    const fs::path home = shared / "me";
    ASSERT_TRUE(fs::create_directories(home));
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    fs::path named = home;
    if (c.through_link) {
      fs::create_directory_symlink(shared, temp.path() / "link");
      named = temp.path() / "link" / "me";
    }
    const int code = as_nobody([&] {
      ::unsetenv("XDG_CACHE_HOME");
      if (c.runtime_dir) ::setenv("XDG_RUNTIME_DIR", named.c_str(), 1);
      else ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("HOME", named.c_str(), 1);
      auto paths = system_instance_paths();
      if (c.complaint == nullptr) return paths ? 0 : 1;
      return !paths && paths.error() == shared.string() + " " + c.complaint ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(InstanceLock, OneHolderAtATimeAndARestartWaitsForTheRelease) {
  test::TempDir temp;
  auto path = temp.path() / "instance.lock";
  auto first = InstanceLock::acquire(path);
  ASSERT_TRUE(first && *first);
  auto second = acquire_single_instance({path, {}, {}}, /*restart=*/false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "an ordinary second start does not get the lock";

  std::jthread predecessor([&] {
    std::this_thread::sleep_for(200ms);
    (*first)->release();
  });
  InstancePaths paths{path, temp.path() / "a.sock", temp.path() / "q.sock"};
  auto successor = acquire_single_instance(paths, /*restart=*/true);
  ASSERT_TRUE(successor);
  EXPECT_TRUE(*successor) << "a restarted successor waits for its predecessor's release";
}

TEST(InstanceListener, ServesSignalsAndReplacesAStaleSocket) {
  test::TempDir temp;
  auto lock = InstanceLock::acquire(temp.path() / "instance.lock");
  ASSERT_TRUE(lock && *lock);
  auto socket_path = temp.path() / "activate.sock";
  SignalCount signals;
  {
    auto listener = InstanceListener::start(**lock, socket_path, [&](uid_t peer) { signals.hit(peer); });
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(signal_instance(socket_path));
    EXPECT_TRUE(signal_instance(socket_path));
    EXPECT_TRUE(signals.wait_for(2));
    // A crash leaves the socket behind: simulate by keeping the file when the listener ends.
    std::filesystem::create_hard_link(socket_path, temp.path() / "kept.sock");
  }
  std::filesystem::rename(temp.path() / "kept.sock", socket_path);
  EXPECT_FALSE(signal_instance(socket_path)) << "no one serves a stale socket";
  auto again = InstanceListener::start(**lock, socket_path, [&](uid_t peer) { signals.hit(peer); });
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(signal_instance(socket_path));
  EXPECT_TRUE(signals.wait_for(3));
}

TEST(InstanceListener, AnotherUserCanNeitherReachNorSignalTheInstance) {
  if (::getuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("needs root to start a process of another user");
  test::TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  auto lock = InstanceLock::acquire(temp.path() / "instance.lock");
  ASSERT_TRUE(lock && *lock);
  SignalCount signals;

  // The instance's own 0700 folder keeps other users out.
  auto private_dir = temp.path() / "private";
  ASSERT_TRUE(prepare_instance_dir(private_dir));
  auto quit = InstanceListener::start(**lock, private_dir / "quit.sock", [&](uid_t peer) { signals.hit(peer); });
  ASSERT_TRUE(quit) << quit.error();
  EXPECT_EQ(as_nobody([&] { return signal_instance(private_dir / "quit.sock") ? 1 : 0; }), 0);

  // Even where the socket itself is open to everyone, the peer's user is checked.
  auto open_dir = temp.path() / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  auto activate = InstanceListener::start(**lock, open_dir / "activate.sock", [&](uid_t peer) { signals.hit(peer); });
  ASSERT_TRUE(activate) << activate.error();
  ASSERT_EQ(::chmod((open_dir / "activate.sock").c_str(), 0777), 0);
  EXPECT_EQ(as_nobody([&] { return signal_instance(open_dir / "activate.sock") ? 1 : 0; }), 1)
      << "the connection itself succeeds";
  // Connections are served in order: the first signal is the owner's, and no other follows.
  EXPECT_TRUE(signal_instance(open_dir / "activate.sock"));
  EXPECT_TRUE(signals.wait_for(1));
  EXPECT_FALSE(signals.wait_for(2, 500ms)) << "a second signal arrived";
  EXPECT_EQ(signals.now(), std::vector<uid_t>{::getuid()});
}

TEST(InstanceListener, NeedsTheHeldLock) {
  test::TempDir temp;
  auto lock = InstanceLock::acquire(temp.path() / "instance.lock");
  ASSERT_TRUE(lock && *lock);
  (*lock)->release();
  EXPECT_FALSE(InstanceListener::start(**lock, temp.path() / "a.sock", [](uid_t) {}));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "a.sock"));
}

}  // namespace
}  // namespace velto::shell
