// The XTest injector against a private Xvfb, observed by a second client: a full-screen window
// that holds the keyboard focus and records what it receives.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <filesystem>
#include <functional>

#include "platform/input_injection.hpp"
#include "platform/x11/held_key_repeat.hpp"
#include "platform/x11/injected_key_repeat.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/x11_key_repeat.hpp"
#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"
#include "support/x11_keyboards.hpp"
#include "support/xtest_connection.hpp"
#include "support/xvfb.hpp"
#include "windows_input/injection_routines.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

namespace velto {
namespace {

using platform::InjectedButton;
using Clock = std::chrono::steady_clock;

class Listener {
 public:
  explicit Listener(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (display_ == nullptr) return;
    int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
    XSync(display_, False);
  }
  ~Listener() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ready() const { return display_ != nullptr; }

  // The next key or button event, waiting at most timeout_ms; mapping changes are applied first.
  std::optional<XEvent> next(int timeout_ms = 1000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
          continue;
        }
        if (event.type == KeyPress || event.type == KeyRelease || event.type == ButtonPress ||
            event.type == ButtonRelease) {
          return event;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left));
    }
  }

  // Button numbers of the presses that arrive: `expected` of them, then any extra within 50 ms.
  std::vector<unsigned> presses(std::size_t expected) {
    std::vector<unsigned> buttons;
    while (auto event = next(buttons.size() < expected ? 1000 : 50)) {
      if (event->type == ButtonPress) buttons.push_back(event->xbutton.button);
    }
    return buttons;
  }

  struct Pointer {
    int x = 0, y = 0;
    unsigned mask = 0;
  };
  Pointer pointer() {
    Window root = 0, child = 0;
    Pointer p;
    int wx = 0, wy = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
    return p;
  }

  // The keysyms the server now maps on a keycode, as a fresh client would read them.
  std::vector<KeySym> keysyms_on(unsigned keycode) {
    int per_code = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &per_code);
    std::vector<KeySym> list(symbols, symbols + (symbols != nullptr ? per_code : 0));
    if (symbols != nullptr) XFree(symbols);
    return list;
  }

  // Polls until the pointer is at (x, y) or a second has passed; answers where it is.
  Pointer pointer_at(int x, int y) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    Pointer p = pointer();
    while ((p.x != x || p.y != y) && Clock::now() < deadline) p = pointer();
    return p;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

class InjectX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<test::Xvfb>(3840, 1080);
    ASSERT_TRUE(server_->running());
    ASSERT_TRUE(server_->set_monitors({{"LEFT", 0, 0, 1920, 1080, true}, {"RIGHT", 1920, 0, 1920, 1080, false}}));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    listener_ = std::make_unique<Listener>(server_->display());
    ASSERT_TRUE(listener_->ready());
    auto opened = platform::open_input_injector(server_->display());
    ASSERT_TRUE(opened.ok()) << opened.error();
    injector_ = std::move(opened.value());
  }

  static std::unique_ptr<test::Xvfb> server_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<platform::InputInjector> injector_;
};

std::unique_ptr<test::Xvfb> InjectX11::server_;

TEST_F(InjectX11, EveryVirtualKeyArrivesAsItsKeysym) {
  for (const platform::x11::KeyMapEntry& entry : platform::x11::key_map_entries()) {
    SCOPED_TRACE(entry.vk);
    ASSERT_TRUE(injector_->key(entry.vk, true));
    ASSERT_TRUE(injector_->key(entry.vk, false));
    auto press = listener_->next();
    auto release = listener_->next();
    ASSERT_TRUE(press && release);
    ASSERT_EQ(press->type, KeyPress);
    ASSERT_EQ(release->type, KeyRelease);
    EXPECT_EQ(press->xkey.keycode, release->xkey.keycode);
    // Keypad keys type their digit at level 1, as a physical keypad with Num Lock on. The server's
    // map is read afresh: a listener's cached copy may still be refreshing after a remap.
    const std::vector<KeySym> levels = listener_->keysyms_on(press->xkey.keycode);
    KeySym level0 = levels.size() > 0 ? levels[0] : NoSymbol;
    KeySym level1 = levels.size() > 1 ? levels[1] : NoSymbol;
    EXPECT_TRUE(level0 == entry.keysym || level1 == entry.keysym)
        << "got " << level0 << "/" << level1 << " want " << entry.keysym;
  }
}

TEST_F(InjectX11, KeyAbsentFromTheKeymapUsesARemapThatStays) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(injector_->key(0x7C, true));  // F13: the evdev map has XF86Tools on its keycode
    ASSERT_TRUE(injector_->key(0x7C, false));
    auto press = listener_->next();
    ASSERT_TRUE(press && listener_->next());
    EXPECT_NE(press->xkey.keycode, 191u);
    EXPECT_EQ(XLookupKeysym(&press->xkey, 0), static_cast<KeySym>(XK_F13)) << "round " << round;
  }
}

