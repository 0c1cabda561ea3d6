/*
 * Translates between virtual-key codes, X keysyms and US-position keycodes from one constant
 * table, and works out which code each letter or punctuation key stands for in a layout. Lookups
 * by code binary-search the table; lookups by keysym or keycode scan it from the front and skip
 * the generic aliases. key_identity derives the layout-dependent part from the level-0 keysyms its
 * caller supplies, and vk_for_keycode consults that result first, falling back on the table. There
 * is no mutable state; an identity only has to be built before it is passed in.
 */
#include "platform/x11/keymap.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <vector>

namespace velto::platform::x11 {
namespace {

// US keycodes are Linux KEY_* codes + 8.
constexpr std::uint8_t kc(unsigned linux_key) { return static_cast<std::uint8_t>(linux_key + 8); }

constexpr KeyMapEntry key(std::uint16_t vk, KeySymValue keysym, std::uint8_t keycode) {
  return {vk, keysym, keycode, false, false};
}
constexpr KeyMapEntry positional(std::uint16_t vk, KeySymValue keysym, std::uint8_t keycode) {
  return {vk, keysym, keycode, true, false};
}
// Both flags matter to different directions: an alias is still found by its code, but the reverse
// scans pass over it. Left Shift therefore reads back as 0xA0, although 0x10 comes earlier in the
// table with the same keysym and keycode.
constexpr KeyMapEntry alias(std::uint16_t vk, KeySymValue keysym, std::uint8_t keycode) {
  return {vk, keysym, keycode, false, true};
}

// Must stay in ascending vk order for find_vk. A keycode of 0 marks a code with no US position,
// such as 0x0C. Letters are listed by their lower-case keysym only; keysym_to_vk handles the
// upper-case ones itself.
constexpr std::array kEntries = {
    key(0x08, XK_BackSpace, kc(14)),
    key(0x09, XK_Tab, kc(15)),
    key(0x0C, XK_Clear, 0),
    key(0x0D, XK_Return, kc(28)),
    alias(0x10, XK_Shift_L, kc(42)),
    alias(0x11, XK_Control_L, kc(29)),
    alias(0x12, XK_Alt_L, kc(56)),
    key(0x13, XK_Pause, kc(119)),
    key(0x14, XK_Caps_Lock, kc(58)),
    key(0x15, 0xff31 /* Hangul */, kc(122)),
    key(0x19, 0xff34 /* Hangul_Hanja */, kc(123)),
    key(0x1B, XK_Escape, kc(1)),
    key(0x1C, XK_Henkan_Mode, kc(92)),
    key(0x1D, XK_Muhenkan, kc(94)),
    key(0x20, XK_space, kc(57)),
    key(0x21, XK_Prior, kc(104)),
    key(0x22, XK_Next, kc(109)),
    key(0x23, XK_End, kc(107)),
    key(0x24, XK_Home, kc(102)),
    key(0x25, XK_Left, kc(105)),
    key(0x26, XK_Up, kc(103)),
    key(0x27, XK_Right, kc(106)),
    key(0x28, XK_Down, kc(108)),
    key(0x29, XK_Select, 0),
    alias(0x2A, XK_Print, kc(99)),
    key(0x2B, XK_Execute, 0),
    key(0x2C, XK_Print, kc(99)),
    key(0x2D, XK_Insert, kc(110)),
    key(0x2E, XK_Delete, kc(111)),
    key(0x2F, XK_Help, kc(138)),
    positional(0x30, XK_0, kc(11)),
    positional(0x31, XK_1, kc(2)),
    positional(0x32, XK_2, kc(3)),
    positional(0x33, XK_3, kc(4)),
    positional(0x34, XK_4, kc(5)),
    positional(0x35, XK_5, kc(6)),
    positional(0x36, XK_6, kc(7)),
    positional(0x37, XK_7, kc(8)),
    positional(0x38, XK_8, kc(9)),
    positional(0x39, XK_9, kc(10)),
    key(0x41, XK_a, kc(30)),
    key(0x42, XK_b, kc(48)),
    key(0x43, XK_c, kc(46)),
    key(0x44, XK_d, kc(32)),
    key(0x45, XK_e, kc(18)),
    key(0x46, XK_f, kc(33)),
    key(0x47, XK_g, kc(34)),
    key(0x48, XK_h, kc(35)),
    key(0x49, XK_i, kc(23)),
    key(0x4A, XK_j, kc(36)),
    key(0x4B, XK_k, kc(37)),
    key(0x4C, XK_l, kc(38)),
    key(0x4D, XK_m, kc(50)),
    key(0x4E, XK_n, kc(49)),
    key(0x4F, XK_o, kc(24)),
    key(0x50, XK_p, kc(25)),
    key(0x51, XK_q, kc(16)),
    key(0x52, XK_r, kc(19)),
    key(0x53, XK_s, kc(31)),
    key(0x54, XK_t, kc(20)),
    key(0x55, XK_u, kc(22)),
    key(0x56, XK_v, kc(47)),
    key(0x57, XK_w, kc(17)),
    key(0x58, XK_x, kc(45)),
    key(0x59, XK_y, kc(21)),
    key(0x5A, XK_z, kc(44)),
    key(0x5B, XK_Super_L, kc(125)),
    key(0x5C, XK_Super_R, kc(126)),
    key(0x5D, XK_Menu, kc(127)),
    key(0x5F, XF86XK_Sleep, kc(142)),
    positional(0x60, XK_KP_0, kc(82)),
    positional(0x61, XK_KP_1, kc(79)),
    positional(0x62, XK_KP_2, kc(80)),
    positional(0x63, XK_KP_3, kc(81)),
    positional(0x64, XK_KP_4, kc(75)),
    positional(0x65, XK_KP_5, kc(76)),
    positional(0x66, XK_KP_6, kc(77)),
    positional(0x67, XK_KP_7, kc(71)),
    positional(0x68, XK_KP_8, kc(72)),
    positional(0x69, XK_KP_9, kc(73)),
    positional(0x6A, XK_KP_Multiply, kc(55)),
    positional(0x6B, XK_KP_Add, kc(78)),
    key(0x6C, XK_KP_Separator, kc(121)),
    positional(0x6D, XK_KP_Subtract, kc(74)),
    positional(0x6E, XK_KP_Decimal, kc(83)),
    positional(0x6F, XK_KP_Divide, kc(98)),
    key(0x70, XK_F1, kc(59)),
    key(0x71, XK_F2, kc(60)),
    key(0x72, XK_F3, kc(61)),
    key(0x73, XK_F4, kc(62)),
    key(0x74, XK_F5, kc(63)),
    key(0x75, XK_F6, kc(64)),
    key(0x76, XK_F7, kc(65)),
    key(0x77, XK_F8, kc(66)),
    key(0x78, XK_F9, kc(67)),
    key(0x79, XK_F10, kc(68)),
    key(0x7A, XK_F11, kc(87)),
    key(0x7B, XK_F12, kc(88)),
    key(0x7C, XK_F13, kc(183)),
    key(0x7D, XK_F14, kc(184)),
    key(0x7E, XK_F15, kc(185)),
    key(0x7F, XK_F16, kc(186)),
    key(0x80, XK_F17, kc(187)),
    key(0x81, XK_F18, kc(188)),
    key(0x82, XK_F19, kc(189)),
    key(0x83, XK_F20, kc(190)),
    key(0x84, XK_F21, kc(191)),
    key(0x85, XK_F22, kc(192)),
    key(0x86, XK_F23, kc(193)),
    key(0x87, XK_F24, kc(194)),
    key(0x90, XK_Num_Lock, kc(69)),
    key(0x91, XK_Scroll_Lock, kc(70)),
    key(0xA0, XK_Shift_L, kc(42)),
    key(0xA1, XK_Shift_R, kc(54)),
    key(0xA2, XK_Control_L, kc(29)),
    key(0xA3, XK_Control_R, kc(97)),
    key(0xA4, XK_Alt_L, kc(56)),
    positional(0xA5, XK_Alt_R, kc(100)),
    key(0xA6, XF86XK_Back, kc(158)),
    key(0xA7, XF86XK_Forward, kc(159)),
    key(0xA8, XF86XK_Refresh, kc(173)),
    key(0xA9, XF86XK_Stop, kc(128)),
    key(0xAA, XF86XK_Search, kc(217)),
    key(0xAB, XF86XK_Favorites, kc(156)),
    key(0xAC, XF86XK_HomePage, kc(172)),
    key(0xAD, XF86XK_AudioMute, kc(113)),
    key(0xAE, XF86XK_AudioLowerVolume, kc(114)),
    key(0xAF, XF86XK_AudioRaiseVolume, kc(115)),
    key(0xB0, XF86XK_AudioNext, kc(163)),
    key(0xB1, XF86XK_AudioPrev, kc(165)),
    key(0xB2, XF86XK_AudioStop, kc(166)),
    key(0xB3, XF86XK_AudioPlay, kc(164)),
    key(0xB4, XF86XK_Mail, kc(155)),
    key(0xB5, XF86XK_AudioMedia, kc(226)),
    key(0xB6, XF86XK_MyComputer, kc(157)),
    key(0xB7, XF86XK_Calculator, kc(140)),
    positional(0xBA, XK_semicolon, kc(39)),
    positional(0xBB, XK_equal, kc(13)),
    positional(0xBC, XK_comma, kc(51)),
    positional(0xBD, XK_minus, kc(12)),
    positional(0xBE, XK_period, kc(52)),
    positional(0xBF, XK_slash, kc(53)),
    positional(0xC0, XK_grave, kc(41)),
    positional(0xDB, XK_bracketleft, kc(26)),
    positional(0xDC, XK_backslash, kc(43)),
    positional(0xDD, XK_bracketright, kc(27)),
    positional(0xDE, XK_apostrophe, kc(40)),
    positional(0xE2, XK_less, kc(86)),
};

// An entry inserted out of order would make the binary search in find_vk miss codes, so it stops
// the build instead. Equal neighbours pass this check, and then only the first of them would be
// found.
static_assert(std::is_sorted(kEntries.begin(), kEntries.end(),
                             [](const KeyMapEntry& a, const KeyMapEntry& b) { return a.vk < b.vk; }));

// A one-way pair, read by keysym_to_vk alone. XK_KP_Enter gives 0x0D, but vk_to_keysym(0x0D) still
// answers XK_Return.
struct KeysymAlias {
  KeySymValue keysym;
  std::uint16_t vk;
};

// Keysyms that are not the level-0 keysym of any table entry but that keys do type.
constexpr std::array kReverseAliases = {
    KeysymAlias{XK_KP_Insert, 0x2D}, KeysymAlias{XK_KP_End, 0x23},    KeysymAlias{XK_KP_Down, 0x28},
    KeysymAlias{XK_KP_Next, 0x22},   KeysymAlias{XK_KP_Left, 0x25},   KeysymAlias{XK_KP_Begin, 0x0C},
    KeysymAlias{XK_KP_Right, 0x27},  KeysymAlias{XK_KP_Home, 0x24},   KeysymAlias{XK_KP_Up, 0x26},
    KeysymAlias{XK_KP_Prior, 0x21},  KeysymAlias{XK_KP_Delete, 0x2E}, KeysymAlias{XK_KP_Enter, 0x0D},
    KeysymAlias{XK_ISO_Left_Tab, 0x09}, KeysymAlias{XK_ISO_Level3_Shift, 0xA5},
    KeysymAlias{XK_Meta_L, 0xA4},    KeysymAlias{XK_Meta_R, 0xA5},    KeysymAlias{XK_Sys_Req, 0x2C},
    KeysymAlias{XK_Break, 0x13},
};

bool is_digit_vk(std::uint16_t vk) { return vk >= 0x30 && vk <= 0x39; }
bool is_letter_vk(std::uint16_t vk) { return vk >= 0x41 && vk <= 0x5A; }
bool is_keypad_vk(std::uint16_t vk) { return vk >= 0x60 && vk <= 0x6F; }

}  // namespace

// The span refers to a constant with static storage, so callers may keep it, as they may the
// pointers from find_vk.
std::span<const KeyMapEntry> key_map_entries() { return kEntries; }

const KeyMapEntry* find_vk(std::uint16_t vk) {
  auto it = std::lower_bound(kEntries.begin(), kEntries.end(), vk,
                             [](const KeyMapEntry& entry, std::uint16_t code) { return entry.vk < code; });
  // lower_bound stops at the first entry not below vk, which for an unlisted code is its
  // successor: 0x0A lands on 0x0C and must be rejected.
  if (it == kEntries.end() || it->vk != vk) return nullptr;
  return &*it;
}

KeySymValue vk_to_keysym(std::uint16_t vk) {
  const KeyMapEntry* entry = find_vk(vk);
  return entry == nullptr ? 0 : entry->keysym;
}

std::uint16_t keysym_to_vk(KeySymValue keysym) {
  if (keysym == 0) return 0;
  // XK_A to XK_Z are contiguous, so the offset gives the code directly: XK_Q is 16 past XK_A, and
  // 0x41 + 16 is 0x51.
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint16_t>(0x41 + (keysym - XK_A));
  for (const KeyMapEntry& entry : kEntries) {
    if (!entry.alias && entry.keysym == keysym) return entry.vk;
  }
  // Tried after the table, so a keysym listed in both places would keep its table code.
  for (const KeysymAlias& extra : kReverseAliases) {
    if (extra.keysym == keysym) return extra.vk;
  }
  return 0;
}

unsigned vk_to_us_keycode(std::uint16_t vk) {
  const KeyMapEntry* entry = find_vk(vk);
  return entry == nullptr ? 0 : entry->us_keycode;
}

std::uint16_t us_keycode_to_vk(unsigned keycode) {
  // Without this, 0 would match the first entry that has no US position and come back as 0x0C.
  if (keycode == 0) return 0;
  for (const KeyMapEntry& entry : kEntries) {
    if (!entry.alias && entry.us_keycode == keycode) return entry.vk;
  }
  return 0;
}

// Digits are left out on purpose of this class: vk_for_keycode settles them by position. The
// result is also what limits key_identity to codes below 256, the size of its arrays.
bool is_printable_vk(std::uint16_t vk) {
  return is_letter_vk(vk) || (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

// Hands out codes in three passes: letters by what the keys type, then the remaining keys by US
// position, then leftovers to whatever codes are free. On AZERTY, keycode 47 types m and takes
// 0x4D, leaving 0xBA unused; keycode 58, at the US M position, types a comma, finds 0x4D taken and
// receives 0xBA. The outcome depends only on the answers of level0, which is what lets two
// machines with the same layout agree.
KeyIdentity key_identity(const std::function<KeySymValue(unsigned keycode)>& level0) {
  KeyIdentity identity;
  std::vector<unsigned> printable;  // in keycode order
  // X keycodes start at 8 and end at 255. The ascending order decides every tie below, so changing
  // it would change the tables on one side of a connection.
  for (unsigned keycode = 8; keycode < 256; ++keycode) {
    if (is_printable_vk(us_keycode_to_vk(keycode))) printable.push_back(keycode);
  }
  std::array<bool, 256> taken{};
  // Records the code and marks it used in one step; each later pass relies on taken to keep a code
  // from going to two keys.
  auto assign = [&](unsigned keycode, std::uint16_t vk) {
    identity.vk_of[keycode] = vk;
    taken[vk] = true;
  };
  std::vector<unsigned> without_letter;
  for (unsigned keycode : printable) {
    KeySymValue keysym = level0(keycode);
    // Folds upper case to lower case, so a key whose level 0 is a capital still counts as that
    // letter.
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    if (keysym >= XK_a && keysym <= XK_z) {
      auto vk = static_cast<std::uint16_t>(0x41 + (keysym - XK_a));
      // When two keys type the same letter, the one with the lower keycode gets it and the other
      // is treated like a key without a letter.
      if (!taken[vk]) {
        assign(keycode, vk);
        continue;
      }
    }
    without_letter.push_back(keycode);
  }
  std::vector<unsigned> displaced;  // their position's code went to a letter elsewhere
  // Runs only after all letters are placed. Merged with the loop above, a punctuation key could
  // claim its position's letter code before the key that types that letter was reached.
  for (unsigned keycode : without_letter) {
    const std::uint16_t by_position = us_keycode_to_vk(keycode);
    if (taken[by_position]) {
      displaced.push_back(keycode);
    } else {
      assign(keycode, by_position);
    }
  }
  std::vector<std::uint16_t> left_free;
  for (unsigned keycode : printable) {
    const std::uint16_t by_position = us_keycode_to_vk(keycode);
    if (!taken[by_position]) left_free.push_back(by_position);
  }
  // Pairs the two lists in keycode order. They come out equally long while each letter code has
  // its own US position in the table; the double bound keeps the indexing valid regardless.
  for (std::size_t i = 0; i < displaced.size() && i < left_free.size(); ++i) assign(displaced[i], left_free[i]);
  for (unsigned keycode : printable) {
    // Inverts the finished table. Since no code was assigned twice, no key overwrites another
    // here; the test keeps a key without a code from writing to slot 0, which means no key.
    if (identity.vk_of[keycode] != 0) identity.keycode_of[identity.vk_of[keycode]] = static_cast<std::uint8_t>(keycode);
  }
  return identity;
}

// The order of the tests is the rule: identity, digit position, keypad, level-0 keysym, then
// position as the last resort. If Caps Lock's key (keycode 66) is remapped to Escape, the keysym
// step gives 0x1B before its position could give 0x14.
std::uint16_t vk_for_keycode(unsigned keycode, KeySymValue level0_keysym, KeySymValue typed_keysym,
                             const KeyIdentity& identity) {
  if (keycode < identity.vk_of.size() && identity.vk_of[keycode] != 0) return identity.vk_of[keycode];
  std::uint16_t by_position = us_keycode_to_vk(keycode);
  // By position because some layouts type symbols there at level 0: the AZERTY key at keycode 10
  // types an ampersand, yet is still 0x31.
  if (is_digit_vk(by_position)) return by_position;
  // Keypad keys mean what they type now: digits with Num Lock on, navigation with it off.
  if (is_keypad_vk(by_position)) {
    // Keycode 79 typing XK_KP_7 gives 0x67, and typing XK_KP_Home gives 0x24. An unlisted typed
    // keysym falls through to the level-0 keysym and then the position.
    if (std::uint16_t typed = keysym_to_vk(typed_keysym); typed != 0) return typed;
  }
  std::uint16_t by_keysym = keysym_to_vk(level0_keysym);
  if (by_keysym != 0) return by_keysym;
  return by_position;
}

}  // namespace velto::platform::x11
