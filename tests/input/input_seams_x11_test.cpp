// Faults found driving the X11 seams against a real X server: key identity across layouts, the
// keypad and Num Lock, keymap changes under a held key, a lost connection, the pointer followed
// through bursts and absolute moves, lock state and held keys at the return, the button map, and
// the session lock. A second X client plays the user's devices; a third stands for a program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/fake/session_lock.hpp"
#include "platform/input_injection.hpp"
#include "platform/monitors.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "platform/x11/x11_desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "capture_x11_support.hpp"
#include "support/x11_keyboards.hpp"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using test::CaptureThread;
using test::eventually;
using test::RecordingSink;

// Runs setxkbmap on the display; false when it failed.
bool set_layout(const std::string& display, const std::string& layout) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("setxkbmap", "setxkbmap", "-display", display.c_str(), "-layout", layout.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A program with the keyboard focus that records the keysym of each key press it is given.
class TypedKeys {
 public:
  explicit TypedKeys(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask;
    window_ = XCreateWindow(display_, XDefaultRootWindow(display_), 0, 0, 200, 200, 0, CopyFromParent, InputOutput,
                            nullptr, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~TypedKeys() { XCloseDisplay(display_); }
  TypedKeys(const TypedKeys&) = delete;
  TypedKeys& operator=(const TypedKeys&) = delete;

  Display* display() const { return display_; }

  // The keysyms typed so far (Shift and other modifiers left out), once `count` came or 2 s passed.
  std::vector<KeySym> wait_typed(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    drain();
    while (typed_.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      drain();
    }
    return typed_;
  }
  // What was typed by now, after a round trip.
  std::vector<KeySym> typed_now() {
    drain();
    return typed_;
  }
  // The modifier state each of those keys was typed with.
  std::vector<unsigned> states_now() {
    drain();
    return states_;
  }
  void clear() {
    drain();
    typed_.clear();
    states_.clear();
  }

 private:
  // Reads every event that has arrived (after a round trip, so nothing is still on its way).
  void drain() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != KeyPress) continue;
      char text[16];
      KeySym keysym = NoSymbol;
      XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
      if (IsModifierKey(keysym)) continue;
      typed_.push_back(keysym);
      states_.push_back(event.xkey.state);
    }
  }

  Display* display_;
  Window window_ = 0;
  std::vector<KeySym> typed_;
  std::vector<unsigned> states_;
};

using test::PhysicalKeyboard;

std::vector<KeyChange> key_changes(const std::vector<CapturedEvent>& events) {
  std::vector<KeyChange> keys;
  for (const auto& event : events) {
    if (const auto* key = std::get_if<KeyChange>(&event)) keys.push_back(*key);
  }
  return keys;
}

std::vector<MouseMove> moves(const std::vector<CapturedEvent>& events) {
  std::vector<MouseMove> found;
  for (const auto& event : events) {
    if (const auto* move = std::get_if<MouseMove>(&event)) found.push_back(*move);
  }
  return found;
}

