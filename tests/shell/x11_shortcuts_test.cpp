// Global shortcuts as key grabs on a private Xvfb, pressed through XTest from another client.
#include <gtest/gtest.h>

#include "shell/x11_shortcuts.hpp"
#include "support/xvfb.hpp"

// Xlib after gtest: its None and Status macros clash with gtest.
#include "support/x11_key_client.hpp"

#include <poll.h>

#include <chrono>

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

using Client = test::XKeyClient;

// Reads presses until `count` arrived or ten seconds passed.
std::vector<platform::Shortcut> wait_for_presses(X11Shortcuts& shortcuts, std::size_t count) {
  std::vector<platform::Shortcut> presses;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (presses.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& p : shortcuts.read_presses()) presses.push_back(p);
    pollfd waiting{shortcuts.connection_fd(), POLLIN, 0};
    ::poll(&waiting, 1, 50);
  }
  return presses;
}

const platform::Shortcut kToggle{false, true, true, false, "K"};
const platform::Shortcut kMarker{false, false, false, false, "F8"};

TEST(X11Shortcuts, GrabsReportPressesOnceAndRefuseWhatAnotherClientHolds) {
  test::Xvfb server(1280, 800);
  ASSERT_TRUE(server.running());
  auto shortcuts = X11Shortcuts::open(server.display());
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  X11Shortcuts& grabs = **shortcuts;
  Client other(server.display());
  ASSERT_TRUE(other.ready());

  other.grab(XK_Right, Mod1Mask);
  auto refused = grabs.register_shortcut("alt+arrowright");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "grab alt+arrowright failed: another program holds it");

  ASSERT_TRUE(grabs.register_shortcut("alt+shift+K"));
  ASSERT_TRUE(grabs.register_shortcut("F8"));
  EXPECT_FALSE(grabs.register_shortcut("alt+shift+K"));
  EXPECT_FALSE(grabs.register_shortcut("alt+shift+k")) << "not a shortcut text";

  other.tap({XK_Alt_L, XK_Shift_L, XK_k});
  other.tap({XK_F8});
  EXPECT_EQ(wait_for_presses(grabs, 2), (std::vector<platform::Shortcut>{kToggle, kMarker}));

  // Held down, the key repeats its press: the shortcut is reported once.
  other.key(XK_Alt_L, true);
  other.key(XK_Shift_L, true);
  for (int i = 0; i < 5; ++i) other.key(XK_k, true);
  other.key(XK_k, false);
  other.key(XK_Shift_L, false);
  other.key(XK_Alt_L, false);
  other.tap({XK_F8});
  EXPECT_EQ(wait_for_presses(grabs, 2), (std::vector<platform::Shortcut>{kToggle, kMarker}));

  // Other modifiers on top are another shortcut.
  other.tap({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_k});
  other.tap({XK_F8});
  EXPECT_EQ(wait_for_presses(grabs, 1), (std::vector<platform::Shortcut>{kMarker}));

  // Unregistered, the shortcut is free for another client.
  ASSERT_TRUE(grabs.unregister_shortcut("alt+shift+K"));
  EXPECT_FALSE(grabs.unregister_shortcut("alt+shift+K"));
  other.tap({XK_Alt_L, XK_Shift_L, XK_k});
  other.tap({XK_F8});
  EXPECT_EQ(wait_for_presses(grabs, 1), (std::vector<platform::Shortcut>{kMarker}));
  Client third(server.display());
  ASSERT_TRUE(third.ready());
  third.grab(XK_k, Mod1Mask | ShiftMask | LockMask);
  ASSERT_TRUE(grabs.register_shortcut("alt+shift+arrowleft"));
  EXPECT_FALSE(grabs.register_shortcut("alt+shift+K")) << "the lock variants are grabbed too";
}

}  // namespace
}  // namespace velto::shell
