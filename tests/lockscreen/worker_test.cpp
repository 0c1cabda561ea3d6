// The worker on a real socket in a temporary root folder, with a recording injector and a desktop
// probe the test sets: framing, length limits, held input released at a disconnection, one client
// at a time, who may connect, and the status file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "lockscreen_support.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/input_desktop.hpp"
#include "platform/fake/input_injection.hpp"
#include "support/temp_dir.hpp"
#include "worker.hpp"

namespace velto::helper {
namespace {

using namespace protocol;
using platform::InjectedButton;
using platform::fake::InjectedAction;
using Kind = InjectedAction::Kind;
using namespace test;

// Differs from root's uid 0, so the tests can tell root and the session's user apart. The tests
// change owners and switch users, which needs them to run as root.
constexpr uid_t kSessionUid = 4242;
// A user who is neither root nor the session's. The refusal messages checked below contain this
// number.
constexpr uid_t kNobody = 65534;

InjectedAction key(std::uint16_t vk, bool down) { return {Kind::Key, vk, down}; }
// Fields not named here keep their defaults. The tests compare whole actions, so an unexpected
// value in one of them shows up as a difference.
InjectedAction button(InjectedButton which, bool down) { return {.kind = Kind::Button, .down = down, .button = which}; }

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); }  // other users reach the socket
  void start(std::optional<uid_t> uid = kSessionUid) {
    worker_.emplace(WorkerSettings{root(), "c2", uid}, injector_, desktop_, clock_);
    // Listening happens on the test's thread before the serving thread starts, so a test can
    // connect as soon as start() returns, with no polling.
    Status listening = worker_->listen();
    ASSERT_TRUE(listening) << listening.error();
    // served_ is written by this thread and may be read only after the join.
    thread_ = std::thread([this] { served_ = worker_->serve(); });
  }
  void TearDown() override {
    // Not joinable when the test never called start() or has already stopped and joined the worker
    // itself.
    if (thread_.joinable()) {
      worker_->request_stop();
      thread_.join();
    }
  }
  std::filesystem::path root() const { return dir_.path() / "run"; }
  std::filesystem::path socket() const { return root() / "velto-input-sc2"; }
  // Gives no lines while the file does not exist and possibly fewer than three during a rewrite,
  // so callers check the size before they index.
  std::vector<std::string> status() const { return lines_of(read_file(root() / "input-helper-status-sc2.txt")); }
  // The third line, read once (the file may be in the middle of a rewrite); empty when not there.
  std::string error_line() const {
    std::vector<std::string> lines = status();
    return lines.size() == 3 ? lines[2] : std::string();
  }
  // The count is the total since the test began, not what was added since the last call, because
  // the injector's list is never cleared. More actions than asked for also pass, so tests compare
  // the list itself afterwards.
  bool injected(std::size_t count) {
    return eventually([&] { return injector_.actions().size() >= count; });
  }
  // Runs `body` in a child process as `uid`; its exit code.
  static int as_user(uid_t uid, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      // The group has to change first: once the uid is no longer root, setgid would be refused.
      // Exit code 99 stands for a failed switch, and no test expects it.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(99);
      // Leaves without running destructors or exit handlers, which in the child are copies of the
      // test program's own and must not act twice.
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  velto::test::TempDir dir_;
  // The clock and the fakes are declared before the worker that is built with them, so they are
  // destroyed after it.
  platform::fake::FakeClock clock_;
  platform::fake::FakeInjector injector_;
  platform::fake::FakeInputDesktop desktop_;
  std::optional<Worker> worker_;
  Status served_;
  std::thread thread_;
};