// Another client changing the map (as setxkbmap de does for Y and Z) is followed.
TEST_F(InjectX11, FollowsKeymapChangesOfOtherClients) {
  ASSERT_TRUE(injector_->key(0x5A, true) && injector_->key(0x5A, false));
  ASSERT_TRUE(listener_->next() && listener_->next());
  Display* other = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(other, nullptr);
  auto swap = [other](KeySym on_29, KeySym on_52) {
    KeySym first[2] = {on_29, on_29};
    KeySym second[2] = {on_52, on_52};
    XChangeKeyboardMapping(other, 29, 2, first, 1);
    XChangeKeyboardMapping(other, 52, 2, second, 1);
    XSync(other, False);
  };
  swap(XK_z, XK_y);  // its XSync returns after the server has flushed the notice to the injector
  ASSERT_TRUE(injector_->key(0x5A, true) && injector_->key(0x5A, false));
  auto press = listener_->next();
  ASSERT_TRUE(press && listener_->next());
  EXPECT_EQ(press->xkey.keycode, 29u);
  EXPECT_EQ(XLookupKeysym(&press->xkey, 0), static_cast<KeySym>(XK_z));
  swap(XK_y, XK_z);
  XCloseDisplay(other);
}

// The keypad's digit codes type digits whatever this machine's Num Lock (and Shift), and the
// navigation codes navigation.
TEST_F(InjectX11, KeypadDigitsTypeDigitsWhateverTheNumLock) {
  Display* other = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(other, nullptr);
  struct Case {
    std::uint16_t vk;
    KeySym typed;
  };
  const Case cases[] = {{0x67, XK_KP_7}, {0x60, XK_KP_0}, {0x6E, XK_KP_Decimal}, {0x24, XK_Home}, {0x21, XK_Prior}};
  for (bool num_lock : {false, true}) {
    for (bool shift : {false, true}) {
      XkbLockModifiers(other, XkbUseCoreKbd, Mod2Mask, num_lock ? Mod2Mask : 0);
      XSync(other, False);
      if (shift) {
        ASSERT_TRUE(injector_->key(0xA0, true));
      }
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(num_lock ? "Num Lock on, " : "Num Lock off, ") + (shift ? "Shift, " : "") +
                     std::to_string(c.vk));
        ASSERT_TRUE(injector_->key(c.vk, true) && injector_->key(c.vk, false));
        std::optional<XEvent> press;
        while ((press = listener_->next()) && (press->type != KeyPress || press->xkey.keycode == 50)) {
        }
        ASSERT_TRUE(press && listener_->next());
        // A key with one keysym on every level types it; the server's map is read afresh, as a
        // listener's cached copy may still be refreshing after a remap.
        const std::vector<KeySym> levels = listener_->keysyms_on(press->xkey.keycode);
        KeySym keysym = NoSymbol;
        if (levels.size() >= 2 && levels[0] == levels[1]) {
          keysym = levels[0];
        } else {
          char text[8] = {};
          XLookupString(&press->xkey, text, sizeof text - 1, &keysym, nullptr);
        }
        EXPECT_EQ(keysym, c.typed);
      }
      if (shift) {
        ASSERT_TRUE(injector_->key(0xA0, false));
        ASSERT_TRUE(listener_->next());
      }
    }
  }
  XkbLockModifiers(other, XkbUseCoreKbd, Mod2Mask, 0);
  XSync(other, False);
  XCloseDisplay(other);
}

// The menu mask key presses a keycode that types nothing, and stays so while other keys are remapped.
TEST_F(InjectX11, TheMenuMaskKeyTypesNothing) {
  std::optional<unsigned> keycode;
  for (std::uint16_t vk : {platform::kMenuMaskVk, std::uint16_t{0x7C}, platform::kMenuMaskVk}) {
    ASSERT_TRUE(injector_->key(vk, true) && injector_->key(vk, false));
    auto press = listener_->next();
    ASSERT_TRUE(press && listener_->next());
    if (vk != platform::kMenuMaskVk) continue;
    if (keycode) {
      EXPECT_EQ(press->xkey.keycode, *keycode);
    }
    keycode = press->xkey.keycode;
    for (KeySym keysym : listener_->keysyms_on(press->xkey.keycode)) {
      EXPECT_EQ(keysym, static_cast<KeySym>(NoSymbol));
    }
  }
}

TEST_F(InjectX11, UnknownVirtualKeyIsRefused) {
  EXPECT_FALSE(injector_->key(0xFF, true));
  EXPECT_FALSE(listener_->next(100));
}

TEST_F(InjectX11, ButtonsMapToTheirXButtons) {
  struct Case {
    InjectedButton button;
    unsigned x_button;
  };
  for (const Case& c : {Case{InjectedButton::Left, 1}, Case{InjectedButton::Middle, 2}, Case{InjectedButton::Right, 3},
                        Case{InjectedButton::Back, 8}, Case{InjectedButton::Forward, 9}}) {
    ASSERT_TRUE(injector_->button(c.button, true));
    ASSERT_TRUE(injector_->button(c.button, false));
    auto press = listener_->next();
    auto release = listener_->next();
    ASSERT_TRUE(press && release);
    EXPECT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, c.x_button);
    EXPECT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(release->xbutton.button, c.x_button);
  }
}

