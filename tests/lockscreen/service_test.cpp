// velto-input-helper as its own processes: the supervisor ("--service") with the session read from
// a file, its worker writing what it injects to a record file, and the main program's client
// writing to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "lockscreen_support.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro; Status here is velto::Status

extern char** environ;

namespace velto::helper {
namespace {

using namespace protocol;
using namespace test;

struct Run {
  int exit_code = -1;
  std::string error_output;
};

// Owns one child process. pid_ is positive while the child still has to be reaped, and -1 after
// that or when the spawn failed. Copying is off because two owners would signal and reap the same
// pid.
class HelperProcess {
 public:
  HelperProcess(std::vector<std::string> args, const std::vector<std::string>& extra_env,
                const std::filesystem::path& stderr_file) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The program's path becomes argv[0], so the caller's first argument is the one the helper
    // sees as argv[1].
    args.insert(args.begin(), VELTO_HELPER_EXE);
    // These arrays hold pointers into the strings of args and env. Both vectors are complete by
    // now and must not change before the spawn, or the pointers would dangle.
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 goes to a file that is emptied at each spawn, so a test that starts several
    // helpers in turn reads only the last one's messages.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, VELTO_HELPER_EXE, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~HelperProcess() {
    // SIGTERM comes first so that the service can stop its worker and clean up. Only after ten
    // seconds is it killed, and the blocking wait then reaps it so that no zombie is left.
    if (pid_ > 0 && !wait_exit(std::chrono::seconds(10), SIGTERM)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` (0: none) and waits for the exit; the exit code then in `exit_code`.
  bool wait_exit(std::chrono::seconds limit, int signal = 0) {
    if (signal != 0) kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs, so the loop sleeps and asks
      // again. A return equal to the pid means the child has ended and is now reaped.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal has no exit code and is reported as -1, which a test cannot mistake
        // for a clean exit with 0.
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Once reaped, the number may be given to another process. Forgetting it keeps the
        // destructor from signalling a stranger.
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int exit_code = -1;

 private:
  pid_t pid_ = -1;
};

// The pid of the process serving a socket, through a connection that is closed again; -1 when none.
pid_t server_pid(const std::filesystem::path& socket) {
  int fd = connect_to(socket);
  if (fd < 0) return -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  // For the connecting side the kernel reports the credentials of the process that called listen,
  // so this is the worker's pid and not that of the service that started it.
  pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : -1;
  close(fd);
  return pid;
}

class ServiceTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder; it only hands the path to the service through
  // VELTO_HELPER_ROOT.
  std::filesystem::path root() const { return dir_.path() / "run"; }
  std::filesystem::path socket(const char* session) const { return root() / ("velto-input-s" + std::string(session)); }
  std::filesystem::path record() const { return dir_.path() / "injected.txt"; }
  // The temporary stream replaces the old content and is closed at the end of the statement, so
  // the new session is in the file before the test goes on.
  void set_session(const std::string& text) const { std::ofstream(dir_.path() / "session") << text; }
  // The injector entry has to stay last: the test with a real display replaces it through
  // env.back().
  std::vector<std::string> environment() const {
    return {"VELTO_HELPER_ROOT=" + root().string(), "VELTO_HELPER_SESSION_FILE=" + (dir_.path() / "session").string(),
            "VELTO_HELPER_INJECTOR=record:" + record().string()};
  }
  std::unique_ptr<HelperProcess> start_service() {
    return std::make_unique<HelperProcess>(std::vector<std::string>{"--service"}, environment(), dir_.path() / "stderr");
  }
  // Compares whole lines, so "key 65 down" does not match a longer line that contains it. The file
  // is read again on each try because another process is writing it.
  bool recorded(const std::string& line) const {
    return eventually([&] {
      std::vector<std::string> lines = lines_of(read_file(record()));
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  velto::test::TempDir dir_;
};

TEST_F(ServiceTest, OnlyTheFirstArgumentChoosesTheMode) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The match is exact and looks at the first argument alone: a capital letter is refused, and so
  // is "--service" when "--help" stands before it.
  const std::vector<Case> cases = {
      {{}, "expected --service or --worker\n"},
      {{"--Service"}, "expected --service or --worker\n"},
      {{"--help", "--service"}, "expected --service or --worker\n"},
      {{"--worker", "--service"}, "worker session is not set (VELTO_WORKER_SESSION)\n"},  // runs as a worker
  };
  for (const Case& c : cases) {
    HelperProcess helper(c.args, {}, dir_.path() / "stderr");
    // The exit is awaited before the error file is read, so the message is complete when it is
    // compared.
    ASSERT_TRUE(helper.wait_exit(std::chrono::seconds(10)));
    EXPECT_EQ(helper.exit_code, 1);
    EXPECT_EQ(read_file(dir_.path() / "stderr"), c.error);
  }
}

TEST_F(ServiceTest, KilledWorkerIsReplaced) {
  set_session("id=c2\nuid=4242\n");
  auto service = start_service();
  pid_t first = -1;
  // The lambda keeps the pid it found. Until the worker listens, the connect fails, server_pid
  // gives -1 and the loop tries again.
  ASSERT_TRUE(eventually([&] { return (first = server_pid(socket("c2"))) > 0; }));
  EXPECT_NE(first, service->pid()) << "the worker is a process of its own";
  kill(first, SIGKILL);
  pid_t second = -1;
  // A positive pid is not enough, since it could still be the killed worker's; it must also differ
  // from the first one.
  ASSERT_TRUE(eventually([&] { return (second = server_pid(socket("c2"))) > 0 && second != first; }));
}

TEST_F(ServiceTest, SessionChangeMovesTheWorkerToANewSocket) {
  set_session("id=c2\nuid=4242\n");
  auto service = start_service();
  ASSERT_TRUE(eventually([&] { return server_pid(socket("c2")) > 0; }));
  set_session("id=c3\nuid=4243\n");
  ASSERT_TRUE(eventually([&] { return server_pid(socket("c3")) > 0; }));
  // Waited for separately, so the test does not depend on whether the old socket goes before or
  // after the new one appears.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket("c2")); })) << "the old worker has ended";
}

TEST_F(ServiceTest, NoSessionStartsNothingUntilOneBegins) {
  auto service = start_service();
  // That nothing happens cannot be polled for, so the test gives the service a fixed 2.5 seconds
  // in which a worker could wrongly appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(socket("c2")));
  EXPECT_FALSE(service->wait_exit(std::chrono::seconds(0))) << "the service keeps running";
  // There is no uid line here: a session id alone is enough for a worker to start.
  set_session("id=c2\n");
  EXPECT_TRUE(eventually([&] { return server_pid(socket("c2")) > 0; }));
}

TEST_F(ServiceTest, SigtermReleasesHeldInputAndExitsZero) {
  set_session("id=c2\nuid=4242\n");
  auto service = start_service();
  int client = -1;
  ASSERT_TRUE(eventually([&] { return (client = connect_to(socket("c2"))) >= 0; }));
  ASSERT_TRUE(send_bytes(client, join({frame(KeyCommand{65, true}), frame(MouseButtonCommand{PointerButton::Left, true, 0, 0})})));
  // The button was sent after the key, so once its line is there both are held and the signal
  // cannot overtake them.
  ASSERT_TRUE(recorded("button left down"));
  ASSERT_TRUE(service->wait_exit(std::chrono::seconds(10), SIGTERM));
  EXPECT_EQ(service->exit_code, 0);
  // Nothing is polled from here on. When the service has exited, its worker must already have
  // written the releases and removed the socket.
  std::vector<std::string> lines = lines_of(read_file(record()));
  // The list is compared whole, so a missing, repeated or reordered release fails the test. The
  // key goes up before the button.
  EXPECT_EQ(lines, (std::vector<std::string>{"key 65 down", "button left down", "key 65 up", "button left up"}));
  EXPECT_FALSE(std::filesystem::exists(socket("c2")));
  close(client);
}

TEST_F(ServiceTest, MainProgramsClientReachesTheInjector) {
  set_session("id=c2\nuid=4242\n");
  auto service = start_service();
  ASSERT_TRUE(eventually([&] { return server_pid(socket("c2")) > 0; }));
  setenv("XDG_SESSION_ID", "c2", 1);  // the client finds the session the way it does in a login session
  // The client gets the same root folder as the service. With the session id from the environment
  // it has to arrive at the same socket path as the worker.
  input::HelperPipe pipe(input::HelperPipeSettings{root(), std::chrono::milliseconds(0), std::nullopt});
  for (const InputCommand& command : std::vector<InputCommand>{
           MouseMoveCommand{640, 480, std::nullopt}, MouseButtonCommand{PointerButton::Back, true, 0, 0},
           ScrollCommand{1, -2}, KeyCommand{91, true}, ReleaseAllCommand{}}) {
    Status sent = pipe.send_helper_command(command);
    ASSERT_TRUE(sent) << sent.error();
  }
  // Keys are released before buttons, so this is the last line the five commands produce. Once it
  // is there the whole file can be compared.
  ASSERT_TRUE(recorded("button back up"));
  // Five commands make seven lines. The scroll of 1 across and -2 down gives two, the vertical one
  // first, and the release gives one for the key and one for the button.
  EXPECT_EQ(lines_of(read_file(record())),
            (std::vector<std::string>{"move 640 480", "button back down", "wheel-v -2", "wheel-h 1", "key 91 down",
                                      "key 91 up", "button back up"}));
  // A status probe connects and closes at once while the client holds its connection: the connect
  // succeeds, and the held connection still works.
  int probe = connect_to(socket("c2"));
  EXPECT_GE(probe, 0);
  if (probe >= 0) close(probe);
  ASSERT_TRUE(pipe.send_helper_command(KeyCommand{66, true}));
  EXPECT_TRUE(recorded("key 66 down"));
}

TEST_F(ServiceTest, WorkerInjectsOnTheSessionsDisplay) {
  velto::test::Xvfb server(1280, 1024);
  ASSERT_TRUE(server.running());
  set_session("id=c2\nuid=4242\ndisplay=" + server.display() + "\n");
  std::vector<std::string> env = environment();
  // Replaces the recording injector, the last entry of environment(). This has to come before the
  // next push_back, after which back() would be another entry.
  env.back() = "VELTO_HELPER_INJECTOR=xtest";
  env.push_back("DISPLAY=:invalid");  // the worker must take the session's display, not the service's
  // Built directly because start_service() always passes the recording environment.
  HelperProcess service({"--service"}, env, dir_.path() / "stderr");
  int client = -1;
  ASSERT_TRUE(eventually([&] { return (client = connect_to(socket("c2"))) >= 0; })) << read_file(dir_.path() / "stderr");
  ASSERT_TRUE(send_bytes(client, frame(MouseMoveCommand{321, 123, std::nullopt})));
  // The test opens its own connection to the display, so the pointer position comes from the X
  // server and not from anything the helper says.
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  auto pointer = [&] {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    return std::pair{x, y};
  };
  // The move is injected by another process, so the position is polled until it arrives.
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{321, 123}; }));
  XCloseDisplay(display);
  close(client);
}

}  // namespace
}  // namespace velto::helper
