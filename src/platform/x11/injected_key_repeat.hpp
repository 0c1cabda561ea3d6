// The X server's own repeat of keys injected with XTest, turned off on the XTest keyboard alone, so
// that an injected key repeats only as the controller repeats it while the user's keyboards keep
// theirs. XKB's RepeatKeys control is kept per device, and the master keyboard works on a copy of
// the controls of the device that typed last, taken when another device types: a change on the
// XTest keyboard right after an XTest key would wait for another device. So the master is set too,
// which sets every device attached to it, and the others are put back at once, the server grabbed
// meanwhile so that the user's own change cannot fall between and be undone. Core keyboard
// requests (`xset r on`) turn it on again everywhere: that is noticed and it is turned off again
// before the next injected key; `xset r off` is the user's wish, kept at exit. Nothing here changes
// per key: no keymap notice goes out.
#pragma once

#include <array>
#include <cstdint>

struct _XDisplay;
union _XEvent;

namespace velto::platform::x11 {

class InjectedKeyRepeat {
 public:
  // Finds the XTest keyboard and selects the notices of its controls; reads the user's setting.
  explicit InjectedKeyRepeat(_XDisplay* display);
  // Gives the XTest keyboard the user's setting again when it turned it off.
  ~InjectedKeyRepeat();
  InjectedKeyRepeat(const InjectedKeyRepeat&) = delete;
  InjectedKeyRepeat& operator=(const InjectedKeyRepeat&) = delete;

  // Takes a notice of the XTest keyboard's or the user's keyboard's controls; false for any other
  // event.
  bool handle_event(const _XEvent& event);
  // Before an injected press: turns the repeat off when the user's setting has it on and it is not
  // off already. Answers whether it changed anything.
  bool before_press();
  // Whether this object has it off now (what a crash would leave).
  bool turned_off() const { return turned_off_; }
  // Whether the key auto-repeats in the user's settings: the repeat on, and the key's own bit.
  bool repeats(unsigned keycode) const;

  // Gives the XTest keyboard the user's setting on a connection that has no such object (after a
  // crash).
  static void restore(_XDisplay* display);

 private:
  _XDisplay* display_;
  int device_ = -1;  // the XTest keyboard's XInput id; -1: none found
  int user_device_ = -1;  // another keyboard attached to the same master; -1: none
  int xkb_event_ = -1;
  bool user_repeats_ = true;
  bool turned_off_ = false;
  unsigned long own_from_ = 0, own_to_ = 0;  // the serials of the requests of the last change
  std::array<std::uint8_t, 32> per_key_{};
};

}  // namespace velto::platform::x11