TEST_F(InjectX11, WheelIsOneClickPerNotch) {
  struct Case {
    bool horizontal;
    std::int32_t notches;
    std::vector<unsigned> buttons;
  };
  for (const Case& c : {Case{false, 1, {4}}, Case{false, -2, {5, 5}}, Case{true, -1, {6}}, Case{true, 2, {7, 7}},
                        Case{false, 0, {}}, Case{false, 250, std::vector<unsigned>(100, 4)}}) {
    SCOPED_TRACE(c.notches);
    ASSERT_TRUE(c.horizontal ? injector_->wheel_horizontal(c.notches) : injector_->wheel_vertical(c.notches));
    EXPECT_EQ(listener_->presses(c.buttons.size()), c.buttons);
  }
}

TEST_F(InjectX11, AbsoluteMovesLandOnTheirPixelAcrossBothMonitors) {
  struct Case {
    std::int32_t x, y;
    int want_x, want_y;
  };
  for (const Case& c : {Case{100, 200, 100, 200}, Case{1919, 1079, 1919, 1079}, Case{1920, 0, 1920, 0},
                        Case{3000, 540, 3000, 540}, Case{3839, 1079, 3839, 1079}, Case{5000, -20, 3839, 0},
                        Case{-100000, 100000, 0, 1079}}) {
    windows_input::move_cursor_absolute(*injector_, c.x, c.y);
    auto p = listener_->pointer_at(c.want_x, c.want_y);
    EXPECT_EQ(p.x, c.want_x) << c.x;
    EXPECT_EQ(p.y, c.want_y) << c.y;
  }
  ASSERT_TRUE(injector_->move_relative(40, -10));
  auto p = listener_->pointer_at(40, 1069);
  EXPECT_EQ(p.x, 40);
  EXPECT_EQ(p.y, 1069);
}

TEST_F(InjectX11, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  ASSERT_TRUE(injector_->key(0xA0, true));
  ASSERT_TRUE(injector_->button(InjectedButton::Left, true));
  ASSERT_TRUE(listener_->next() && listener_->next());
  EXPECT_EQ(listener_->pointer().mask & (ShiftMask | Button1Mask), ShiftMask | Button1Mask);
  injector_->release_all();
  std::vector<int> types;
  while (auto event = listener_->next(200)) types.push_back(event->type);
  EXPECT_EQ(types, (std::vector<int>{KeyRelease, ButtonRelease}));
  EXPECT_EQ(listener_->pointer().mask & (ShiftMask | Button1Mask), 0u);
}

TEST_F(InjectX11, DestroyingTheInjectorReleasesWhatItHoldsAndRestoresTheSpareKeycode) {
  ASSERT_TRUE(injector_->key(0xA0, true));  // left Shift
  ASSERT_TRUE(injector_->button(InjectedButton::Left, true));
  ASSERT_TRUE(injector_->key(0x7C, true));  // F13 goes on a spare keycode
  auto shift = listener_->next();
  auto button = listener_->next();
  auto f13 = listener_->next();
  ASSERT_TRUE(shift && button && f13);
  ASSERT_EQ(f13->type, KeyPress);
  ASSERT_EQ(XLookupKeysym(&f13->xkey, 0), static_cast<KeySym>(XK_F13));
  const unsigned spare = f13->xkey.keycode;
  EXPECT_EQ(listener_->pointer().mask & (ShiftMask | Button1Mask), ShiftMask | Button1Mask);

  injector_.reset();
  std::vector<std::pair<int, unsigned>> releases;
  while (auto event = listener_->next(200)) {
    releases.emplace_back(event->type, event->type == ButtonRelease ? event->xbutton.button : event->xkey.keycode);
  }
  std::sort(releases.begin(), releases.end());
  std::vector<std::pair<int, unsigned>> want = {
      {KeyRelease, shift->xkey.keycode}, {KeyRelease, spare}, {ButtonRelease, 1u}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(releases, want);
  EXPECT_EQ(listener_->pointer().mask & (ShiftMask | Button1Mask), 0u);
  const std::vector<KeySym> symbols = listener_->keysyms_on(spare);
  ASSERT_FALSE(symbols.empty());
  for (KeySym symbol : symbols) EXPECT_EQ(symbol, static_cast<KeySym>(NoSymbol)) << spare;
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

// The keyboard's per-key auto-repeat as any client of the display sees and sets it.
class RepeatControl {
 public:
  explicit RepeatControl(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay_, &interval_);
  }
  ~RepeatControl() {
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay_, interval_);
    XCloseDisplay(display_);
  }
  RepeatControl(const RepeatControl&) = delete;
  RepeatControl& operator=(const RepeatControl&) = delete;

  unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }
  bool repeats(unsigned keycode) const {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return ((static_cast<unsigned>(state.auto_repeats[keycode / 8]) >> (keycode % 8)) & 1u) != 0;
  }
  void set(unsigned keycode, bool on) {
    XKeyboardControl control{};
    control.key = static_cast<int>(keycode);
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(display_, KBKey | KBAutoRepeatMode, &control);
    XSync(display_, False);
  }
  // A short delay and a fast rate, so that a repeat of the X server shows at once.
  void quick_repeat() {
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 50, 10);
    XSync(display_, False);
  }

 private:
  Display* display_;
  unsigned delay_ = 660, interval_ = 40;
};

// The key events that arrive in the given time: none expected beyond them.
std::vector<int> events_within(Listener& listener, int ms) {
  std::vector<int> types;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    auto event = listener.next(static_cast<int>(std::max<long>(left, 1)));
    if (!event) break;
    types.push_back(event->type);
  }
  return types;
}

