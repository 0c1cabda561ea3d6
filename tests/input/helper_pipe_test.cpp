#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "input/helper_pipe.hpp"
#include "platform/fake/clock.hpp"
#include "support/process_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/skip.hpp"

namespace velto::input {
namespace {

using protocol::InputCommand;
using protocol::PointerButton;

// The list is static, so the returned reference stays valid and can also serve as the expected
// result.
const std::vector<InputCommand>& every_command() {
  static const std::vector<InputCommand> commands = {
      protocol::MouseMoveCommand{-1920, 1079, PointerButton::Left},
      protocol::MouseMoveCommand{5, 6, std::nullopt},
      protocol::MouseButtonCommand{PointerButton::Forward, true, 10, -20},
      protocol::ScrollCommand{-1, 3},
      protocol::KeyCommand{163, false},
      protocol::ReleaseAllCommand{},
      protocol::SecureAttentionCommand{},
  };
  return commands;
}

// Returns a listening socket that the caller must close, or -1 on failure.
int listen_at(const std::filesystem::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Closing a Unix socket leaves its file behind, and bind fails on an existing file. The restart
  // test listens twice at one path and needs this.
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A stream read may return fewer bytes than asked for, so this goes on until all have come. The
// end of the stream or an error gives false, even in the middle of a frame.
bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A stand-in for the helper: accepts connections and decodes the frames it reads.
class FrameServer {
 public:
  explicit FrameServer(std::filesystem::path path) : path_(std::move(path)), listener_(listen_at(path_)) {
    // Started in the body, when the members that serve() uses exist. The socket already listens,
    // so a client can connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The listener is closed only after the join, because the thread still polls it. An idle thread
  // sees stop_ within about 20 ms, the time limit of its polls.
  ~FrameServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  int connections() const { return connections_; }

  // The commands decoded so far, once `count` have arrived or five seconds have passed.
  std::vector<InputCommand> wait_for(std::size_t count) {
    for (int i = 0; i < 5000; ++i) {
      {
        // The inner block releases the lock before the sleep; otherwise the reading thread could
        // hardly add anything.
        std::lock_guard lock(mutex_);
        if (commands_.size() >= count) return commands_;
      }
      usleep(1000);
    }
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  // Serves one client at a time: a second connection waits in the backlog until the first one
  // ends.
  void serve() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      read_frames(client);
      close(client);
    }
  }

  void read_frames(int client) {
    while (!stop_) {
      pollfd pfd{client, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      std::uint8_t header[4];
      if (!read_exact(client, header, 4)) return;
      // The lowest byte comes first. The top byte is widened before the shift, since moving it up
      // by 24 in a signed int could reach the sign bit.
      std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
      // With a wrong length there is no telling where the next frame starts, so the connection is
      // given up.
      if (length < 1 || length > 65536) return;
      std::vector<std::uint8_t> body(length);
      if (!read_exact(client, body.data(), length)) return;
      auto command = protocol::deserialize_input_command(body);
      // The whole body has been read by now, so a command that does not decode can be skipped
      // without losing the place in the stream.
      if (!command) continue;
      std::lock_guard lock(mutex_);
      commands_.push_back(*command);
    }
  }

  // Must stay declared before listener_, which is opened from it: members are initialised in the
  // order of their declaration.
  std::filesystem::path path_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<InputCommand> commands_;
  std::thread thread_;
};

class HelperPipeTest : public ::testing::Test {
 protected:
  HelperPipeSettings settings() const { return {dir_.path(), std::chrono::milliseconds(1000), "7"}; }
  // Spelled out instead of calling helper_pipe_name, so a change to the naming shows up as a
  // failure.
  std::filesystem::path socket_path() const { return dir_.path() / "velto-input-s7"; }
  std::string open_error(const std::string& cause) const {
    return "open input helper pipe " + socket_path().string() + ": " + cause;
  }

  test::TempDir dir_;
  platform::fake::FakeClock clock_;
};

TEST(HelperPipeFrame, LengthPrefixedMessagePackOfEachCommand) {
  for (const InputCommand& command : every_command()) {
    SCOPED_TRACE(command.index());
    auto frame = encode_helper_pipe_frame(command);
    ASSERT_TRUE(frame.ok()) << frame.error();
    ASSERT_GT(frame->size(), 4u);
    std::uint32_t length = (*frame)[0] | (*frame)[1] << 8 | (*frame)[2] << 16 | static_cast<std::uint32_t>((*frame)[3]) << 24;
    EXPECT_EQ(length, frame->size() - 4);
    EXPECT_EQ((*frame)[4] & 0xF0, 0x80) << "a map";
    auto decoded = protocol::deserialize_input_command(std::span(*frame).subspan(4));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, command);
  }
  auto frame = encode_helper_pipe_frame(protocol::SecureAttentionCommand{});
  ASSERT_TRUE(frame.ok());
  // The length of 22 is one byte for a map of one entry, 1 + 4 for the key "type" and 1 + 15 for
  // the value. The length does not count its own four bytes.
  std::vector<std::uint8_t> want = {22, 0, 0, 0, 0x81, 0xA4, 't', 'y', 'p', 'e', 0xAF};
  for (char c : std::string("secureAttention")) want.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(*frame, want);
}

TEST(HelperPipeName, NamesTheSocketAfterTheSessionText) {
  EXPECT_EQ(helper_pipe_name("3"), "velto-input-s3");
  EXPECT_EQ(helper_pipe_name("c2"), "velto-input-sc2");
  for (const char* good : {"3", "c2", "session_1-a"}) EXPECT_TRUE(is_session_name(good)) << good;
  // The text becomes part of a file name, so a slash or dots could lead out of the folder.
  for (const char* bad : {"", "../x", "c2/x", "a.b", "c 2"}) EXPECT_FALSE(is_session_name(bad)) << bad;
  EXPECT_FALSE(is_session_name(std::string(65, 'a')));
}

TEST_F(HelperPipeTest, OneKeptConnectionCarriesEveryCommandInOrder) {
  FrameServer server(socket_path());
  ASSERT_TRUE(server.listening());
  HelperPipe pipe(settings(), clock_);
  for (const InputCommand& command : every_command()) {
    Status sent = pipe.send_helper_command(command);
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  EXPECT_EQ(server.wait_for(every_command().size()), every_command());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HelperPipeTest, FramesFromSeveralThreadsNeverInterleave) {
  FrameServer server(socket_path());
  HelperPipe pipe(settings(), clock_);
  constexpr int kThreads = 4, kEach = 250;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // x holds the number of the thread and y its running count, so the receiver can tell who
        // sent what and in which order.
        InputCommand move = protocol::MouseMoveCommand{t, i, std::nullopt};
        if (!pipe.send_helper_command(move).ok()) ++failures;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(failures, 0);
  auto received = server.wait_for(kThreads * kEach);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const InputCommand& command : received) {
    const auto& move = std::get<protocol::MouseMoveCommand>(command);
    // Threads may take turns in any way, but the counts of each one must arrive as 0, 1, 2 and so
    // on, without a gap.
    EXPECT_EQ(move.y, next[static_cast<std::size_t>(move.x)]++);
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HelperPipeTest, MissingHelperCoolsDownForASecond) {
  HelperPipe pipe(settings(), clock_);
  InputCommand key = protocol::KeyCommand{65, true};
  Status first = pipe.send_helper_command(key);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), open_error("No such file or directory"));
  clock_.advance_ms(999);
  Status cooling = pipe.send_helper_command(key);
  ASSERT_FALSE(cooling.ok());
  EXPECT_EQ(cooling.error(), "input helper pipe retry is cooling down");
  // This makes the full 1000 ms. The attempt that follows fails as well and starts a new
  // cool-down.
  clock_.advance_ms(1);
  Status again = pipe.send_helper_command(key);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), open_error("No such file or directory"));

