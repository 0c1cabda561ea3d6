// The XKB keyboard of one connection as key identity needs it: the keysyms of every group, the
// current group and modifiers (kept current from XkbStateNotify), and the key identity table of
// the current group (see keymap.hpp). Owned by one thread, like the connection it reads.
#pragma once

#include <array>
#include <cstdint>

#include "platform/x11/keymap.hpp"

struct _XDisplay;
struct _XkbDesc;
union _XEvent;

namespace velto::platform::x11 {

class KeyboardMap {
 public:
  // Selects the XKB map and state notices on `display` and reads both.
  explicit KeyboardMap(_XDisplay* display);
  ~KeyboardMap();
  KeyboardMap(const KeyboardMap&) = delete;
  KeyboardMap& operator=(const KeyboardMap&) = delete;

  bool available() const { return xkb_event_ >= 0; }
  // Takes an XKB notice (map or state change); false for any other event.
  bool handle_event(const _XEvent& event);
  // Reads the keymap again (after a core MappingNotify).
  void reload();

  // The real modifier that Num Lock sets.
  unsigned num_lock_mask() const { return num_lock_mask_; }

  // The keysym at `level` of the current group (wrapped into the key's groups); 0 when none.
  KeySymValue keysym(unsigned keycode, unsigned level = 0) const;
  // The keysym the key types in the current state (group and modifiers), 0 when none.
  KeySymValue translate(unsigned keycode) const;
  const KeyIdentity& identity() const { return identities_[group_ & 3]; }
  // How many times the keymap was read; it grows with every keymap change seen.
  std::uint64_t loads() const { return loads_; }

 private:
  void load();
  void read_state();
  KeySymValue keysym_in_group(unsigned keycode, unsigned group, unsigned level) const;

  _XDisplay* const display_;
  _XkbDesc* xkb_ = nullptr;
  int xkb_event_ = -1;
  unsigned group_ = 0;
  unsigned modifiers_ = 0;  // effective: base, latched and locked
  unsigned num_lock_mask_ = 0;
  std::uint64_t loads_ = 0;
  std::array<KeyIdentity, 4> identities_;
};

}  // namespace velto::platform::x11