class SeamsX11Test : public test::FramebufferXvfbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->running());
    start_capture(CaptureSettings{5ms});
  }
  void TearDown() override { runner_.reset(); }

  void start_capture(CaptureSettings settings) {
    runner_.reset();
    capture_ = x11::make_x11_input_capture(server_->display(), std::move(settings));
    devices_ = std::make_unique<test::FakeDevices>(server_->display());
    XkbLockModifiers(devices_->display(), XkbUseCoreKbd, 0xFF, 0);
    XSync(devices_->display(), False);
    sink_.clear();
    runner_ = std::make_unique<CaptureThread>(*capture_, sink_);
    ASSERT_TRUE(runner_->status().has_value());
    ASSERT_TRUE(runner_->status()->ok()) << runner_->status()->error();
  }

  template <class Fn>
  auto on_capture_thread(Fn task) {
    std::promise<decltype(task())> result;
    auto future = result.get_future();
    sink_.post([&] { result.set_value(task()); });
    capture_->wake();
    EXPECT_EQ(future.wait_for(2s), std::future_status::ready);
    return future.get();
  }
  void leave_on_capture_thread() {
    on_capture_thread([&] {
      capture_->leave_exclusive();
      return 0;
    });
  }

  // Whether the X server auto-repeats the key.
  bool key_repeats(unsigned code) {
    XKeyboardState state{};
    XGetKeyboardControl(devices_->display(), &state);
    return ((static_cast<unsigned>(state.auto_repeats[code / 8]) >> (code % 8)) & 1u) != 0;
  }

  std::vector<CapturedEvent> wait_events(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return sink_.count() >= count; })) << "only " << sink_.count() << " events";
    return sink_.events();
  }
  // Waits for `count` moves in all and answers them.
  std::vector<MouseMove> wait_moves(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return moves(sink_.events()).size() >= count; }));
    return moves(sink_.events());
  }
  // One move that the capture reads alone, so its idea of the pointer is current afterwards.
  void settle_pointer_at(int x, int y) {
    devices_->place_pointer(x - 1, y);
    const std::size_t before = moves(sink_.events()).size();
    devices_->move_by(1, 0);
    wait_moves(before + 1);
    sink_.clear();
  }

  unsigned keycode(KeySym keysym) const { return devices_->keycode(keysym); }

  RecordingSink sink_;
  std::unique_ptr<InputCapture> capture_;
  std::unique_ptr<test::FakeDevices> devices_;
  std::unique_ptr<CaptureThread> runner_;
};

TEST_F(SeamsX11Test, KeypadKeysAreDigitsWithNumLockOnAndNavigationWithItOff) {
  struct Case {
    unsigned keycode;  // US evdev
    std::uint16_t with_num_lock, without;
  };
  const Case keys[] = {{79, 0x67, 0x24}, {80, 0x68, 0x26}, {90, 0x60, 0x2D}, {91, 0x6E, 0x2E}, {87, 0x61, 0x23}};
  const unsigned num_lock = XkbKeysymToModifiers(devices_->display(), XK_Num_Lock);
  ASSERT_NE(num_lock, 0u);
  std::vector<KeyChange> expected;
  for (bool on : {true, false}) {
    XkbLockModifiers(devices_->display(), XkbUseCoreKbd, num_lock, on ? num_lock : 0);
    for (const Case& c : keys) {
      devices_->tap(c.keycode);
      const std::uint16_t vk = on ? c.with_num_lock : c.without;
      expected.push_back({vk, true, false});
      expected.push_back({vk, false, false});
    }
  }
  wait_events(expected.size());
  EXPECT_EQ(key_changes(sink_.events()), expected);
}

TEST_F(SeamsX11Test, AKeyHeldAcrossAKeymapChangeIsReleasedAsTheKeyItWasPressedAs) {
  ASSERT_TRUE(set_layout(server_->display(), "us"));
  const unsigned y_key = 29;  // Y on QWERTY, Z on QWERTZ
  devices_->key(y_key, true);
  wait_events(1);
  ASSERT_TRUE(set_layout(server_->display(), "de"));
  devices_->key(y_key, false);
  devices_->tap(y_key);  // pressed afresh, it is the German key
  wait_events(4);
  const std::vector<KeyChange> expected = {{0x59, true, false}, {0x59, false, false}, {0x5A, true, false}, {0x5A, false, false}};
  EXPECT_EQ(key_changes(sink_.events()), expected);
  ASSERT_TRUE(set_layout(server_->display(), "us"));
}