// Key presses that arrived in the given time, per keycode.
std::map<unsigned, int> presses_within(Listener& listener, int ms) {
  std::map<unsigned, int> presses;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    auto event = listener.next(static_cast<int>(std::max<long>(left, 1)));
    if (!event) break;
    if (event->type == KeyPress) ++presses[event->xkey.keycode];
  }
  return presses;
}

// The X server's own repeat is off for the XTest keyboard alone, before the first injected key and
// whichever device typed last; the key's own setting stays as it was, and the injector's releases,
// however they come, do not bring the repeat back for a key held next.
TEST_F(InjectX11, AnInjectedKeyRepeatsOnlyAsTheControllerRepeatsIt) {
  RepeatControl keyboard(server_->display());
  keyboard.quick_repeat();
  Display* d = XOpenDisplay(server_->display().c_str());
  const int xtest = test::slave_keyboard(d, true);
  const unsigned a = keyboard.keycode(XK_a);
  ASSERT_TRUE(keyboard.repeats(a));

  ASSERT_TRUE(injector_->key(0x41, true));
  // With a 50 ms delay the X server's own repeat would show many times over.
  EXPECT_EQ(events_within(*listener_, 300), (std::vector<int>{KeyPress}));
  EXPECT_TRUE(keyboard.repeats(a));  // the key's own setting is the user's
  EXPECT_FALSE(test::repeat_keys_on(d, xtest));
  ASSERT_TRUE(injector_->repeat_key(0x41));
  EXPECT_EQ(events_within(*listener_, 100), (std::vector<int>{KeyRelease, KeyPress}));
  ASSERT_TRUE(injector_->key(0x41, false));
  EXPECT_EQ(events_within(*listener_, 100), (std::vector<int>{KeyRelease}));

  // Released by release_all, or as one of two keys on one keycode: a key held next does not repeat.
  ASSERT_TRUE(injector_->key(0x41, true));
  injector_->release_all();
  ASSERT_TRUE(injector_->key(0x2C, true) && injector_->key(0x2A, true) && injector_->key(0x2A, false));
  ASSERT_TRUE(injector_->key(0x2C, false));
  EXPECT_EQ(events_within(*listener_, 100), (std::vector<int>{KeyPress, KeyRelease, KeyPress, KeyRelease}));
  ASSERT_TRUE(injector_->key(0x41, true));
  EXPECT_EQ(events_within(*listener_, 300), (std::vector<int>{KeyPress}));
  ASSERT_TRUE(injector_->key(0x41, false));
  EXPECT_EQ(events_within(*listener_, 100), (std::vector<int>{KeyRelease}));

  // The injector gone, the XTest keyboard repeats again for other programs.
  injector_.reset();
  EXPECT_TRUE(test::repeat_keys_on(d, xtest));
  XCloseDisplay(d);
}