TEST_F(WorkerTest, FramingDoesNotDependOnWriteBoundaries) {
  start();
  int client = connect_to(socket());
  ASSERT_GE(client, 0);
  // Two frames in one send: the worker has to find the second one behind the first in the same
  // data.
  ASSERT_TRUE(send_bytes(client, join({frame(KeyCommand{65, true}), frame(KeyCommand{65, false})})));
  Bytes split = join({frame(MouseMoveCommand{10, 20, std::nullopt}), frame(ScrollCommand{0, 1})});
  // The opposite case: each byte is its own send with a pause after it, so both the length and the
  // payload arrive in pieces.
  for (std::uint8_t byte : split) {
    ASSERT_TRUE(send_bytes(client, {byte}));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(injected(4));
  // The scroll of 0 across and 1 down gives one vertical action; the zero part injects nothing.
  EXPECT_EQ(injector_.actions(), (std::vector<InjectedAction>{key(65, true), key(65, false),
                                                              {.kind = Kind::MoveAbsolute, .x = 10, .y = 20},
                                                              {.kind = Kind::WheelVertical, .x = 1}}));
  close(client);
}

TEST_F(WorkerTest, LengthsOutsideOneTo65536EndTheConnection) {
  start();
  // The nearest values outside the range on either side. 65536 itself is accepted further down.
  for (std::uint32_t length : {0u, 65537u}) {
    int client = connect_to(socket());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_bytes(client, join({frame_of_length(length), Bytes(16, 0xc0)})));
    // The worker may close with the filler still unread, which this side can see as a reset;
    // closed_by_peer counts that as closed too.
    EXPECT_TRUE(closed_by_peer(client)) << length;
    close(client);
    EXPECT_TRUE(eventually([&] {
      std::vector<std::string> lines = status();
      return lines.size() == 3 && lines[1] == "default";  // rewritten by the release at the disconnection
    }));
  }
  // A payload of exactly 65,536 bytes: one command and padding after it.
  Bytes payload = frame(KeyCommand{70, true});
  // Takes off the four length bytes, leaving the bare command to be padded to the full size.
  payload.erase(payload.begin(), payload.begin() + 4);
  payload.resize(65536, 0xc0);
  int client = connect_to(socket());
  // The key release after the large frame proves that the padding is consumed with its payload. If
  // it were left in the stream, the next length would be read from filler bytes.
  ASSERT_TRUE(send_bytes(client, join({frame_of_length(65536), payload, frame(KeyCommand{70, false})})));
  ASSERT_TRUE(injected(2));
  EXPECT_EQ(injector_.actions(), (std::vector{key(70, true), key(70, false)}));
  close(client);
}

TEST_F(WorkerTest, InvalidLengthIsRecorded) {
  start();
  int client = connect_to(socket());
  // The probe fails, so the release at the disconnection leaves the length error in place... once
  // the failure is in the third line as well; check the length text before the disconnection.
  desktop_.set_name(std::nullopt);
  // Only the length is sent, so the connection must be ended on the strength of those four bytes,
  // without waiting for a payload.
  ASSERT_TRUE(send_bytes(client, frame_of_length(65537)));
  EXPECT_TRUE(closed_by_peer(client));
  close(client);
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> lines = status();
    // The text waited for is the later of the two errors: the release after the disconnection
    // cannot find the desktop, and its message ends up on the third line.
    return lines.size() == 3 && lines[2] == "OpenInputDesktop failed";
  }));
}

TEST_F(WorkerTest, CloseMidFrameReleasesHeldInputInOrder) {
  start();
  int client = connect_to(socket());
  ASSERT_TRUE(send_bytes(client, join({frame(KeyCommand{65, true}), frame(KeyCommand{66, true}),
                                       frame(MouseButtonCommand{PointerButton::Back, true, 0, 0}),
                                       frame(MouseButtonCommand{PointerButton::Left, true, 0, 0})})));
  ASSERT_TRUE(injected(4));
  Bytes partial = frame(KeyCommand{67, true});
  // One byte short, so the press of key 67 is never complete. It must be neither injected nor
  // released.
  partial.pop_back();
  ASSERT_TRUE(send_bytes(client, partial));
  close(client);
  // Four presses and four releases make eight; a press from the partial frame would add to them
  // and fail the comparison below.
  ASSERT_TRUE(injected(8));
  std::vector<InjectedAction> actions = injector_.actions();
  // Keys go up before buttons, the one pressed last first: 66, then 65. Left, pressed after Back,
  // goes up before it.
  EXPECT_EQ(std::vector(actions.begin() + 4, actions.end()),
            (std::vector{key(66, false), key(65, false), button(InjectedButton::Left, false),
                         button(InjectedButton::Back, false)}));
  // The next client is served by the same listener.
  client = connect_to(socket());
  // This press is the ninth action of the test, after the eight above.
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{68, true})));
  EXPECT_TRUE(injected(9));
  close(client);
}