// Every printable key, plain and shifted, typed on one machine and injected on another with the
// same layout gives the same character there.
TEST_F(SeamsX11Test, TheSameLayoutOnBothSidesTypesTheSameCharacters) {
  test::Xvfb client(1920, 1080);
  ASSERT_TRUE(client.running());
  auto opened = open_input_injector(client.display());
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto injector = std::move(opened.value());
  TypedKeys here(server_->display());
  TypedKeys there(client.display());

  // The number row, the three letter rows with their punctuation, and the key left of Z (ISO).
  std::vector<unsigned> printable;
  for (unsigned code = 10; code <= 21; ++code) printable.push_back(code);
  for (unsigned code = 24; code <= 35; ++code) printable.push_back(code);
  for (unsigned code = 38; code <= 49; ++code) printable.push_back(code);
  for (unsigned code = 51; code <= 61; ++code) printable.push_back(code);
  printable.push_back(94);
  const unsigned shift = 50;

  struct Layout {
    std::string name;
    unsigned group;
  };
  for (const Layout& layout : {Layout{"us", 0}, Layout{"de", 0}, Layout{"fr", 0}, Layout{"gb", 0}, Layout{"ru", 0},
                               Layout{"us,ru", 0}, Layout{"us,ru", 1}}) {
    SCOPED_TRACE(layout.name + " group " + std::to_string(layout.group));
    ASSERT_TRUE(set_layout(server_->display(), layout.name));
    ASSERT_TRUE(set_layout(client.display(), layout.name));
    XkbLockGroup(devices_->display(), XkbUseCoreKbd, layout.group);
    XkbLockGroup(there.display(), XkbUseCoreKbd, layout.group);
    XSync(there.display(), False);
    sink_.clear();
    here.clear();
    there.clear();
    std::size_t presses = 0;
    for (bool shifted : {false, true}) {
      for (unsigned code : printable) {
        if (shifted) devices_->key(shift, true);
        devices_->tap(code);
        if (shifted) devices_->key(shift, false);
        presses += shifted ? 2 : 1;
      }
    }
    auto keys = key_changes(wait_events(presses * 2));
    ASSERT_EQ(keys.size(), presses * 2);
    for (const KeyChange& key : keys) ASSERT_TRUE(injector->key(key.vk, key.down)) << key.vk;
    const auto typed_here = here.wait_typed(printable.size() * 2);
    const auto typed_there = there.wait_typed(printable.size() * 2);
    ASSERT_EQ(typed_here.size(), printable.size() * 2);
    ASSERT_EQ(typed_there.size(), typed_here.size());
    int wrong = 0;
    for (std::size_t i = 0; i < typed_here.size(); ++i) {
      if (typed_here[i] == typed_there[i]) continue;
      ++wrong;
      ADD_FAILURE() << "key " << printable[i % printable.size()] << (i >= printable.size() ? " shifted" : "")
                    << ": typed " << XKeysymToString(typed_here[i]) << ", arrived "
                    << (XKeysymToString(typed_there[i]) ? XKeysymToString(typed_there[i]) : "?");
    }
    EXPECT_EQ(wrong, 0);
    XkbLockGroup(devices_->display(), XkbUseCoreKbd, 0);
    XSync(devices_->display(), False);
  }
  ASSERT_TRUE(set_layout(server_->display(), "us"));
}


