// A screen-switch shortcut on a private Xvfb, through the application to the real capture runtime:
// the shortcut's own key grab holds the keyboard while its keys are down, so the capture enters the
// linked client once they are released.
#include "app_harness.hpp"

#include "capture/capture_rig.hpp"
#include "input/capture_x11_support.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "platform/x11/x11_key_repeat.hpp"
#include "shell/x11_shortcuts.hpp"
#include "support/log_capture.hpp"

#include <X11/keysym.h>

namespace velto::shell {
namespace {

using namespace testing_app;

// This machine's one screen, the client's to its right.
layout::LayoutState linked_layout() {
  layout::LayoutState layout =
      test::base_layout({test::remote_device("peer-a", {test::screen("peer-a-display-1", 1280, 0, 1280, 800)})});
  layout.devices[0].screens = {test::screen("local-1", 0, 0, 1280, 800)};
  layout.devices[0].screens[0].isPrimary = true;
  return layout;
}

// The capture side of the input runtime on the display, sending to a recording transport.
struct RealCapture {
  runtime::StopFlag stop;
  input::HeaderStamps stamps;
  input::CaptureStart start;
};

TEST(ScreenSwitchShortcut, AltRightEntersTheLinkedClientOnceItsKeysAreReleased) {
  test::LogCapture logs;
  test::Xvfb server(1280, 800);
  ASSERT_TRUE(server.running());
  const std::string display = server.display();
  test::FakeDevices devices(display);
  devices.place_pointer(640, 400);

  Options options;
  options.open_shortcuts = [display]() -> Result<std::unique_ptr<ShortcutBackend>> {
    auto opened = X11Shortcuts::open(display);
    if (!opened) return opened.failure();
    return std::unique_ptr<ShortcutBackend>(std::move(*opened));
  };
  options.start_input_capture = [display](runtime::AppRuntime& app, const layout::LayoutState&,
                                          const transport::QuicTransportHandle&, runtime::StopFlag stop) {
    auto running = std::make_shared<RealCapture>();
    running->stop = stop;
    input::CaptureBackends b;
    b.capture = platform::x11::make_x11_input_capture(display, platform::CaptureSettings{std::chrono::milliseconds(5)});
    auto cursor = platform::x11::open_x11_cursor(display);
    EXPECT_TRUE(cursor.ok());
    if (cursor) b.cursor = std::move(*cursor);
    b.desktop = platform::x11::make_x11_input_desktop(display);
    b.key_repeat = platform::x11::make_x11_key_repeat(display);
    b.transport = std::make_unique<test::RecordingTransport>();
    b.header_stamps = &running->stamps;
    b.local_peer_id = [](const layout::LayoutState&) { return "peer-local"; };
    const layout::LayoutState layout = linked_layout();
    running->start = input::start_input_capture(
        layout, std::make_shared<Guarded<layout::LayoutState>>(layout), test::CaptureRig::default_of(layout),
        input::CaptureShared{*stop, app.remote_active, app.pending_screen_switch, app.focus_peer, app.input_events},
        std::move(b));
    runtime::CaptureStatuses statuses{running->start.capture, {"ready", "injecting"}, nullptr, {}};
    statuses.running = std::shared_ptr<void>(running, running.get());
    statuses.wake = [weak = std::weak_ptr(running)] {
      if (auto kept = weak.lock()) kept->start.runtime->wake();
    };
    return statuses;
  };
  Harness h(options);
  h.start();
  ASSERT_EQ(h.app->runtime()->runtime_state.copy().capture.state, "ready");
  ASSERT_EQ(h.app->runtime()->shortcuts.copy().screen_switch[1], "alt+arrowright");
  auto& app = *h.app->runtime();

  devices.key(devices.keycode(XK_Alt_L), true);
  devices.key(devices.keycode(XK_Right), true);
  // The press reached the capture, which could not take the keyboard from the shortcut's grab.
  ASSERT_TRUE(test::eventually([&] { return app.pending_screen_switch.load() == input::kNoPendingSwitch; }, 5s));
  // Held as a hand holds it, so that the capture has read the presses before the release.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(app.remote_active.load());
  devices.key(devices.keycode(XK_Right), false);
  devices.key(devices.keycode(XK_Alt_L), false);
  EXPECT_TRUE(test::eventually([&] { return app.remote_active.load(); }, 5s)) << "the client was not entered; log:\n" << [&] {
    std::string text;
    for (const auto& line : logs.lines()) text += line.target + " " + line.level + " " + line.message + "\n";
    return text;
  }();
}

}  // namespace
}  // namespace velto::shell
