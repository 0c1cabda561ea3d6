// The process-wide X error handlers: ours stay in front after a toolkit installs its own (as GTK
// does at start-up) once they are installed again, and the toolkit keeps the protocol errors of its
// own connection. A broken connection goes to the program: one of ours alone is marked lost; the
// toolkit's, or ours once the display itself is gone, goes to the display-gone handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/x11/x11_error.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#undef Status

namespace velto::platform::x11 {
namespace {

std::atomic<int> g_toolkit_errors{0};
std::atomic<int> g_toolkit_io_errors{0};

int toolkit_error(Display*, XErrorEvent*) {
  ++g_toolkit_errors;
  return 0;
}
int toolkit_io_error(Display*) {
  ++g_toolkit_io_errors;
  return 0;
}
void keep_running(Display*, void*) {}

// A request that fails: BadWindow.
void bad_request(Display* display) {
  XMapWindow(display, 0x7fffffff);
  XSync(display, False);
}

TEST(X11ErrorHandlers, OursGoBackInFrontOfAToolkitsAndLeaveItsConnectionToIt) {
  g_toolkit_errors = 0;
  auto server = std::make_unique<test::Xvfb>(640, 480);
  ASSERT_TRUE(server->running());
  install_error_handler();
  // The toolkit starts after us and installs its handlers over ours, as GTK does.
  XSetErrorHandler(toolkit_error);
  XSetIOErrorHandler(toolkit_io_error);
  Display* toolkit = XOpenDisplay(server->display().c_str());
  ASSERT_NE(toolkit, nullptr);
  XSetIOErrorExitHandler(toolkit, keep_running, nullptr);
  DisplayHandle ours = open_display(server->display());  // installs ours again
  ASSERT_TRUE(ours);
  int ours_errors = 0;
  const auto listener = add_error_listener(ours.get(), [&](const XErrorInfo&) { ++ours_errors; });

  bad_request(ours.get());
  EXPECT_EQ(ours_errors, 1);
  EXPECT_EQ(g_toolkit_errors, 0);
  bad_request(toolkit);
  EXPECT_EQ(g_toolkit_errors, 1);
  EXPECT_EQ(ours_errors, 1);

  remove_error_listener(listener);
  XCloseDisplay(toolkit);
}

// The display-gone handler of these tests: it ends the (death test's) process with 7 when the
// toolkit's own I/O handler never ran.
void end_with_7() { std::_Exit(g_toolkit_io_errors == 0 ? 7 : 8); }

class X11ConnectionLoss : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server_ = std::make_unique<test::Xvfb>(640, 480);
    ASSERT_TRUE(server_->running()) << server_->output();
  }
  std::unique_ptr<test::Xvfb> server_;
};

TEST_F(X11ConnectionLoss, TheToolkitsConnectionGoesToTheDisplayGoneHandlerNeverToTheToolkits) {
  EXPECT_EXIT(
      {
        install_error_handler();
        XSetIOErrorHandler(toolkit_io_error);  // the toolkit's, over ours
        Display* toolkit = XOpenDisplay(server_->display().c_str());
        if (toolkit == nullptr) std::_Exit(2);
        install_error_handler();  // after the toolkit's start, as the program does
        adopt_toolkit_display(toolkit);
        set_display_gone_handler(end_with_7);
        server_->stop();
        XSync(toolkit, False);
        std::_Exit(3);  // Xlib returned into the toolkit
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(X11ConnectionLoss, OursGoesToTheDisplayGoneHandlerOnceAFreshConnectionFails) {
  EXPECT_EXIT(
      {
        DisplayHandle ours = open_display(server_->display());
        if (!ours) std::_Exit(2);
        set_display_gone_handler(end_with_7);
        server_->stop();
        XSync(ours.get(), False);
        if (!connection_lost(ours.get())) std::_Exit(4);
        std::this_thread::sleep_for(std::chrono::seconds(20));  // the handler ends it long before
        std::_Exit(3);
      },
      testing::ExitedWithCode(7), "");
}

// A client killed (XKillClient) while the display lives: that connection alone is lost, the
// program runs on, and a new connection works.
TEST_F(X11ConnectionLoss, OursCutWhileTheDisplayLivesIsOnlyMarkedLost) {
  std::atomic<int> gone{0};
  set_display_gone_handler([&gone] { ++gone; });
  DisplayHandle ours = open_display(server_->display());
  ASSERT_TRUE(ours);
  DisplayHandle killer = open_display(server_->display());
  ASSERT_TRUE(killer);
  const Window window = XCreateSimpleWindow(ours.get(), DefaultRootWindow(ours.get()), 0, 0, 1, 1, 0, 0, 0);
  XSync(ours.get(), False);
  XKillClient(killer.get(), window);
  XSync(killer.get(), False);
  XSync(ours.get(), False);
  EXPECT_TRUE(connection_lost(ours.get()));
  EXPECT_FALSE(connection_lost(killer.get()));
  DisplayHandle again = open_display(server_->display());
  ASSERT_TRUE(again);
  XSync(again.get(), False);
  EXPECT_FALSE(connection_lost(again.get()));
  // The check that the display lives runs on a thread of its own: give it time to (wrongly) act.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(gone.load(), 0);
  set_display_gone_handler({});
}

}  // namespace
}  // namespace velto::platform::x11
