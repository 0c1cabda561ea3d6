// The application's global shortcuts as key grabs on a private Xvfb, their presses read by the
// shell's loop and made through XTest by another client.
#include "app_harness.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

#include <filesystem>
#include <set>

#include "shell/x11_shortcuts.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"

// Xlib after gtest.
#include "support/x11_key_client.hpp"

namespace velto::shell {
namespace {

using namespace testing_app;

class ApplicationShortcuts : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()); }

  Options x11_options() {
    Options options;
    options.open_shortcuts = [display = server_.display()]() -> Result<std::unique_ptr<ShortcutBackend>> {
      auto opened = X11Shortcuts::open(display);
      if (!opened) return opened.failure();
      return std::unique_ptr<ShortcutBackend>(std::move(*opened));
    };
    return options;
  }

  test::Xvfb server_{1280, 800};
};

TEST_F(ApplicationShortcuts, TheQuickToggleStopsAndStartsTheRuntimeAndTellsThePage) {
  Harness h(x11_options());
  h.start();
  ASSERT_TRUE(h.started());
  test::XKeyClient keys(server_.display());
  ASSERT_TRUE(keys.ready());
  keys.tap({XK_Alt_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(eventually([&] { return h.events_named("runtime-state-changed") == 1; }));
  EXPECT_FALSE(h.started());
  EXPECT_EQ(h.shell.recorded().events.back().second["started"], false);
  EXPECT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "快捷启停：已停止"; }));
  keys.tap({XK_Alt_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(eventually([&] { return h.events_named("runtime-state-changed") == 2; }));
  EXPECT_TRUE(h.started());
}

TEST_F(ApplicationShortcuts, HoldingTheToggleDownTogglesOnce) {
  Harness h(x11_options());
  h.start();
  test::XKeyClient keys(server_.display());
  keys.key(XK_Alt_L, true);
  keys.key(XK_Shift_L, true);
  // A held key repeats its press without a release in between.
  for (int i = 0; i < 5; ++i) keys.key(XK_k, true);
  keys.key(XK_k, false);
  keys.key(XK_Shift_L, false);
  keys.key(XK_Alt_L, false);
  // F8 is not registered: a second tap of the toggle marks the end of what the first one did.
  keys.tap({XK_Alt_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(eventually([&] { return h.events_named("runtime-state-changed") == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.events_named("runtime-state-changed"), 2);
  EXPECT_TRUE(h.started());
}

TEST_F(ApplicationShortcuts, AShortcutAnotherClientHoldsIsReportedNotRegistered) {
  test::XKeyClient other(server_.display());
  ASSERT_TRUE(other.grab(XK_k, Mod1Mask | ShiftMask));
  test::LogCapture logs;
  Harness h(x11_options());
  h.start();
  EXPECT_TRUE(logs.contains("failed to register quick start/stop shortcut: failed to register quick start/stop "
                            "shortcut alt+shift+K: grab alt+shift+K failed: another program holds it"));
  EXPECT_EQ(h.app->runtime()->shortcuts.copy().quick_toggle, "");
  EXPECT_EQ(h.app->runtime()->shortcuts.copy().screen_switch[1], "alt+arrowright");
}

TEST_F(ApplicationShortcuts, AClientMachineGrabsNothing) {
  Options options = x11_options();
  options.role = "client";
  Harness h(options);
  h.start();
  test::XKeyClient other(server_.display());
  EXPECT_TRUE(other.grab(XK_k, Mod1Mask | ShiftMask));
  EXPECT_TRUE(other.grab(XK_Right, Mod1Mask));
  EXPECT_TRUE(other.grab(XK_Left, Mod1Mask));
}

// The descriptors of this process connected to an X server's socket.
std::set<int> open_x_connections() {
  std::set<int> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) continue;
    // An abstract address starts with a zero byte.
    const std::string path(peer.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);
    if (path.find(".X11-unix/X") != std::string::npos) sockets.insert(fd);
  }
  return sockets;
}

// The shortcuts' connection cut while the display lives (as when the server drops that client):
// a new connection takes the shortcuts again, and the toggle works.
TEST_F(ApplicationShortcuts, ACutConnectionIsOpenedAgainWithItsShortcuts) {
  const std::set<int> before = open_x_connections();
  test::LogCapture logs;
  Harness h(x11_options());
  h.start();
  ASSERT_TRUE(h.started());
  std::vector<int> opened;
  for (int fd : open_x_connections())
    if (!before.contains(fd)) opened.push_back(fd);
  ASSERT_EQ(opened.size(), 1u) << "the shortcuts' connection alone";
  shutdown(opened.front(), SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return logs.contains("global shortcuts have a new connection to the X server"); }));
  test::XKeyClient keys(server_.display());
  ASSERT_TRUE(keys.ready());
  keys.tap({XK_Alt_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(eventually([&] { return h.events_named("runtime-state-changed") == 1; }));
  EXPECT_FALSE(h.started());
  EXPECT_EQ(h.app->runtime()->shortcuts.copy().quick_toggle, "alt+shift+K");
}

}  // namespace
}  // namespace velto::shell