TEST_F(WorkerTest, ReleaseWaitsWhileTheDesktopCannotBeFound) {
  start();
  int client = connect_to(socket());
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{65, true})));
  ASSERT_TRUE(injected(1));
  // The probe has to fail before the close, because the disconnection is what starts the release.
  desktop_.set_name(std::nullopt);
  close(client);
  ASSERT_TRUE(eventually([&] { return error_line() == "OpenInputDesktop failed"; }));
  EXPECT_EQ(injector_.actions().size(), 1u) << "nothing released";
  desktop_.set_name("default");
  client = connect_to(socket());
  // The key was pressed over the earlier connection. What is held belongs to the worker and
  // outlives the client, so a later client can have it released.
  ASSERT_TRUE(send_bytes(client, frame(ReleaseAllCommand{})));
  ASSERT_TRUE(injected(2));
  EXPECT_EQ(injector_.actions().back(), key(65, false));
  close(client);
}

TEST_F(WorkerTest, SecondClientIsClosedWhileTheFirstIsServed) {
  start();
  int first = connect_to(socket());
  ASSERT_TRUE(send_bytes(first, frame(KeyCommand{65, true})));
  // Waiting for the key makes sure the first client is being served before the second one
  // connects.
  ASSERT_TRUE(injected(1));
  int second = connect_to(socket());
  ASSERT_GE(second, 0) << "a connect succeeds; the worker closes it";
  EXPECT_TRUE(closed_by_peer(second));
  // It is enough that one of the two sends fails. Key 66 must in any case be missing from the list
  // compared below.
  EXPECT_FALSE(send_bytes(second, frame(KeyCommand{66, true})) && send_bytes(second, frame(KeyCommand{66, true})));
  ASSERT_TRUE(send_bytes(first, frame(KeyCommand{65, false})));
  ASSERT_TRUE(injected(2));
  EXPECT_EQ(injector_.actions(), (std::vector{key(65, true), key(65, false)}));
  close(first);
  close(second);
}

TEST_F(WorkerTest, StatusFileHoldsThreeLines) {
  start();
  int client = connect_to(socket());
  desktop_.set_name("locked");
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{65, true})));
  ASSERT_TRUE(injected(1));
  // Read right after the injection with no further wait, so the worker must have written the
  // status before it injected the key.
  std::vector<std::string> lines = status();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[0].find_first_not_of("0123456789"), std::string::npos);
  // The first line is the clock's time in milliseconds as plain digits. The clock is a fake one,
  // so the exact value can be compared.
  EXPECT_EQ(lines[0], std::to_string(clock_.now_ms()));
  EXPECT_EQ(lines[1], "locked");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(read_file(root() / "input-helper-status-sc2.txt").back(), '\n');

  // A payload of three bytes that does not decode, followed by a good frame in the same send. The
  // length alone tells the worker where the next frame starts, so the release still gets through.
  ASSERT_TRUE(send_bytes(client, join({frame_of_length(3), Bytes{0x81, 0xa4, 't'}, frame(KeyCommand{65, false})})));
  ASSERT_TRUE(injected(2)) << "a frame that does not decode is dropped, the connection stays";
  close(client);
}

TEST_F(WorkerTest, DecodeErrorGoesToTheStatusFile) {
  start();
  desktop_.set_name(std::nullopt);  // keeps the later disconnection from rewriting the file with a success
  int client = connect_to(socket());
  ASSERT_TRUE(send_bytes(client, join({frame_of_length(2), Bytes{0x91, 0x06}})));
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> lines = status();
    // Only the start of the line is compared, since the rest is the decoder's own text.
    return lines.size() == 3 && lines[2].starts_with("decode input command: ");
  }));
  close(client);
}

