// Windows virtual-key codes <-> X keysyms and US-position X keycodes (Linux KEY_* + 8).
// Pure tables: no display needed. Keysyms are plain numbers here so that callers need not
// pull in the X headers and their macros.
//
// One rule per class of key, the same on capture and on injection, so that a layout typed on both
// sides gives the same characters:
// - letters (VK_A..VK_Z) by the Latin letter the key types in the current group, as Windows
//   assigns them by the layout's letters (QWERTZ and AZERTY stay right); a key that types no
//   Latin letter (Cyrillic, Greek) by its US position;
// - punctuation (the OEM codes) by US position; where that position's letter code went to another
//   key, the key takes the code left free by that key (see `key_identity`);
// - digits, the keypad and right Alt by position; keypad keys read as VK_NUMPAD0..9 and VK_DECIMAL
//   when they type digits (Num Lock on), as navigation keys otherwise;
// - every other key by its keysym.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

// Letters and OEM punctuation: the virtual-key codes whose identity depends on the layout.
bool is_printable_vk(std::uint16_t vk);

// Which virtual key each printable key (a key at a US letter or punctuation position) stands for
// in one layout group, and back. Both sides build it from their own keymap with the same rule, so
// identical layouts give identical tables.
struct KeyIdentity {
  std::array<std::uint16_t, 256> vk_of{};      // by keycode; 0: not a printable key
  std::array<std::uint8_t, 256> keycode_of{};  // by virtual key; 0: no key of this group
};
// `level0` answers the level-0 keysym of a keycode in the group.
KeyIdentity key_identity(const std::function<KeySymValue(unsigned keycode)>& level0);

// Capture: the virtual-key code for a pressed X key. `level0_keysym` is the key's keysym at level 0
// of the current group, `typed_keysym` the keysym it types in the current state. 0 when unknown.
std::uint16_t vk_for_keycode(unsigned keycode, KeySymValue level0_keysym, KeySymValue typed_keysym,
                             const KeyIdentity& identity);

}  // namespace velto::platform::x11