// Moves read together keep their own points: a burst towards the edge reaches past it at the move
// that crosses, every time, and so does a push after it and a diagonal push into a corner.
TEST_F(SeamsX11Test, AnUnpacedBurstReachesPastTheEdgeAtTheMoveThatCrosses) {
  const int w = server_->width(), h = server_->height();
  int crossed = 0;
  for (int round = 0; round < 10; ++round) {
    settle_pointer_at(w - 100, 500);
    for (int i = 0; i < 15; ++i) XTestFakeRelativeMotionEvent(devices_->display(), 10, 0, CurrentTime);
    XSync(devices_->display(), False);
    auto burst = wait_moves(15);
    ASSERT_EQ(burst.size(), 15u);
    std::vector<double> want, got;
    double x = w - 100;
    for (int i = 0; i < 15; ++i) {
      x += 10;
      want.push_back(x);
      got.push_back(burst[static_cast<std::size_t>(i)].point.x);
      x = std::min(x, w - 1.0);  // the server clamps; the next move starts from the edge
    }
    EXPECT_EQ(got, want) << "round " << round;
    if (burst[9].point.x > w - 1 && burst[8].point.x <= w - 1) ++crossed;
    // Pushed again after the burst (as after a refused crossing): past the edge by the push.
    sink_.clear();
    devices_->move_by(5, 0);
    auto push = wait_moves(1);
    EXPECT_EQ(push[0].point.x, w - 1 + 5.0);
  }
  EXPECT_EQ(crossed, 10);

  settle_pointer_at(w - 50, h - 50);
  for (int i = 0; i < 8; ++i) XTestFakeRelativeMotionEvent(devices_->display(), 10, 10, CurrentTime);
  XSync(devices_->display(), False);
  auto corner = wait_moves(8);
  ASSERT_EQ(corner.size(), 8u);
  EXPECT_EQ(corner[4].point, (PhysicalPoint{w - 50 + 50.0, h - 50 + 50.0})) << "the move that reaches the corner";
  EXPECT_EQ(corner[4].dx, 10);
  EXPECT_EQ(corner[4].dy, 10);
}

// XTest absolute moves (VNC servers, our own injection) report positions, not movements.
TEST_F(SeamsX11Test, AbsoluteXTestMovesAreTakenAsPositions) {
  const int w = server_->width();
  settle_pointer_at(3000, 540);
  XTestFakeMotionEvent(devices_->display(), -1, w - 1, 540, CurrentTime);
  XSync(devices_->display(), False);
  auto move = wait_moves(1);
  EXPECT_EQ(move[0], (MouseMove{{w - 1.0, 540}, w - 1.0 - 3000, 0}));

  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({1000, 500}); }), ExclusiveResult::Entered);
  sink_.clear();
  XTestFakeMotionEvent(devices_->display(), -1, 1010, 505, CurrentTime);
  XSync(devices_->display(), False);
  wait_moves(1);
  devices_->move_by(3, 2);  // a relative move from the same device still counts as a movement
  auto remote = wait_moves(2);
  EXPECT_EQ(remote[0], (MouseMove{{1010, 505}, 10, 5}));
  EXPECT_EQ(remote[1], (MouseMove{{1003, 502}, 3, 2}));
  leave_on_capture_thread();
}

// The one XTest pointer carries absolute and relative moves: pushes read together after an
// absolute move are movements again, and the last reaches past the edge.
TEST_F(SeamsX11Test, RelativeXTestMovesAfterAnAbsoluteOneAreMovementsAgain) {
  const int w = server_->width();
  settle_pointer_at(600, 400);
  XTestFakeMotionEvent(devices_->display(), -1, w - 21, 400, CurrentTime);
  XSync(devices_->display(), False);
  ASSERT_EQ(wait_moves(1)[0].point, (PhysicalPoint{w - 21.0, 400}));
  // The capture thread is held while both pushes happen, so that it reads them at once.
  test::CaptureHold hold(sink_, *capture_);
  devices_->move_by(10, 0);
  devices_->move_by(30, 0);
  hold.release();
  const auto pushed = wait_moves(3);
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[1], (MouseMove{{w - 11.0, 400}, 10, 0}));
  EXPECT_EQ(pushed[2], (MouseMove{{w + 19.0, 400}, 30, 0}));
}

