// The tests' own X server: a display another server already listens on is never taken for ours.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "support/xvfb.hpp"

namespace velto::test {
namespace {

int screen_width(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return -1;
  const int width = DisplayWidth(display, DefaultScreen(display));
  XCloseDisplay(display);
  return width;
}

TEST(XvfbFixture, ADisplayAnotherServerHoldsWithoutItsFilesIsPassedOver) {
  Xvfb foreign(640, 480);
  ASSERT_TRUE(foreign.running()) << foreign.output();
  const std::string number = foreign.display().substr(1);
  // As a server in another mount namespace (its own /tmp) holds it: only its abstract socket shows.
  std::filesystem::remove("/tmp/.X" + number + "-lock");
  std::filesystem::remove("/tmp/.X11-unix/X" + number);

  Xvfb ours(800, 600, {}, std::stoi(number));
  ASSERT_TRUE(ours.running()) << ours.output();
  EXPECT_NE(ours.display(), foreign.display());
  EXPECT_EQ(screen_width(ours.display()), 800);
  EXPECT_EQ(screen_width(foreign.display()), 640);
}

TEST(XvfbFixture, StopEndsTheServer) {
  Xvfb display(640, 480);
  ASSERT_TRUE(display.running()) << display.output();
  const std::string name = display.display();
  display.stop();
  EXPECT_FALSE(display.running());
  EXPECT_EQ(screen_width(name), -1);
}

// A test program killed while its server runs (its destructor never runs): the server ends too.
TEST(XvfbFixture, TheServerEndsWithTheTestProgramThatStartedIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    close(fds[0]);
    Xvfb display(640, 480);
    const std::string name = display.running() ? display.display() : "";
    [[maybe_unused]] const ssize_t written = write(fds[1], name.data(), name.size());
    close(fds[1]);
    raise(SIGKILL);
  }
  close(fds[1]);
  char buffer[32] = {};
  const ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_GT(got, 0) << "the program's server did not start";
  const std::string name(buffer, static_cast<std::size_t>(got));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (screen_width(name) != -1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(screen_width(name), -1) << name << " still runs after its program was killed";
}

}  // namespace
}  // namespace velto::test