// Each from a fresh display: the order of what came before cannot bring the X server's repeat back
// to an injected key held 300 ms, while the user's own keyboard repeats as before, also when both
// are held at once; no keymap notice reaches another program per injected key.
TEST(InjectX11Repeat, OnlyTheXTestKeyboardLosesItsRepeatWhateverCameFirst) {
  enum class Before { Nothing, AnotherXTestKey, TheUsersKey, RepeatTurnedOnAgain };
  struct Case {
    const char* name;
    Before before;
  };
  const Case cases[] = {{"nothing typed before", Before::Nothing},
                        {"another program's XTest key typed before", Before::AnotherXTestKey},
                        {"the user's key typed before", Before::TheUsersKey},
                        {"xset r on after an injected key", Before::RepeatTurnedOnAgain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Xvfb server(1280, 800);
    ASSERT_TRUE(server.running());
    Listener listener(server.display());
    ASSERT_TRUE(listener.ready());
    RepeatControl keyboard(server.display());
    keyboard.quick_repeat();
    test::PhysicalKeyboard user(server.display());
    ASSERT_TRUE(user.open());
    test::XConnection other(server.display());
    Display* watcher = XOpenDisplay(server.display().c_str());
    XkbSelectEvents(watcher, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(watcher, False);
    const unsigned a = keyboard.keycode(XK_a), b = keyboard.keycode(XK_b);
    if (c.before == Before::AnotherXTestKey) other.tap(XK_c);
    if (c.before == Before::TheUsersKey) user.tap(keyboard.keycode(XK_c));
    auto opened = platform::open_input_injector(server.display());
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::unique_ptr<platform::InputInjector> injector = std::move(opened.value());
    if (c.before == Before::RepeatTurnedOnAgain) {
      ASSERT_TRUE(injector->key(0x43, true) && injector->key(0x43, false));
      XKeyboardControl on{};
      on.auto_repeat_mode = AutoRepeatModeOn;
      XChangeKeyboardControl(other.display(), KBAutoRepeatMode, &on);
      XSync(other.display(), False);
    }
    presses_within(listener, 50);

    ASSERT_TRUE(injector->key(0x41, true));
    EXPECT_EQ(presses_within(listener, 300), (std::map<unsigned, int>{{a, 1}}));
    ASSERT_TRUE(injector->key(0x41, false));
    user.key(b, true);
    EXPECT_GT(presses_within(listener, 300)[b], 5) << "the user's key did not repeat";
    ASSERT_TRUE(injector->key(0x41, true));
    std::map<unsigned, int> both = presses_within(listener, 300);
    EXPECT_EQ(both[a], 1);
    EXPECT_GT(both[b], 5) << "the user's key stopped repeating";
    user.key(b, false);
    ASSERT_TRUE(injector->key(0x41, false));

    // Fifty more keys change no keymap: nobody reloads one.
    XEvent event;
    while (XPending(watcher) > 0) XNextEvent(watcher, &event);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(injector->key(0x41, true) && injector->key(0x41, false));
    XSync(other.display(), False);
    XSync(watcher, False);
    EXPECT_EQ(XPending(watcher), 0) << "keymap notices per injected key";
    XCloseDisplay(watcher);
  }
}

// `xset r on` read by the X server right after the injector turned the XTest keyboard's repeat
// off, before any further request of the injector's: its notice carries the serial of the
// injector's last change, and the repeat is still turned off again before the next press.
TEST(InjectX11Repeat, RepeatTurnedOnRightAfterTheInjectorsChangeIsTurnedOffAgain) {
  test::Xvfb server(1280, 800);
  ASSERT_TRUE(server.running());
  test::XConnection other(server.display());
  const int xtest = test::slave_keyboard(other.display(), true);
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  {
    platform::x11::InjectedKeyRepeat repeat(d);
    ASSERT_TRUE(repeat.before_press());
    ASSERT_TRUE(test::eventually([&] { return !test::repeat_keys_on(other.display(), xtest); }));
    XKeyboardControl on{};
    on.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(other.display(), KBAutoRepeatMode, &on);
    XSync(other.display(), False);
    ASSERT_TRUE(test::repeat_keys_on(other.display(), xtest));
    // Every notice up to the xset's: the reply to this, read after it, comes later.
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      repeat.handle_event(event);
    }
    EXPECT_TRUE(repeat.before_press()) << "the xset's notice was taken for the injector's own";
    EXPECT_TRUE(test::eventually([&] { return !test::repeat_keys_on(other.display(), xtest); }));
  }
  XCloseDisplay(d);
}

TEST_F(InjectX11, AKeyTheUserHadNotRepeatingStaysSoAndIsNotTypedAgain) {
  RepeatControl keyboard(server_->display());
  keyboard.quick_repeat();
  const unsigned b = keyboard.keycode(XK_b);
  keyboard.set(b, false);
  ASSERT_TRUE(injector_->key(0x42, true));
  ASSERT_TRUE(injector_->repeat_key(0x42));
  ASSERT_TRUE(injector_->key(0x42, false));
  EXPECT_EQ(events_within(*listener_, 200), (std::vector<int>{KeyPress, KeyRelease}));
  EXPECT_FALSE(keyboard.repeats(b));
  injector_.reset();
  EXPECT_FALSE(keyboard.repeats(b));
  keyboard.set(b, true);
}

// What an older build left: keys turned off one by one and recorded. The injector's start turns
// them on again, and the settings read after a restore from the record are the user's.
TEST_F(InjectX11, WhatAnOlderRunLeftWithoutRepeatIsTurnedOnAgain) {
  test::TempDir folder;
  const auto record = folder.path() / "injected-keys-without-repeat";
  RepeatControl keyboard(server_->display());
  const unsigned a = keyboard.keycode(XK_a);
  const unsigned b = keyboard.keycode(XK_b);
  keyboard.set(b, false);  // the user's own setting
  for (bool through_injector : {true, false}) {
    SCOPED_TRACE(through_injector ? "the injector's start" : "a restore from the record");
    keyboard.set(a, false);
    ASSERT_TRUE(platform::replace_file(record, std::to_string(a) + "\n", 0600));
    if (through_injector) {
      auto opened = platform::open_input_injector(server_->display(), record);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_TRUE(test::eventually([&] { return keyboard.repeats(a); }, std::chrono::seconds(1)));
    } else {
      platform::x11::restore_recorded_key_repeat(server_->display(), record);
      EXPECT_TRUE(keyboard.repeats(a));
      const auto settings = platform::x11::make_x11_key_repeat(server_->display())->read();
      ASSERT_TRUE(settings);
      EXPECT_TRUE(settings->repeats(0x41));
      EXPECT_FALSE(settings->repeats(0x42));
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(keyboard.repeats(b));
  }
  keyboard.set(b, true);
}

// The program with the injector killed (SIGKILL) while it holds a key, a modifier and a button:
// they go up and the XTest keyboard repeats again with nothing else acting (how fast is
// bench_input's guard_release_ms); the user's own held key stays down, and the user's keyboard
// then types and repeats them.
TEST_F(InjectX11, WhatAKilledProgramHeldIsLetGo) {
  RepeatControl keyboard(server_->display());
  keyboard.quick_repeat();
  test::PhysicalKeyboard user(server_->display());
  ASSERT_TRUE(user.open());
  test::XConnection x(server_->display());
  const int xtest = test::slave_keyboard(x.display(), true);
  const unsigned a = keyboard.keycode(XK_a), b = keyboard.keycode(XK_b);
  user.key(b, true);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t program = fork();
    if (program == 0) {
      auto opened = platform::open_input_injector(server_->display());
      const bool held = opened.ok() && opened.value()->key(0x41, true) && opened.value()->key(0xA2, true) &&
                        opened.value()->button(InjectedButton::Left, true);
      const char answer = held ? 'y' : 'n';
      [[maybe_unused]] auto written = write(ready[1], &answer, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');
    ASSERT_TRUE(test::eventually([&] { return x.held(XK_a) && x.held(XK_Control_L) && x.button_mask() != 0; }));
    ASSERT_FALSE(test::repeat_keys_on(x.display(), xtest));
    ASSERT_EQ(kill(program, SIGKILL), 0);
    waitpid(program, nullptr, 0);
    EXPECT_TRUE(test::eventually([&] {
      return !x.held(XK_a) && !x.held(XK_Control_L) && x.button_mask() == 0 && test::repeat_keys_on(x.display(), xtest);
    }));
    EXPECT_TRUE(x.held(XK_b)) << "the user's own key was let go";
  }
  user.key(b, false);
  events_within(*listener_, 100);
  user.key(a, true);
  EXPECT_GT(presses_within(*listener_, 300)[a], 5) << "the user's key does not repeat";
  user.key(a, false);
  const unsigned control = keyboard.keycode(XK_Control_L);
  user.tap(control);
  // The held a may repeat once more before its release; after the release, the Ctrl tap alone.
  std::vector<std::pair<int, unsigned>> events;
  while (events.empty() || events.back() != std::pair<int, unsigned>{KeyRelease, control}) {
    const auto event = listener_->next(1000);
    if (!event) break;
    events.emplace_back(event->type, event->xkey.keycode);
  }
  while (const auto event = listener_->next(50)) events.emplace_back(event->type, event->xkey.keycode);
  const auto after_release = std::find(events.rbegin(), events.rend(), std::pair<int, unsigned>{KeyRelease, a}).base();
  ASSERT_NE(after_release, events.begin()) << "the user's a was not let go";
  EXPECT_TRUE(std::all_of(events.begin(), after_release, [&](const auto& event) { return event.second == a; }))
      << "another key came before the a's release";
  EXPECT_EQ(std::vector(after_release, events.end()),
            (std::vector<std::pair<int, unsigned>>{{KeyPress, control}, {KeyRelease, control}}));
}

// The process id of the guard of injected input for the display (its command line names it); 0
// when none runs.
pid_t guard_pid(const std::string& display_name) {
  const std::string wanted = std::string("--input-guard") + '\0' + display_name + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (test::read_file_bytes(entry.path() / "cmdline").find(wanted) == std::string::npos) continue;
    return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
  }
  return 0;
}
bool guard_running(const std::string& display_name) { return guard_pid(display_name) != 0; }

bool global_repeat_on(Display* display) {
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  return state.global_auto_repeat == AutoRepeatModeOn;
}

void set_global_repeat(Display* display, bool on) {
  XKeyboardControl control{};
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBAutoRepeatMode, &control);
  XSync(display, False);
}

// The user turns the repeat off (xset r off) after an injected key: a held key is then not typed
// again for the controller's repeats, as at a start with the repeat off; turned on again, it is.
TEST(InjectX11Repeat, TheUsersRepeatTurnedOffWhileTheProgramRunsStopsTheControllersRepeats) {
  test::Xvfb server(1280, 800);
  ASSERT_TRUE(server.running());
  Listener listener(server.display());
  ASSERT_TRUE(listener.ready());
  test::XConnection x(server.display());
  auto opened = platform::open_input_injector(server.display());
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<platform::InputInjector> injector = std::move(opened.value());
  ASSERT_TRUE(injector->key(0x43, true) && injector->key(0x43, false));
  EXPECT_EQ(events_within(listener, 100), (std::vector<int>{KeyPress, KeyRelease}));
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "xset r on" : "xset r off");
    set_global_repeat(x.display(), on);
    ASSERT_TRUE(injector->key(0x41, true));
    ASSERT_TRUE(injector->repeat_key(0x41));
    ASSERT_TRUE(injector->key(0x41, false));
    EXPECT_EQ(events_within(listener, 100), on ? (std::vector<int>{KeyPress, KeyRelease, KeyPress, KeyRelease})
                                               : (std::vector<int>{KeyPress, KeyRelease}));
  }
}