TEST_F(SeamsX11Test, ButtonsFollowThePointersButtonMap) {
  Display* d = devices_->display();
  unsigned char normal[32] = {};
  const int count = XGetPointerMapping(d, normal, sizeof normal);
  ASSERT_GE(count, 9);
  unsigned char left_handed[32];
  std::copy(normal, normal + count, left_handed);
  std::swap(left_handed[0], left_handed[2]);  // left-handed
  std::swap(left_handed[3], left_handed[4]);  // natural scrolling
  ASSERT_EQ(XSetPointerMapping(d, left_handed, count), MappingSuccess);
  XSync(d, False);
  devices_->place_pointer(20, 20);
  for (unsigned button : {1u, 3u, 2u, 4u}) {
    devices_->button(button, true);
    devices_->button(button, false);
  }
  const std::vector<CapturedEvent> expected = {
      MouseButtonChange{MouseButton::Right, true}, MouseButtonChange{MouseButton::Right, false},
      MouseButtonChange{MouseButton::Left, true},  MouseButtonChange{MouseButton::Left, false},
      MouseButtonChange{MouseButton::Middle, true}, MouseButtonChange{MouseButton::Middle, false},
      MouseWheel{-120, false}};
  auto events = wait_events(expected.size());
  XSetPointerMapping(d, normal, count);
  XSync(d, False);
  EXPECT_EQ(events, expected);
}

TEST_F(SeamsX11Test, LockModifiersAndTheGroupComeBackAtTheReturn) {
  ASSERT_TRUE(set_layout(server_->display(), "us,ru"));
  Display* d = devices_->display();
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
  devices_->tap(keycode(XK_Caps_Lock));
  devices_->tap(keycode(XK_Num_Lock));
  XkbLockGroup(d, XkbUseCoreKbd, 1);  // as a group switch key typed for the remote would
  XkbStateRec during{};
  XkbGetState(d, XkbUseCoreKbd, &during);
  EXPECT_NE(during.locked_mods, 0);
  EXPECT_EQ(during.locked_group, 1);
  leave_on_capture_thread();
  XkbStateRec after{};
  // The capture's requests and ours reach the server on two connections: poll for them.
  EXPECT_TRUE(eventually([&] {
    XkbGetState(d, XkbUseCoreKbd, &after);
    return after.locked_mods == 0 && after.locked_group == 0;
  })) << "locked modifiers " << int{after.locked_mods} << ", group " << int{after.locked_group};
  ASSERT_TRUE(set_layout(server_->display(), "us"));
}

// A key held at the return does not repeat into the program with the focus, which has the
// keyboard again at once: a key typed right after the return reaches it. The held key's release is
// handed on marked as already told to the remote, and its auto-repeat comes back with it.
TEST_F(SeamsX11Test, AKeyHeldAtTheReturnDoesNotRepeatLocally) {
  TypedKeys program(server_->display());
  Display* d = devices_->display();
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 50, 20);
  XSync(d, False);
  const unsigned a = keycode(XK_a), b = keycode(XK_b);
  ASSERT_TRUE(key_repeats(a));
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
  devices_->key(a, true);
  wait_events(1);
  leave_on_capture_thread();
  EXPECT_FALSE(key_repeats(a));
  devices_->tap(b);
  std::this_thread::sleep_for(300ms);  // many times the repeat delay
  devices_->key(a, false);
  EXPECT_EQ(program.wait_typed(1), std::vector<KeySym>{XK_b});
  const std::vector<KeyChange> expected = {
      {0x41, true, false}, {0x42, true, false}, {0x42, false, false}, {0x41, false, false, false}};
  wait_events(4);
  EXPECT_EQ(key_changes(sink_.events()), expected);
  EXPECT_TRUE(key_repeats(a));
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
  XSync(d, False);
}

// A key held on the keyboard across the return, with no other key pressed after it, gives the
// program with the focus no repeat, however long it stays held, at every return.
TEST_F(SeamsX11Test, AKeyHeldOnTheKeyboardAtTheReturnGivesTheFocusedProgramNoRepeat) {
  TypedKeys program(server_->display());
  PhysicalKeyboard keyboard(server_->display());
  ASSERT_TRUE(keyboard.open());
  Display* d = devices_->display();
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 50, 20);
  XSync(d, False);
  const unsigned a = keycode(XK_a);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("return " + std::to_string(round));
    program.clear();
    sink_.clear();
    EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
    keyboard.key(a, true);
    wait_events(1);
    std::this_thread::sleep_for(80ms);  // past the repeat delay: XKB repeats the key already
    leave_on_capture_thread();
    std::this_thread::sleep_for(200ms);  // ten repeat intervals
    EXPECT_EQ(program.typed_now(), std::vector<KeySym>{});
    keyboard.key(a, false);
    EXPECT_TRUE(eventually([&] { return key_repeats(a); }));
  }
  XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
  XSync(d, False);
}

