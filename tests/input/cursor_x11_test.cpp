// Cursor control and the input desktop probe on a private Xvfb.
#include <gtest/gtest.h>

#include <future>

#include "platform/x11/x11_cursor.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "platform/x11/x11_error.hpp"

#include "capture_x11_support.hpp"

#include <X11/keysym.h>

namespace velto::platform {
namespace {

using test::eventually;

// Opens the cursor under test and a set of fake devices on the same server, so a test can cause
// input through devices_ and read it back through cursor_.
class X11CursorTest : public test::FramebufferXvfbTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use cursor_ without
    // checking it for null.
    ASSERT_TRUE(server_->running());
    auto opened = x11::open_x11_cursor(server_->display());
    ASSERT_TRUE(opened.ok()) << opened.error();
    cursor_ = std::move(opened.value());
    devices_ = std::make_unique<test::FakeDevices>(server_->display());
  }

  std::unique_ptr<Cursor> cursor_;
  std::unique_ptr<test::FakeDevices> devices_;
};

TEST_F(X11CursorTest, WarpsAndReadsThePosition) {
  EXPECT_TRUE(cursor_->warp({500, 400}));
  EXPECT_EQ(cursor_->position(), (CursorPoint{500, 400}));
  // This move does not go through cursor_, so the position has to be asked for again and not
  // remembered from the warp: 500 + 7 = 507 and 400 - 3 = 397.
  devices_->move_by(7, -3);
  EXPECT_EQ(cursor_->position(), (CursorPoint{507, 397}));
  // Far outside the 16-bit range: clamped, not wrapped round.
  EXPECT_TRUE(cursor_->warp({99999, -99999}));
  // Cut to 16 bits, 99999 would turn into -31073 and -99999 into 31073, which points to the
  // opposite corner from this one.
  EXPECT_EQ(cursor_->position(), (CursorPoint{server_->width() - 1, 0}));
}

TEST_F(X11CursorTest, TheDisplayCounterHidesBelowZeroWithoutUnbalancedShows) {
  test::ObserverWindow window(server_->display());  // gives the pointer a cursor image
  cursor_->warp({800, 500});
  // The cursor must be seen once before the first hide, or that step could pass just because
  // nothing had been drawn yet.
  ASSERT_TRUE(eventually([&] { return lit_pixels_near(800, 500) > 0; }));
  // No BadMatch may reach the error handler: every show matches a hide.
  x11::install_error_handler();
  struct Step {
    bool show;
    int counter;
    bool visible;
  };
  // The cursor is visible while the counter is 0 or more, so only the steps between -1 and 0
  // change the picture. The show from 0 to 1 has no hide to undo.
  const Step steps[] = {{false, -1, false}, {false, -2, false}, {true, -1, false},
                        {true, 0, true},    {true, 1, true},    {false, 0, true}};
  for (const auto& step : steps) {
    EXPECT_EQ(cursor_->show_cursor(step.show), step.counter);
    const bool drawn = eventually([&] { return (lit_pixels_near(800, 500) > 0) == step.visible; });
    EXPECT_TRUE(drawn) << "counter " << step.counter << " should be " << (step.visible ? "visible" : "hidden");
  }
}

TEST_F(X11CursorTest, ReadsTheLeftButtonAndTheModifiers) {
  cursor_->warp({100, 100});
  EXPECT_FALSE(cursor_->left_button_down());
  devices_->button(1, true);
  EXPECT_TRUE(cursor_->left_button_down());
  devices_->button(1, false);
  EXPECT_FALSE(cursor_->left_button_down());

  const std::pair<KeySym, ModifierState> cases[] = {
      {XK_Control_R, {true, false, false, false}},
      {XK_Alt_L, {false, true, false, false}},
      {XK_Shift_L, {false, false, true, false}},
      {XK_Super_L, {false, false, false, true}},
  };
  for (const auto& [keysym, expected] : cases) {
    // Key codes depend on the server's keyboard map, so the code is looked up from the keysym.
    const unsigned code = devices_->keycode(keysym);
    devices_->key(code, true);
    EXPECT_EQ(cursor_->modifiers(), expected) << XKeysymToString(keysym);
    // Released before the next case, since a key still held would add its modifier to that one.
    devices_->key(code, false);
    EXPECT_EQ(cursor_->modifiers(), ModifierState{}) << XKeysymToString(keysym);
  }
}

TEST_F(X11CursorTest, TheInputDesktopIsDefaultUntilTheScreenSaverComesOn) {
  auto desktop = x11::make_x11_input_desktop(server_->display());
  EXPECT_EQ(desktop->input_desktop_name(), std::optional<std::string>("default"));
  Display* d = devices_->display();
  XForceScreenSaver(d, ScreenSaverActive);
  XSync(d, False);
  // Told by the saver's notify event, which comes a moment after the change.
  EXPECT_TRUE(eventually([&] { return desktop->input_desktop_name() == std::optional<std::string>("screen-saver"); }));
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] { return desktop->input_desktop_name() == std::optional<std::string>("default"); }));
  // A desktop opened while the saver is on reads it at once.
  XForceScreenSaver(d, ScreenSaverActive);
  // Without the sync the request could still sit in this connection's buffer when the new desktop
  // asks for the state, and there is no polling here to make up for it.
  XSync(d, False);
  EXPECT_EQ(x11::make_x11_input_desktop(server_->display())->input_desktop_name(),
            std::optional<std::string>("screen-saver"));
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
}

TEST(X11InputDesktop, IsUnknownWhenTheDisplayCannotBeReached) {
  auto desktop = x11::make_x11_input_desktop(":65001");
  // The factory still returns an object when it has no display; the failure shows only in the
  // empty name, which differs from "default".
  EXPECT_EQ(desktop->input_desktop_name(), std::nullopt);
}

}  // namespace
}  // namespace velto::platform
