// Auto-repeat turned off for single keys: a key held for a remote when control comes back must not
// repeat into the local program with the focus, though the keyboard is no longer grabbed. The X
// server keeps this state when this program ends, even by a crash, so the keycodes turned off are
// recorded in a file and turned on again from it at the next start.
#pragma once

#include <filesystem>
#include <set>

struct _XDisplay;

namespace velto::platform::x11 {

class HeldKeyRepeat {
 public:
  // `record` empty: nothing is recorded. Turns on what an earlier run left recorded.
  HeldKeyRepeat(_XDisplay* display, std::filesystem::path record);
  // Turns every key it turned off on again.
  ~HeldKeyRepeat();
  HeldKeyRepeat(const HeldKeyRepeat&) = delete;
  HeldKeyRepeat& operator=(const HeldKeyRepeat&) = delete;

  // Turns auto-repeat off for those of the keycodes that repeat now.
  void turn_off(const std::set<unsigned>& keycodes);
  // Turns it on again for a keycode this object turned off.
  void restore(unsigned keycode);
  const std::set<unsigned>& turned_off() const { return off_; }

 private:
  void set_repeat(unsigned keycode, bool on);
  void save() const;

  _XDisplay* display_;
  std::filesystem::path record_;
  std::set<unsigned> off_;
};

}  // namespace velto::platform::x11