// A modifier held for the remote across the return stays down here: a key typed next, on the same
// keyboard, takes it (copy there with Ctrl held, come back, paste here), on the keyboard's own
// device and on the XTest device alike, at every return.
TEST_F(SeamsX11Test, AModifierHeldAcrossTheReturnAppliesToTheNextKeyHere) {
  TypedKeys program(server_->display());
  PhysicalKeyboard keyboard(server_->display());
  ASSERT_TRUE(keyboard.open());
  struct Case {
    const char* name;
    KeySym modifier;
    bool physical;
    KeySym typed;
    unsigned state;
  };
  const Case cases[] = {{"Ctrl on the keyboard", XK_Control_L, true, XK_v, ControlMask},
                        {"Ctrl on the XTest device", XK_Control_L, false, XK_v, ControlMask},
                        {"Shift on the keyboard", XK_Shift_L, true, XK_V, ShiftMask},
                        {"Shift on the XTest device", XK_Shift_L, false, XK_V, ShiftMask}};
  const unsigned v = keycode(XK_v);
  for (const Case& c : cases) {
    const unsigned modifier = keycode(c.modifier);
    auto press = [&](unsigned code, bool down) { c.physical ? keyboard.key(code, down) : devices_->key(code, down); };
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", return " + std::to_string(round));
      program.clear();
      sink_.clear();
      EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
      press(modifier, true);
      wait_events(1);
      leave_on_capture_thread();
      press(v, true);
      press(v, false);
      EXPECT_EQ(program.wait_typed(1), std::vector<KeySym>{c.typed});
      const std::vector<unsigned> states = program.states_now();
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0] & (ControlMask | ShiftMask), c.state);
      press(modifier, false);
    }
  }
}

// A key typed on the keyboard right after the returning move, read by the capture before the grab
// ended, reaches the program with the focus: read in one batch with the move, or a millisecond on,
// released at once or still held when it is played again.
TEST_F(SeamsX11Test, AKeyTypedRightAfterTheReturningMoveReachesTheFocusedProgram) {
  TypedKeys program(server_->display());
  PhysicalKeyboard keyboard(server_->display());
  ASSERT_TRUE(keyboard.open());
  const unsigned b = keycode(XK_b);
  // A held key's own repeat comes too late to stand in for its typing.
  XkbSetAutoRepeatRate(devices_->display(), XkbUseCoreKbd, 5000, 40);
  XSync(devices_->display(), False);
  for (int round = 0; round < 40; ++round) {
    const bool held = round >= 20;
    SCOPED_TRACE("return " + std::to_string(round) + (held ? ", key held" : ""));
    program.clear();
    EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
    {
      // The move back leaves exclusive mode from inside its event, as the return through the entry
      // edge does.
      test::CaptureHold hold(sink_, *capture_);
      sink_.set_on_each([&](const CapturedEvent& event) {
        const auto* move = std::get_if<MouseMove>(&event);
        if (move != nullptr && move->dx < 0 && capture_->exclusive()) capture_->leave_exclusive();
      });
      devices_->move_by(-30, 0);
      if (round % 2 == 1) std::this_thread::sleep_for(1ms);
      keyboard.key(b, true);
      if (!held) keyboard.key(b, false);
    }
    EXPECT_EQ(program.wait_typed(1), std::vector<KeySym>{XK_b});
    if (held) keyboard.key(b, false);
    EXPECT_TRUE(eventually([&] { return !capture_->exclusive(); }));
    on_capture_thread([&] {
      sink_.set_on_each({});
      return 0;
    });
  }
  XkbSetAutoRepeatRate(devices_->display(), XkbUseCoreKbd, 660, 40);
  XSync(devices_->display(), False);
}