// Runs `act` once, right after the n-th request (counted from 1) a connection queues from now on:
// Xlib calls a connection's after-function at the end of each call that makes a request. The
// requests `act` makes count for nothing.
class AtRequest {
 public:
  AtRequest(Display* display, int n, std::function<void()> act) : display_(display), n_(n), act_(std::move(act)) {
    current_ = this;
    previous_ = XSetAfterFunction(display_, &AtRequest::after);
  }
  ~AtRequest() {
    XSetAfterFunction(display_, previous_);
    current_ = nullptr;
  }
  AtRequest(const AtRequest&) = delete;
  AtRequest& operator=(const AtRequest&) = delete;

  int requests() const { return count_; }

 private:
  static int after(Display*) {
    AtRequest* self = current_;
    if (self == nullptr || self->acting_) return 0;
    if (++self->count_ == self->n_) {
      self->acting_ = true;
      self->act_();
      self->acting_ = false;
    }
    return 0;
  }

  static inline AtRequest* current_ = nullptr;
  Display* display_;
  int n_;
  std::function<void()> act_;
  int (*previous_)(Display*) = nullptr;
  int count_ = 0;
  bool acting_ = false;
};

// The user's `xset r off` (and `xset r on`), handled by the X server right after each request in
// turn of the injector's change of the XTest keyboard's repeat, which reads the user's keyboards
// and puts them back: the user's newest setting holds on the user's keyboard, the injector takes it
// for the user's, injected keys still do not repeat of themselves, and the end gives back the
// user's setting.
TEST(InjectX11Repeat, TheUsersXsetHoldsWhereverItFallsInTheInjectorsChange) {
  for (bool on : {false, true}) {
    int requests = 1;  // of the change, counted in the first round, which runs no xset
    int handled_during = 0;
    for (int at = 0; at <= requests; ++at) {
      SCOPED_TRACE(std::string(on ? "xset r on" : "xset r off") + " after request " + std::to_string(at));
      test::Xvfb server(1280, 800);
      ASSERT_TRUE(server.running());
      test::XConnection other(server.display());
      const int xtest = test::slave_keyboard(other.display(), true), user = test::slave_keyboard(other.display(), false);
      ASSERT_GE(xtest, 0);
      ASSERT_GE(user, 0);
      const unsigned a = XKeysymToKeycode(other.display(), XK_a);
      XKeyboardState state{};
      XGetKeyboardControl(other.display(), &state);
      // The bell's volume, changed by the same request, tells when the X server has handled it.
      XKeyboardControl control{};
      control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
      control.bell_percent = state.bell_percent == 10 ? 20 : 10;
      Display* d = XOpenDisplay(server.display().c_str());
      ASSERT_NE(d, nullptr);
      {
        platform::x11::InjectedKeyRepeat repeat(d);
        ASSERT_TRUE(repeat.repeats(a));
        bool handled = false;
        {
          AtRequest xset(d, at, [&] {
            XChangeKeyboardControl(other.display(), KBAutoRepeatMode | KBBellPercent, &control);
            XFlush(other.display());
            // Seen from the injector's own connection, which a grab of its own does not hold up.
            handled = test::eventually(
                [&] {
                  XKeyboardState now{};
                  XGetKeyboardControl(d, &now);
                  return now.bell_percent == control.bell_percent;
                },
                std::chrono::milliseconds(200));
          });
          ASSERT_TRUE(repeat.before_press());
          if (at == 0) requests = xset.requests();
        }
        if (handled) ++handled_during;
        if (at == 0) {
          XChangeKeyboardControl(other.display(), KBAutoRepeatMode | KBBellPercent, &control);
        }
        XSync(other.display(), False);
        // Every notice up to the xset's, then the check before the next injected press.
        XSync(d, False);
        while (XPending(d) > 0) {
          XEvent event;
          XNextEvent(d, &event);
          repeat.handle_event(event);
        }
        repeat.before_press();
        XSync(d, False);
        EXPECT_EQ(test::repeat_keys_on(other.display(), user), on) << "the user's keyboard";
        // (The master keyboard's copy is the XTest keyboard's while the injector runs.)
        if (!on) {
          EXPECT_FALSE(global_repeat_on(other.display())) << "xset q";
        }
        EXPECT_FALSE(test::repeat_keys_on(other.display(), xtest)) << "an injected key repeats of itself";
        EXPECT_EQ(repeat.repeats(a), on) << "the injector's idea of the user's repeat";
      }
      XSync(d, False);
      EXPECT_EQ(test::repeat_keys_on(other.display(), xtest), on) << "the XTest keyboard after the end";
      XCloseDisplay(d);
    }
    // Some xset fell in the change, not all before or after it.
    EXPECT_GT(handled_during, 0);
  }
}

