// Windows virtual-key codes <-> X keysyms and US-position X keycodes (Linux KEY_* + 8).
// Pure tables: no display needed. Keysyms are plain numbers here so that callers need not
// pull in the X headers and their macros.
//
// Injection (virtual key -> X key): positional keys (digits, keypad, OEM punctuation, right Alt)
// go by their US keycode when that keycode carries a keysym, as Windows keeps them on the same
// physical key whatever the layout; every other key goes by its keysym.
// Capture (X key -> virtual key): `vk_for_keycode` with the keysym at group 0 level 0.
#pragma once

#include <cstdint>
#include <span>

namespace velto::platform::x11 {

using KeySymValue = std::uint32_t;  // an X KeySym; 0 is NoSymbol

struct KeyMapEntry {
  std::uint16_t vk;         // Windows virtual-key code
  KeySymValue keysym;       // the keysym the key types at level 0
  std::uint8_t us_keycode;  // X keycode of the key on a US evdev keyboard, 0 when none
  bool positional;          // inject by us_keycode first
  bool alias;               // generic code (VK_SHIFT, VK_PRINT, ...): never the answer of a reverse lookup
};

// Every virtual-key code the tables know, in code order.
std::span<const KeyMapEntry> key_map_entries();

// The entry of a virtual-key code, or nullptr.
const KeyMapEntry* find_vk(std::uint16_t vk);

// The keysym of a virtual-key code; 0 when the code has none.
KeySymValue vk_to_keysym(std::uint16_t vk);
// The virtual-key code of a keysym; left/right modifiers give their sided codes, keypad
// navigation keysyms (Num Lock off) give the navigation codes, upper-case letters the letter.
// 0 when the keysym has none.
std::uint16_t keysym_to_vk(KeySymValue keysym);

// The US-position keycode of a virtual-key code, 0 when none.
unsigned vk_to_us_keycode(std::uint16_t vk);
// The virtual-key code of the key at a US-position keycode, 0 when none.
std::uint16_t us_keycode_to_vk(unsigned keycode);

// Capture: the virtual-key code for a pressed X key. Digits and OEM punctuation go by position
// (VK_1 is the number row and VK_OEM_1 the key right of L whatever the layout types there);
// other keys by the keysym; a keysym without a code (Cyrillic, ...) falls back to the position.
// 0 when neither is known.
std::uint16_t vk_for_keycode(unsigned keycode, KeySymValue level0_keysym);

}  // namespace velto::platform::x11