  FrameServer server(socket_path());
  ASSERT_TRUE(server.listening());
  // The helper is there now, yet the cool-down from the last failed open still holds the client
  // back.
  EXPECT_EQ(pipe.send_helper_command(key).error(), "input helper pipe retry is cooling down");
  clock_.advance_ms(1000);
  Status sent = pipe.send_helper_command(key);
  EXPECT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(server.wait_for(1), std::vector<InputCommand>{key});
}

TEST_F(HelperPipeTest, HelperRestartFailsOneWriteThenReconnectsAtOnce) {
  HelperPipe pipe(settings(), clock_);
  InputCommand key = protocol::KeyCommand{65, true};
  {
    FrameServer server(socket_path());
    ASSERT_TRUE(pipe.send_helper_command(key).ok());
    ASSERT_EQ(server.wait_for(1).size(), 1u);
  }
  FrameServer restarted(socket_path());
  // The client still holds the connection to the first server, so this write fails. The command is
  // lost and not sent again: the restarted server ends up with one key, not two.
  Status failed = pipe.send_helper_command(key);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "write input helper pipe: Broken pipe");
  // The clock has not moved, so a failed write starts no cool-down, unlike a failed open.
  Status sent = pipe.send_helper_command(key);
  EXPECT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(restarted.wait_for(1), std::vector<InputCommand>{key});
}

TEST_F(HelperPipeTest, ServerOfAnotherUserIsRefused) {
  if (geteuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("root, to start a server as nobody");
  constexpr uid_t kNobody = 65534;
  std::filesystem::path shared = dir_.path() / "shared";
  std::filesystem::create_directory(shared);
  chmod(dir_.path().c_str(), 0711);  // nobody must reach the shared folder
  chmod(shared.c_str(), 0777);
  HelperPipeSettings foreign{shared, std::chrono::milliseconds(1000), "7"};
  std::filesystem::path path = shared / "velto-input-s7";

  // The child reports through this pipe once it listens, so the client does not connect too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The group has to change first; after setuid the process no longer has the right to do it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    int fd = listen_at(path);
    char byte = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(3);
    while (true) pause();
  }
  test::ProcessGuard listener(child);
  // With this copy of the write end closed, a child that dies early makes the read return 0
  // instead of blocking.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  HelperPipe pipe_client(foreign, clock_);
  Status sent = pipe_client.send_helper_command(protocol::KeyCommand{65, true});
  auto opened = open_helper_pipe(foreign);
  listener.stop();

  // Checked first, because without a listening server the send would fail for another reason.
  ASSERT_EQ(byte, 'y');
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "open input helper pipe " + path.string() + ": server runs as uid 65534, not root or this user");
  EXPECT_FALSE(opened.ok());
}

}  // namespace
}  // namespace velto::input
