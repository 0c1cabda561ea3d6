// Auto-repeat turned off for single keys: a key held for a remote when control comes back must not
// repeat into the local program with the focus, though the keyboard is no longer grabbed (an older
// build also turned injected keys off this way). The X server keeps this state when this program
// ends, even by a crash, so the keycodes turned off are recorded in a file and turned on again
// from it at the next start. A key whose auto-repeat was off already is never touched: it stays off.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

struct _XDisplay;

namespace velto::platform::x11 {

// The names of the records: the capture's keys held across a return, and the injector's (an older
// build turned injected keys off one by one; its record is still read).
inline constexpr std::string_view kCaptureKeyRepeatRecord = "keys-without-repeat";
inline constexpr std::string_view kInjectorKeyRepeatRecord = "injected-keys-without-repeat";

// The record of one user of this class (`name`, e.g. "keys-without-repeat") for $DISPLAY, in the
// login session's runtime folder: the X server's state it repairs lives as long as the session.
// Empty without XDG_RUNTIME_DIR.
std::filesystem::path key_repeat_record_path(std::string_view name);

// Turns on again, on a connection of its own, what an earlier run left recorded, so that the
// keyboard's settings read after it are the user's.
void restore_recorded_key_repeat(const std::string& display_name, const std::filesystem::path& record);

class HeldKeyRepeat {
 public:
  // `record` empty: nothing is recorded. Turns on what an earlier run left recorded.
  HeldKeyRepeat(_XDisplay* display, std::filesystem::path record);
  // Turns every key it turned off on again.
  ~HeldKeyRepeat();
  HeldKeyRepeat(const HeldKeyRepeat&) = delete;
  HeldKeyRepeat& operator=(const HeldKeyRepeat&) = delete;

  // Turns auto-repeat off for those of the keycodes that repeat now, and answers those that repeat
  // in the keyboard's settings (the ones it turned off, now or before).
  std::set<unsigned> turn_off(const std::set<unsigned>& keycodes);
  // Turns it on again for a keycode this object turned off.
  void restore(unsigned keycode);

 private:
  void set_repeat(unsigned keycode, bool on);
  void save();

  _XDisplay* display_;
  std::filesystem::path record_;
  std::set<unsigned> off_;
  // What the record lists: every key turned off since it was written, so that a key pressed again
  // costs no write. Turning on a listed key that repeats already changes nothing.
  std::set<unsigned> recorded_;
};

}  // namespace velto::platform::x11
