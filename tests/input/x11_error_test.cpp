// The process-wide X error handlers: ours stay in front after a toolkit installs its own (as GTK
// does at start-up) once they are installed again, and the toolkit keeps the errors of its own
// connection, protocol and I/O errors alike.
#include <gtest/gtest.h>

#include <atomic>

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

  server.reset();  // the X server ends: both connections break
  XSync(ours.get(), False);
  XSync(toolkit, False);
  EXPECT_TRUE(connection_lost(ours.get()));
  EXPECT_EQ(g_toolkit_io_errors, 1) << "the toolkit's connection is the toolkit's to handle";
  EXPECT_FALSE(connection_lost(toolkit));
  remove_error_listener(listener);
  XCloseDisplay(toolkit);
}

}  // namespace
}  // namespace velto::platform::x11