// A program with an injector in a child process, which runs its steps one at a time when told, so
// that a test can act on the display, stop its guard or kill it between two steps.
class SteppedProgram {
 public:
  using Step = std::function<bool(platform::InputInjector&)>;
  SteppedProgram(const std::string& display_name, std::vector<Step> steps) {
    int answers[2], orders[2];
    if (pipe(answers) != 0 || pipe(orders) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(answers[0]);
      close(orders[1]);
      auto opened = platform::open_input_injector(display_name);
      char order = 0;
      std::size_t done = 0;
      while (read(orders[0], &order, 1) == 1 && order == 's') {
        const char answer = done < steps.size() && opened.ok() && steps[done](*opened.value()) ? 'y' : 'n';
        ++done;
        if (write(answers[1], &answer, 1) != 1) _exit(1);
      }
      if (order == 'e' && opened.ok()) opened.value().reset();
      _exit(0);
    }
    close(answers[1]);
    close(orders[0]);
    answers_ = answers[0];
    orders_ = orders[1];
  }
  ~SteppedProgram() {
    if (pid_ > 0) kill_now();
    if (answers_ >= 0) close(answers_);
    if (orders_ >= 0) close(orders_);
  }
  SteppedProgram(const SteppedProgram&) = delete;
  SteppedProgram& operator=(const SteppedProgram&) = delete;