TEST_F(WorkerTest, OnlyRootAndTheSessionUserMayConnect) {
  start();
  struct stat info {};
  ASSERT_EQ(stat(socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // With mode 0600 the owner is the only ordinary user who can connect, so the socket has to
  // belong to the session's user and not to root.
  EXPECT_EQ(info.st_uid, kSessionUid);

  const Bytes press = frame(KeyCommand{65, true});
  // Runs in the child process. Its exit code is 2 when the connect fails, 0 when the worker closes
  // the connection and 1 when it stays open for five seconds.
  auto type_key = [&] {
    int fd = connect_to(socket());
    if (fd < 0) return 2;
    (void)send_bytes(fd, press);  // may already fail: the worker closes without reading
    return closed_by_peer(fd) ? 0 : 1;
  };
  EXPECT_EQ(as_user(kNobody, type_key), 2) << "the socket's mode keeps others out";
  ASSERT_EQ(chmod(socket().c_str(), 0666), 0);  // past the mode, the peer check still refuses
  EXPECT_EQ(as_user(kNobody, type_key), 0);
  EXPECT_TRUE(eventually([&] { return error_line() == "refused input helper client running as uid 65534"; }));
  // The key sent over the refused connection must not have been injected.
  EXPECT_TRUE(injector_.actions().empty());

  EXPECT_EQ(as_user(kSessionUid, [&] {
              int fd = connect_to(socket());
              return fd >= 0 && send_bytes(fd, press) ? 0 : 1;
            }),
            0);
  // The child closes its connection by exiting, so the release of the key may already be there
  // too; at least one action is asked for.
  EXPECT_TRUE(injected(1));
}

TEST_F(WorkerTest, UnknownSessionUserAdmitsOnlyRoot) {
  start(std::nullopt);
  struct stat info {};
  ASSERT_EQ(stat(socket().c_str(), &info), 0);
  // With no session user known, the socket stays with root.
  EXPECT_EQ(info.st_uid, 0u);
  // Opens the mode to everybody, so that the refusal below can come only from the check of the
  // peer's uid.
  ASSERT_EQ(chmod(socket().c_str(), 0666), 0);
  EXPECT_EQ(as_user(kSessionUid, [&] {
              int fd = connect_to(socket());
              if (fd < 0) return 2;
              (void)send_bytes(fd, frame(KeyCommand{65, true}));
              return closed_by_peer(fd) ? 0 : 1;
            }),
            0);
  int client = connect_to(socket());
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{66, true})));
  ASSERT_TRUE(injected(1));
  // The test itself connects as root and is served. Key 66 alone in the list also shows that key
  // 65 from the session's user was dropped.
  EXPECT_EQ(injector_.actions(), std::vector{key(66, true)});
  close(client);
}

TEST_F(WorkerTest, PlantedLinkInTheStatusFolderIsNotFollowed) {
  // Made in advance so that the link can be placed in it. Root's ownership and mode 0755 are what
  // the worker accepts, so it does start.
  ASSERT_EQ(mkdir(root().c_str(), 0755), 0);
  const std::filesystem::path target = dir_.path() / "elsewhere.txt";
  { std::ofstream(target) << "keep\n"; }
  std::filesystem::create_symlink(target, root() / "input-helper-status-sc2.txt");
  start();
  int client = connect_to(socket());
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{65, true})));
  ASSERT_TRUE(injected(1));
  close(client);
  ASSERT_TRUE(injected(2));  // released at the disconnection, status written again
  // By now the status has had two occasions to be written, the key and the disconnection, and
  // neither touched the link's target.
  EXPECT_EQ(read_file(target), "keep\n");
  // The link is not replaced by a regular file either; it stays as it was found.
  EXPECT_TRUE(std::filesystem::is_symlink(root() / "input-helper-status-sc2.txt"));
}

TEST_F(WorkerTest, FolderOwnedByAnotherUserIsRefused) {
  ASSERT_EQ(mkdir(root().c_str(), 0755), 0);
  ASSERT_EQ(chown(root().c_str(), kNobody, kNobody), 0);
  // Only listen() is called here, so this worker needs neither the serving thread nor the
  // fixture's start().
  Worker worker(WorkerSettings{root(), "c2", kSessionUid}, injector_, desktop_);
  Status listening = worker.listen();
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error(), "prepare helper folder " + root().string() + ": owned by uid 65534, not uid 0");
  // The folder is checked before anything is created in it.
  EXPECT_FALSE(std::filesystem::exists(socket()));

  // The owner is right again, so now the mode alone is the reason. The same worker is asked again,
  // which shows that a failed listen() can be repeated.
  ASSERT_EQ(chown(root().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(root().c_str(), 0777), 0);
  listening = worker.listen();
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error(), "prepare helper folder " + root().string() + ": others may write to it");

  // This removes only an empty folder, so it would fail if one of the refused attempts had left
  // something behind.
  std::filesystem::remove(root());
  // The link leads to a folder that would pass on its own, owned by root with mode 0755, so the
  // refusal is about the link itself.
  std::filesystem::create_directory_symlink(dir_.path(), root());
  EXPECT_FALSE(worker.listen());
}