// The keys left without auto-repeat are recorded while they are held, turned on again when capture
// stops, and, when a crash left them off, at the next start from the record.
TEST_F(SeamsX11Test, KeysLeftWithoutRepeatAreRecordedAndRestored) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velto-seams-" + std::to_string(getpid()));
  const std::filesystem::path record = folder / "keys-without-repeat";
  CaptureSettings settings{5ms};
  settings.key_repeat_record = record;
  start_capture(settings);
  const unsigned a = keycode(XK_a);
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
  devices_->key(a, true);
  wait_events(1);
  leave_on_capture_thread();
  EXPECT_FALSE(key_repeats(a));
  EXPECT_EQ(platform::read_whole_file(record), std::to_string(a) + "\n");
  runner_.reset();  // capture stops with the key still held
  EXPECT_TRUE(key_repeats(a));
  EXPECT_FALSE(std::filesystem::exists(record));
  devices_->key(a, false);

  // What a crashed run left: the key off and recorded.
  XKeyboardControl off{};
  off.key = static_cast<int>(a);
  off.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(devices_->display(), KBKey | KBAutoRepeatMode, &off);
  XSync(devices_->display(), False);
  ASSERT_TRUE(platform::replace_file(record, std::to_string(a) + "\n", 0600));
  start_capture(settings);
  EXPECT_TRUE(key_repeats(a));
  EXPECT_FALSE(std::filesystem::exists(record));
  std::filesystem::remove_all(folder);
}

// A button pressed for the remote and held at the return keeps the pointer grabbed until it is up,
// so that its release reaches no local program.
TEST_F(SeamsX11Test, AButtonHeldAtTheReturnKeepsThePointerUntilItIsUp) {
  Display* d = devices_->display();
  auto pointer_free = [&] {
    const bool free = XGrabPointer(d, XDefaultRootWindow(d), False, ButtonReleaseMask, GrabModeAsync, GrabModeAsync,
                                   None, None, CurrentTime) == GrabSuccess;
    XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    return free;
  };
  EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
  devices_->button(3, true);
  wait_events(1);
  leave_on_capture_thread();
  EXPECT_FALSE(pointer_free());
  devices_->button(3, false);
  EXPECT_TRUE(eventually(pointer_free));
}