  // Runs the next step; whether it went as it should.
  bool next() {
    char answer = 0;
    return pid_ > 0 && write(orders_, "s", 1) == 1 && read(answers_, &answer, 1) == 1 && answer == 'y';
  }
  // The program ends as a clean exit does, its injector let go.
  void exit() { end(false); }
  // SIGKILL.
  void kill_now() { end(true); }

 private:
  void end(bool kill_it) {
    if (pid_ <= 0) return;
    if (kill_it) {
      kill(pid_, SIGKILL);
    } else {
      [[maybe_unused]] auto written = write(orders_, "e", 1);
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int answers_ = -1, orders_ = -1;
};

// The user turns the repeat off (xset r off) while the injector has the XTest keyboard's off: the
// program's exit, or its death before or after another injected key, leaves the repeat off.
TEST(InjectX11Repeat, TheUsersRepeatTurnedOffStaysOffWhenTheProgramEnds) {
  enum class End { Exit, KilledAtOnce, KilledAfterAKey };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"a clean exit", End::Exit},
                        {"killed before another injected key", End::KilledAtOnce},
                        {"killed after another injected key", End::KilledAfterAKey}};
  auto tap = [](std::uint16_t vk) {
    return [vk](platform::InputInjector& injector) { return injector.key(vk, true) && injector.key(vk, false); };
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Xvfb server(1280, 800);
    ASSERT_TRUE(server.running());
    test::XConnection x(server.display());
    const int xtest = test::slave_keyboard(x.display(), true), own = test::slave_keyboard(x.display(), false);
    SteppedProgram program(server.display(), {tap(0x41), tap(0x42)});
    ASSERT_TRUE(program.next());
    // The program's change reaches the server on the program's own connection, read in its own
    // time: the user's xset r off comes after all of it (the XTest keyboard and the master off, the
    // user's keyboard put back).
    ASSERT_TRUE(test::eventually([&] {
      return !test::repeat_keys_on(x.display(), xtest) && !test::repeat_keys_on(x.display(), XkbUseCoreKbd) &&
             test::repeat_keys_on(x.display(), own);
    })) << "the XTest keyboard's repeat is not turned off alone";
    set_global_repeat(x.display(), false);
    if (c.end == End::KilledAfterAKey) {
      ASSERT_TRUE(program.next());
    }
    if (c.end == End::Exit) {
      program.exit();
    } else {
      program.kill_now();
    }
    ASSERT_TRUE(test::eventually([&] { return !guard_running(server.display()); }, std::chrono::seconds(2)));
    EXPECT_FALSE(global_repeat_on(x.display())) << "xset q shows the repeat on";
    EXPECT_FALSE(test::repeat_keys_on(x.display(), xtest)) << "XTest keys repeat";
    EXPECT_FALSE(test::repeat_keys_on(x.display(), XkbUseCoreKbd)) << "the master keyboard repeats";
    EXPECT_FALSE(test::repeat_keys_on(x.display(), own)) << "the user's keyboard repeats";
  }
}

// Whether the process waits (state S: the guard blocked in its read, having read all there was).
bool sleeping(pid_t pid) {
  const std::string stat = test::read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// The guard falls behind by more than its socket holds (stopped while the program types on): once
// it has caught up and the program injects again, a kill of the program leaves nothing held that
// was pressed while it lagged.
TEST(InjectX11Guard, AGuardThatFellBehindStillLetsGoOfEverything) {
  test::Xvfb server(1280, 800);
  ASSERT_TRUE(server.running());
  test::XConnection x(server.display());
  SteppedProgram program(server.display(),
                         {[](platform::InputInjector& injector) { return static_cast<bool>(injector.key(0x41, true)); },
                          [](platform::InputInjector& injector) {
                            bool ok = true;
                            for (int i = 0; i < 300 && ok; ++i) ok = injector.key(0x42, true) && injector.key(0x42, false);
                            return ok && injector.key(0xA2, true) && injector.key(0x43, true) &&
                                   injector.button(InjectedButton::Left, true);
                          },
                          [](platform::InputInjector& injector) {
                            return injector.key(0x44, true) && injector.key(0x44, false);
                          }});
  ASSERT_TRUE(program.next());
  pid_t guard = 0;
  ASSERT_TRUE(test::eventually([&] { return (guard = guard_pid(server.display())) != 0; }));
  ASSERT_EQ(kill(guard, SIGSTOP), 0);
  ASSERT_TRUE(program.next());
  ASSERT_TRUE(test::eventually([&] { return x.held(XK_Control_L) && x.held(XK_c) && x.button_mask() != 0; }));
  ASSERT_EQ(kill(guard, SIGCONT), 0);
  ASSERT_TRUE(test::eventually([&] { return sleeping(guard); }));
  ASSERT_TRUE(program.next());
  program.kill_now();
  EXPECT_TRUE(test::eventually([&] { return !guard_running(server.display()); }, std::chrono::seconds(2)));
  EXPECT_FALSE(x.held(XK_a));
  EXPECT_FALSE(x.held(XK_Control_L)) << "Ctrl left down";
  EXPECT_FALSE(x.held(XK_c));
  EXPECT_EQ(x.button_mask(), 0u) << "the button left down";
}

}  // namespace
}  // namespace velto