// Another user may read the file's times and its modification time: they change with the state,
// never with each key.
TEST_F(WorkerTest, StatusFileIsPrivateAndRewrittenOnlyWhenTheStateChanges) {
  ASSERT_EQ(mkdir(root().c_str(), 0755), 0);
  const std::filesystem::path file = root() / "input-helper-status-sc2.txt";
  { std::ofstream(file) << "left by an older helper\n"; }
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  // Set before the worker starts, so that the first status carries 1000.
  clock_.set_wall_ms(1000);
  desktop_.set_name("Default");
  start();
  int client = connect_to(socket());
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{65, true})));
  ASSERT_TRUE(injected(1));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The older file was readable by all and belonged to another user. Neither its mode nor its
  // owner may be carried over.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(status(), (std::vector<std::string>{"1000", "Default", ""}));

  struct Step {
    std::optional<std::string> desktop;
    std::vector<std::string> expected;
  };
  // The clock moves on by 1000 before each step, so the seven steps run at 2000 to 8000. The
  // expected time is that of the last change: 4000 at the third step, 6000 at the fifth and 8000
  // at the seventh, with the steps in between keeping the earlier value.
  const Step steps[] = {
      {"Default", {"1000", "Default", ""}},  // the same desktop: not rewritten
      {"Default", {"1000", "Default", ""}},
      {"Winlogon", {"4000", "Winlogon", ""}},  // locked
      {"Winlogon", {"4000", "Winlogon", ""}},
      {std::nullopt, {"6000", "", "OpenInputDesktop failed"}},
      {std::nullopt, {"6000", "", "OpenInputDesktop failed"}},
      {"Default", {"8000", "Default", ""}},  // unlocked
  };
  // Counts all actions so far, beginning with the key press above. It also serves as the x of each
  // move, so no two moves are the same.
  std::size_t sent = 1;
  for (const Step& step : steps) {
    clock_.advance_ms(1000);
    desktop_.set_name(step.desktop);
    ASSERT_TRUE(send_bytes(client, frame(MouseMoveCommand{static_cast<std::int32_t>(sent), 0, std::nullopt})));
    // The move is injected even in the steps where the desktop has no name. Only the release of
    // held input waits for one.
    ASSERT_TRUE(injected(++sent));
    EXPECT_EQ(status(), step.expected) << sent;
  }
  clock_.advance_ms(1000);
  close(client);  // a client gone is written, whatever the desktop
  // The desktop is the same as at 8000, yet the time becomes 9000, because a disconnection writes
  // the status regardless.
  ASSERT_TRUE(eventually([&] { return status() == std::vector<std::string>{"9000", "Default", ""}; }));
}

TEST_F(WorkerTest, SecondWorkerForTheSessionRefusesToStart) {
  start();
  Worker second(WorkerSettings{root(), "c2", kSessionUid}, injector_, desktop_);
  Status refused = second.listen();
  ASSERT_FALSE(refused);
  // The refusal must come without touching the first worker's socket, which the connection below
  // then uses.
  EXPECT_EQ(refused.error(), "listen on " + socket().string() + ": another input helper worker serves session c2");
  int client = connect_to(socket());
  ASSERT_GE(client, 0) << "the first worker's socket is still there";
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{65, true})));
  EXPECT_TRUE(injected(1));
  close(client);

  // The limit is one worker per session and not per folder: c3 listens in the same root while c2
  // is being served.
  Worker other_session(WorkerSettings{root(), "c3", kSessionUid}, injector_, desktop_);
  EXPECT_TRUE(other_session.listen());
}

TEST_F(WorkerTest, StopReleasesHeldInput) {
  start();
  int client = connect_to(socket());
  ASSERT_TRUE(send_bytes(client, frame(KeyCommand{65, true})));
  ASSERT_TRUE(injected(1));
  // The client is still connected here, so the release comes from the stop and not from a
  // disconnection.
  worker_->request_stop();
  // Joined before the checks, because only then is served_ set and the list of actions final.
  // TearDown finds the thread no longer joinable and leaves it alone.
  thread_.join();
  // A requested stop is a success for serve(), not an error.
  EXPECT_TRUE(served_);
  EXPECT_EQ(injector_.actions(), (std::vector{key(65, true), key(65, false)}));
  close(client);
}

}  // namespace
}  // namespace velto::helper
