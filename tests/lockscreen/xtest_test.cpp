// The worker injecting through the XTest backend into a private Xvfb, observed through XI2 raw
// events and the pointer position on a second connection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "lockscreen_support.hpp"
#include "platform/fake/input_desktop.hpp"
#include "platform/input_injection.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "uinput_injector.hpp"
#include "worker.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace velto::helper {
namespace {

using namespace protocol;
using namespace test;

// Raw presses of buttons and keys on the whole display, as (kind, detail).
class RawWatcher {
 public:
  // The constructor gives up early when the display does not open or has no XInput extension, and
  // ready_ then stays false. A test must check ready() first, because events() and pointer() pass
  // display_ to Xlib without looking.
  explicit RawWatcher(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (display_ == nullptr) return;
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return;
    int major = 2, minor = 2;
    XIQueryVersion(display_, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // XI2 delivers raw events only to selections made on a root window, hence DefaultRootWindow
    // here.
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    // The round trip makes the server process the selection before the constructor returns.
    // Without it, input injected over another connection could come first and go unseen.
    XSync(display_, False);
    ready_ = true;
  }
  ~RawWatcher() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  RawWatcher(const RawWatcher&) = delete;
  RawWatcher& operator=(const RawWatcher&) = delete;
  bool ready() const { return ready_; }

  // "button N", "key-down SYM", "key-up SYM" until `count` arrived or five seconds passed.
  std::vector<std::string> events(std::size_t count) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      // XNextEvent blocks on an empty queue, so it is called only once something is pending;
      // otherwise the deadline would not be looked at again. On a time-out the caller gets a
      // shorter list and its comparison fails instead of hanging.
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      // The tests run in this order so that event data is fetched only for XInput events. Whatever
      // is fetched is released by XFreeEventData below, and the early continue has nothing to
      // free.
      if (event.type != GenericEvent || event.xcookie.extension != opcode_ || !XGetEventData(display_, &event.xcookie)) {
        continue;
      }
      const auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
      if (event.xcookie.evtype == XI_RawButtonPress) seen.push_back("button " + std::to_string(raw->detail));
      if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
        // Group 0, level 0 names the unshifted symbol, so the key that types A is reported as "a".
        KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0);
        const char* name = XKeysymToString(sym);
        seen.push_back(std::string(event.xcookie.evtype == XI_RawKeyPress ? "key-down " : "key-up ") +
                       (name != nullptr ? name : "?"));
      }
      XFreeEventData(display_, &event.xcookie);
    }
    return seen;
  }

  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

 private:
  Display* display_;
  int opcode_ = 0;
  bool ready_ = false;
};

TEST(HelperXTest, CommandsReachTheSessionsDisplay) {
  velto::test::Xvfb server(1920, 1080);
  ASSERT_TRUE(server.running());
  RawWatcher watcher(server.display());
  ASSERT_TRUE(watcher.ready());
  auto injector = platform::open_input_injector(server.display());
  ASSERT_TRUE(injector) << injector.error();
  velto::test::TempDir dir;
  platform::fake::FakeInputDesktop desktop;
  Worker worker(WorkerSettings{dir.path() / "run", "7", std::nullopt}, **injector, desktop);
  ASSERT_TRUE(worker.listen());
  // listen() has already succeeded, so the client can connect without waiting for this thread to
  // reach serve().
  std::thread serving([&] { (void)worker.serve(); });

  int client = connect_to(worker.socket_path());
  ASSERT_TRUE(send_bytes(client, frame(MouseMoveCommand{300, 200, std::nullopt})));
  // The send returns before the worker has moved the pointer, so the position is polled.
  EXPECT_TRUE(eventually([&] { return watcher.pointer() == std::pair{300, 200}; })) << watcher.pointer().first;

  // X reports wheel steps as buttons: 4 up, 5 down, 6 left, 7 right. Here -2 vertically gives two
  // presses of 5 and 1 horizontally gives one of 7, with the vertical steps first.
  ASSERT_TRUE(send_bytes(client, join({frame(ScrollCommand{1, -2}), frame(KeyCommand{65, true}), frame(KeyCommand{65, false})})));
  EXPECT_EQ(watcher.events(5), (std::vector<std::string>{"button 5", "button 5", "button 7", "key-down a", "key-up a"}));

  // Key 13 goes down and is not released by a command, so that the disconnection below has a held
  // key to deal with.
  ASSERT_TRUE(send_bytes(client, join({frame(ScrollCommand{-1, 1}), frame(KeyCommand{13, true})})));
  EXPECT_EQ(watcher.events(3), (std::vector<std::string>{"button 4", "button 6", "key-down Return"}));
  close(client);  // the held Return is released at the disconnection
  EXPECT_EQ(watcher.events(1), std::vector<std::string>{"key-up Return"});

  // The stop must be requested before the join, which waits for serve() to return.
  worker.request_stop();
  serving.join();
}

TEST(HelperUinput, InjectsWhereTheDeviceExists) {
  if (!uinput_available()) GTEST_SKIP() << "no /dev/uinput on this machine: the uinput backend is not exercised";
  auto injector = open_uinput_injector("");
  ASSERT_TRUE(injector) << injector.error();
  // No observer watches this device: the test checks that each call reports success, not that
  // input arrives. Key 65 is pressed and released so that it does not stay held.
  EXPECT_TRUE((*injector)->key(65, true));
  EXPECT_TRUE((*injector)->key(65, false));
  EXPECT_TRUE((*injector)->move_absolute(10, 10));
  EXPECT_TRUE((*injector)->wheel_vertical(1));
}

}  // namespace
}  // namespace velto::helper
