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
  EXPECT_EQ(instance_dir_path("/run/user/1000", "/tmp"), "/run/user/1000/com.qorin.velto");
  EXPECT_EQ(instance_dir_path(nullptr, "/tmp"), "/tmp/com.qorin.velto-" + std::to_string(::getuid()));
  EXPECT_EQ(instance_dir_path("", "/tmp"), "/tmp/com.qorin.velto-" + std::to_string(::getuid()));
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