// A screen locker's grab fails while ours is held: exclusive mode ends when the session locks, is
// asked to lock, or reaches the screen saver's idle time-out, each learnt from its event (the loop
// has no tick of its own here). The desktop probe tells its listeners of the same changes.
TEST_F(SeamsX11Test, ExclusiveModeEndsForASessionLockAndTheScreenSaverTimeOut) {
  auto lock = std::make_shared<fake::FakeSessionLock>();
  CaptureSettings settings{10s};
  settings.session_lock = lock;
  start_capture(settings);
  Display* locker = devices_->display();
  auto locker_grabs = [&] {
    const int result = XGrabKeyboard(locker, XDefaultRootWindow(locker), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XUngrabKeyboard(locker, CurrentTime);
    XSync(locker, False);
    return result == GrabSuccess;
  };
  struct Case {
    const char* what;
    std::function<void()> lock_it;
  };
  const Case cases[] = {
      {"locked", [&] { lock->set_locked(true); }},
      {"asked to lock", [&] { lock->request_lock(); }},
      {"screen saver time-out", [&] {
         XSetScreenSaver(locker, 1, 0, DontPreferBlanking, AllowExposures);
         XSync(locker, False);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lock->set_locked(false);
    EXPECT_EQ(on_capture_thread([&] { return capture_->enter_exclusive({800, 400}); }), ExclusiveResult::Entered);
    EXPECT_FALSE(locker_grabs());
    c.lock_it();
    EXPECT_TRUE(eventually([&] { return !capture_->exclusive(); }, 5s));
    EXPECT_TRUE(locker_grabs());
  }
  XSetScreenSaver(locker, 0, 0, DontPreferBlanking, AllowExposures);
  XForceScreenSaver(locker, ScreenSaverReset);
  XSync(locker, False);
  auto desktop = x11::make_x11_input_desktop(server_->display(), lock);
  std::atomic<int> told{0};
  EXPECT_EQ(desktop->input_desktop_name(), std::optional<std::string>("default"));
  std::shared_ptr<void> watch = desktop->on_change([&] { ++told; });
  ASSERT_NE(watch, nullptr);
  lock->set_locked(true);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(desktop->input_desktop_name(), std::optional<std::string>("locked"));
  lock->set_locked(false);
  EXPECT_EQ(desktop->input_desktop_name(), std::optional<std::string>("default"));
  XForceScreenSaver(locker, ScreenSaverActive);
  XSync(locker, False);
  EXPECT_TRUE(eventually([&] { return told.load() == 3; }, 5s)) << told.load();
  EXPECT_EQ(desktop->input_desktop_name(), std::optional<std::string>("screen-saver"));
  XForceScreenSaver(locker, ScreenSaverReset);
  XSync(locker, False);
  EXPECT_TRUE(eventually([&] { return told.load() == 4; }, 5s)) << told.load();
  EXPECT_EQ(desktop->input_desktop_name(), std::optional<std::string>("default"));
  watch.reset();
  lock->set_locked(true);
  EXPECT_EQ(told.load(), 4) << "told after the watch ended";
  lock->set_locked(false);
}

// The X server going away ends capture, not the process: run returns, exclusive mode is over, the
// injector refuses and the cursor says it cannot answer.
TEST(SeamsX11ConnectionLoss, KillingTheServerStopsCaptureAndKeepsTheProcess) {
  auto server = std::make_unique<test::Xvfb>(1920, 1080);
  ASSERT_TRUE(server->running());
  const std::string display = server->display();
  auto capture = x11::make_x11_input_capture(display, CaptureSettings{5ms});
  RecordingSink sink;
  auto runner = std::make_unique<CaptureThread>(*capture, sink);
  ASSERT_TRUE(runner->status() && runner->status()->ok());
  std::promise<ExclusiveResult> entered;
  sink.post([&] { entered.set_value(capture->enter_exclusive({100, 100})); });
  ASSERT_EQ(entered.get_future().get(), ExclusiveResult::Entered);
  auto injector = open_input_injector(display);
  ASSERT_TRUE(injector.ok());
  auto cursor = x11::open_x11_cursor(display);
  ASSERT_TRUE(cursor.ok());
  auto desktop = x11::make_x11_input_desktop(display);
  ASSERT_TRUE(desktop->input_desktop_name().has_value());
  X11MonitorSource monitors(display);
  ASSERT_TRUE(monitors.monitors().ok());

  server.reset();
  EXPECT_TRUE(eventually([&] { return runner->returned(); }, 5s)) << "capture still running";
  EXPECT_FALSE(capture->exclusive());
  EXPECT_TRUE(eventually([&] { return !(*injector)->key(0x41, true).accepted; }, 5s));
  EXPECT_FALSE((*injector)->move_absolute(10, 10).accepted);
  EXPECT_TRUE(eventually([&] { return !(*cursor)->position().has_value(); }, 5s));
  EXPECT_FALSE((*cursor)->warp({1, 1}));
  // The desktop probe and the monitors connect afresh to answer; another server started on this
  // machine meanwhile may have taken the display number, so only the cursor's and the injector's
  // kept connections are checked here.
  runner.reset();
  injector->reset();
}

}  // namespace
}  // namespace velto::platform
