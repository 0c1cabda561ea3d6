// The tests' own X server: a display another server already listens on is never taken for ours.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace velto::test
