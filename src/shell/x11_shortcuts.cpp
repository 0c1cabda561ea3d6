/*
 * Turns shortcut texts into X11 key grabs, and key events back into shortcuts. Registering
 * resolves a text to a keycode and modifiers, grabs them and stores the grab under its text;
 * reading compares each new press with the stored grabs. Xlib reports a refused grab only later,
 * through the error listener, which leaves the code in `last_error_` for registration to check
 * after a sync. No lock guards this shared state, so calls on one object must not overlap.
 */
#include "shell/x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro; velto::Status is meant below

#include <array>

#include "layout/hotkey.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/x11_error.hpp"
#include "shell/global_shortcuts.hpp"

namespace velto::shell {
namespace {

// Caps Lock and Num Lock (Mod2 on every common keymap) in every combination.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers that count when a press is compared; the lock bits are left out, so they cannot
// spoil a match.
constexpr unsigned kShortcutModifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

unsigned modifier_mask(const platform::Shortcut& shortcut) {
  return (shortcut.control ? ControlMask : 0u) | (shortcut.alt ? Mod1Mask : 0u) | (shortcut.shift ? ShiftMask : 0u) |
         (shortcut.super ? Mod4Mask : 0u);
}

}  // namespace

Result<std::unique_ptr<X11Shortcuts>> X11Shortcuts::open(const std::string& display_name) {
  platform::x11::DisplayHandle display = platform::x11::open_display(display_name);
  if (!display) return fail("open display " + display_name + " failed");
  return std::unique_ptr<X11Shortcuts>(new X11Shortcuts(std::move(display)));
}

X11Shortcuts::X11Shortcuts(platform::x11::DisplayHandle display)
    : display_holder_(std::move(display)), display_(display_holder_.get()) {
  // The listener captures `this`, so the object must stay at its address until the destructor
  // removes the listener.
  error_listener_ = platform::x11::add_error_listener(display_, [this](const platform::x11::XErrorInfo& error) {
    last_error_ = error.error_code;
    last_error_text_ = error.text;
  });
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display_, True, &supported);  // a held key repeats presses only
  XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
}

X11Shortcuts::~X11Shortcuts() {
  // On a lost connection there is nothing to ungrab, but the listener is still removed, as it
  // points to this object. The display itself closes after this body, when `display_holder_` is
  // destroyed.
  if (!lost()) {
    for (const auto& [text, grab] : grabs_) ungrab(grab);
    XSync(display_, False);
  }
  platform::x11::remove_error_listener(error_listener_);
}

bool X11Shortcuts::lost() const { return platform::x11::connection_lost(display_); }

Result<platform::Shortcut> X11Shortcuts::parse_shortcut(const std::string& text) const {
  return parse_shortcut_text(text);
}

Status X11Shortcuts::register_shortcut(const std::string& text) {
  auto shortcut = parse_shortcut_text(text);
  if (!shortcut) return shortcut.failure();
  if (lost()) return fail("grab " + text + " failed: the connection to the X server was lost");
  if (grabs_.contains(text)) return fail(text + " is already registered");
  auto keysym = platform::x11::vk_to_keysym(layout::hotkey_virtual_key(hotkey_word_of_key(shortcut->key)));
  // Zero means "none" for both keysym and keycode, so one test below covers an unknown key and a
  // key absent from this keyboard.
  KeyCode keycode = keysym == 0 ? 0 : XKeysymToKeycode(display_, keysym);
  if (keycode == 0) return fail("no key of this keyboard types " + shortcut->key);
  Grab grab{keycode, modifier_mask(*shortcut), *shortcut};
  // Errors of earlier requests arrive during this sync and are then cleared, so that they are not
  // blamed on the grabs below. False keeps queued key events for read_presses.
  XSync(display_, False);
  last_error_ = 0;
  for (unsigned variant : kLockVariants) {
    XGrabKey(display_, keycode, grab.modifiers | variant, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
  }
  // XGrabKey only queues its request; this round trip brings in any refusal before `last_error_`
  // is read.
  XSync(display_, False);
  if (last_error_ != 0) {
    std::string cause = last_error_ == BadAccess ? "another program holds it" : last_error_text_;
    // Some lock variants may have been granted before one was refused, so all are given back.
    ungrab(grab);
    XSync(display_, False);
    return fail("grab " + text + " failed: " + cause);
  }
  grabs_.emplace(text, grab);
  return success();
}

Status X11Shortcuts::unregister_shortcut(const std::string& text) {
  auto found = grabs_.find(text);
  if (found == grabs_.end()) return fail(text + " is not registered");
  if (!lost()) {
    ungrab(found->second);
    XSync(display_, False);
  }
  // Also done after a lost connection, since the X server drops a client's grabs when its
  // connection closes.
  grabs_.erase(found);
  return success();
}

void X11Shortcuts::ungrab(const Grab& grab) {
  for (unsigned variant : kLockVariants) {
    XUngrabKey(display_, static_cast<int>(grab.keycode), grab.modifiers | variant, DefaultRootWindow(display_));
  }
}

int X11Shortcuts::connection_fd() const { return ConnectionNumber(display_); }

std::vector<platform::Shortcut> X11Shortcuts::read_presses() {
  std::vector<platform::Shortcut> presses;
  // XNextEvent would block on an empty queue, so it is called only while events are pending.
  while (!lost() && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == KeyRelease) {
      // Goes by keycode alone, so the key is freed even when its modifiers were let go first.
      held_keys_.erase(event.xkey.keycode);
      continue;
    }
    if (event.type != KeyPress) continue;
    if (!held_keys_.insert(event.xkey.keycode).second) continue;  // autorepeat of a held key
    // With Control and Num Lock down the state is 4 | 16 = 20; the mask leaves 4, which equals the
    // grab's stored modifiers.
    const unsigned modifiers = event.xkey.state & kShortcutModifiers;
    for (const auto& [text, grab] : grabs_) {
      if (grab.keycode == event.xkey.keycode && grab.modifiers == modifiers) {
        presses.push_back(grab.shortcut);
        break;
      }
    }
  }
  return presses;
}

}  // namespace velto::shell
