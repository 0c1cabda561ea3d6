// A helper that stops reading: the writer gives up after its time limit instead of holding the
// pipe (and every thread that injects) for good.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>

#include "input/helper_pipe.hpp"
#include "support/temp_dir.hpp"

namespace velto::input {
namespace {

using namespace std::chrono_literals;

// Listens and never accepts: connections wait in the backlog and nothing is ever read.
class StalledHelper {
 public:
  explicit StalledHelper(const std::filesystem::path& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
  }
  ~StalledHelper() {
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

TEST(HelperPipeStall, AWriteTheHelperDoesNotTakeFailsAndTheNextCommandConnectsAgain) {
  test::TempDir dir;
  StalledHelper helper(dir.path() / helper_pipe_name("7"));
  ASSERT_TRUE(helper.listening());
  HelperPipe pipe(HelperPipeSettings{dir.path(), 1000ms, "7"});
  const protocol::InputCommand command = protocol::KeyCommand{0x41, true};

  // Another thread keeps injecting meanwhile; it must not be held up for good either.
  std::atomic<bool> done{false};
  auto other = std::async(std::launch::async, [&] {
    int calls = 0;
    while (!done.load() && calls < 100000) {
      (void)pipe.send_helper_command(command);
      ++calls;
    }
    return calls;
  });
  std::optional<std::string> failure;
  for (int i = 0; i < 1000000 && !failure; ++i) {
    Status sent = pipe.send_helper_command(command);
    if (!sent) failure = sent.error();
  }
  done = true;
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(failure.has_value()) << "the socket never filled";
  EXPECT_EQ(*failure, "write input helper pipe: timed out after 250 ms");
  // The stalled connection is gone; a fresh one (with an empty buffer) takes the next command.
  EXPECT_TRUE(pipe.send_helper_command(command).ok());
}

}  // namespace
}  // namespace velto::input
