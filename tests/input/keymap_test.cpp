/*
 * Checks the lookups between Windows virtual-key codes, X keysyms and US keycodes, in both
 * directions. The first tests pin the static table: one entry per code, and fixed answers where
 * several codes or keysyms share a key. The later ones cover captured keys: vk_for_keycode weighs
 * a keycode against the keysyms it produces, and key_identity builds a table for one layout from a
 * callback giving the level-0 keysym of a keycode. Zero stands for no keysym, no keycode or no
 * code in these lookups.
 */
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/x11/keymap.hpp"

namespace velto::platform::x11 {
namespace {

TEST(Keymap, EachCodeOnceAndEveryRealCodeRoundTrips) {
  std::set<std::uint16_t> seen;
  for (const KeyMapEntry& entry : key_map_entries()) {
    EXPECT_TRUE(seen.insert(entry.vk).second) << entry.vk;
    EXPECT_NE(entry.keysym, 0u) << entry.vk;
    // An alias shares its keysym with another code, and a keysym can read back as one code only,
    // so aliases are left out of the round trip.
    if (entry.alias) continue;
    EXPECT_EQ(keysym_to_vk(entry.keysym), entry.vk) << entry.vk;
    // A code without a position on the US keyboard has keycode 0, which has nothing to read back.
    if (entry.us_keycode != 0) {
      EXPECT_EQ(us_keycode_to_vk(entry.us_keycode), entry.vk) << entry.vk;
    }
  }
  // The loop above would also pass on an empty or truncated table; this floor rules that out.
  EXPECT_GE(seen.size(), 140u);
}

// Virtual-key codes as a Windows peer sends them, with the X keysym and the evdev keycode of a US
// keyboard that each must become.
TEST(Keymap, VirtualKeysOfAWindowsPeer) {
  struct Case {
    std::uint16_t vk;
    KeySymValue keysym;
    unsigned keycode;
  };
  for (const Case& c : {Case{0x08, XK_BackSpace, 22}, Case{0x09, XK_Tab, 23}, Case{0x0D, XK_Return, 36},
                        Case{0x1B, XK_Escape, 9}, Case{0x20, XK_space, 65}, Case{0x25, XK_Left, 113},
                        Case{0x26, XK_Up, 111}, Case{0x2E, XK_Delete, 119}, Case{0x30, XK_0, 19},
                        Case{0x41, XK_a, 38}, Case{0x5A, XK_z, 52}, Case{0x60, XK_KP_0, 90},
                        Case{0x6A, XK_KP_Multiply, 63}, Case{0x70, XK_F1, 67}, Case{0x7B, XK_F12, 96},
                        Case{0x90, XK_Num_Lock, 77}, Case{0xBA, XK_semicolon, 47}, Case{0xC0, XK_grave, 49},
                        Case{0xDE, XK_apostrophe, 48}}) {
    // Letters are expected as the unshifted keysym: 0x41 gives XK_a, not XK_A.
    EXPECT_EQ(vk_to_keysym(c.vk), c.keysym) << c.vk;
    EXPECT_EQ(vk_to_us_keycode(c.vk), c.keycode) << c.vk;
  }
}

TEST(Keymap, SidedModifiers) {
  struct Case {
    std::uint16_t vk;
    KeySymValue keysym;
    unsigned keycode;
  };
  for (const Case& c : {Case{0xA0, XK_Shift_L, 50}, Case{0xA1, XK_Shift_R, 62}, Case{0xA2, XK_Control_L, 37},
                        Case{0xA3, XK_Control_R, 105}, Case{0xA4, XK_Alt_L, 64}, Case{0xA5, XK_Alt_R, 108},
                        Case{0x5B, XK_Super_L, 133}, Case{0x5C, XK_Super_R, 134}}) {
    EXPECT_EQ(vk_to_keysym(c.vk), c.keysym) << c.vk;
    EXPECT_EQ(keysym_to_vk(c.keysym), c.vk) << c.vk;
    EXPECT_EQ(vk_to_us_keycode(c.vk), c.keycode) << c.vk;
    EXPECT_EQ(us_keycode_to_vk(c.keycode), c.vk) << c.vk;
  }
}

// The unsided codes are one-way. 0x10 gives XK_Shift_L at keycode 50, but keycode 50 reads back as
// 0xA0. In the same way 0x2A and 0x2C share XK_Print, and 0x2C is the one that comes back.
TEST(Keymap, GenericCodesTypeTheLeftKeyAndReadBackSided) {
  EXPECT_EQ(vk_to_keysym(0x10), static_cast<KeySymValue>(XK_Shift_L));
  EXPECT_EQ(vk_to_keysym(0x11), static_cast<KeySymValue>(XK_Control_L));
  EXPECT_EQ(vk_to_keysym(0x12), static_cast<KeySymValue>(XK_Alt_L));
  EXPECT_EQ(vk_to_keysym(0x2A), static_cast<KeySymValue>(XK_Print));
  EXPECT_EQ(keysym_to_vk(XK_Print), 0x2C);
  EXPECT_EQ(us_keycode_to_vk(50), 0xA0);
  EXPECT_EQ(us_keycode_to_vk(107), 0x2C);
}

TEST(Keymap, KeysymsWithoutTheirOwnEntry) {
  struct Case {
    KeySymValue keysym;
    std::uint16_t vk;
  };
  // Capitals fold onto their letter, keypad navigation keysyms onto the navigation codes, and
  // XK_ISO_Level3_Shift onto the right Alt. XF86XK_Tools has no code of its own, so it gives 0
  // just as keysym 0 does.
  for (const Case& c : {Case{XK_A, 0x41}, Case{XK_Z, 0x5A}, Case{XK_KP_End, 0x23}, Case{XK_KP_Insert, 0x2D},
                        Case{XK_KP_Begin, 0x0C}, Case{XK_KP_Enter, 0x0D}, Case{XK_ISO_Level3_Shift, 0xA5},
                        Case{XK_ISO_Left_Tab, 0x09}, Case{XF86XK_Tools, 0}, Case{0, 0}}) {
    EXPECT_EQ(keysym_to_vk(c.keysym), c.vk) << c.keysym;
  }
  EXPECT_EQ(vk_to_keysym(0xFF), 0u);
  EXPECT_EQ(find_vk(0xFF), nullptr);
}

TEST(Keymap, CapturedKeyToVirtualKey) {
  struct Case {
    const char* what;
    unsigned keycode;
    KeySymValue level0;
    KeySymValue typed;
    std::uint16_t vk;
  };
  const KeyIdentity none;  // no printable key: the rules for the other keys alone
  for (const Case& c : {
           // The two keysyms differ only in the rows with Num Lock on, where the typed one
           // decides: keycode 87 gives 0x61 for XK_KP_1 but 0x23 for XK_KP_End. Where the keysym
           // has no code, the position answers: keycode 191 with XF86XK_Tools gives 0x7C. Keycode
           // 93 has no code by position, so it gives 0x7C with XK_F13 and 0 with no keysym.
           Case{"US digit", 10, XK_1, XK_1, 0x31},
           Case{"French number row keeps its digit", 10, XK_ampersand, XK_ampersand, 0x31},
           Case{"German umlaut falls back to the position", 47, XK_odiaeresis, XK_odiaeresis, 0xBA},
           Case{"keypad with Num Lock off reads as navigation", 87, XK_KP_End, XK_KP_End, 0x23},
           Case{"keypad with Num Lock on types its digit", 87, XK_KP_End, XK_KP_1, 0x61},
           Case{"keypad decimal with Num Lock on", 91, XK_KP_Delete, XK_KP_Decimal, 0x6E},
           Case{"keypad 0 with Num Lock off", 90, XK_KP_Insert, XK_KP_Insert, 0x2D},
           Case{"F13 position whose key types XF86Tools", 191, XF86XK_Tools, XF86XK_Tools, 0x7C},
           Case{"AltGr", 108, XK_ISO_Level3_Shift, XK_ISO_Level3_Shift, 0xA5},
           Case{"a remapped spare keycode", 93, XK_F13, XK_F13, 0x7C},
           Case{"unknown", 93, 0, 0, 0},
       }) {
    EXPECT_EQ(vk_for_keycode(c.keycode, c.level0, c.typed, none), c.vk) << c.what;
  }
}

// The level-0 keysyms of a layout: the US map with some keys changed.
KeyIdentity identity_of(std::initializer_list<std::pair<unsigned, KeySymValue>> changes) {
  // Copying an initializer_list copies no elements: the callback reads the caller's array, which
  // lasts until the end of the full expression that calls identity_of.
  return key_identity([changes](unsigned keycode) -> KeySymValue {
    for (const auto& [code, keysym] : changes) {
      if (code == keycode) return keysym;
    }
    // An unchanged key takes its US keysym, letters in lowercase: keycode 38 is 0x41 and so XK_a +
    // 0.
    std::uint16_t vk = us_keycode_to_vk(keycode);
    return vk >= 0x41 && vk <= 0x5A ? XK_a + (vk - 0x41) : vk_to_keysym(vk);
  });
}

// Keys that type a Latin letter get that letter's code first; the others keep their position's
// code unless a letter has taken it. On AZERTY, keycode 47 types m and gets 0x4D, which is the US
// code of keycode 58. Keycode 58 types a comma and takes 0xBA, the code that keycode 47 gave up.
TEST(Keymap, PrintableKeysByLetterElsePosition) {
  struct Case {
    const char* what;
    KeyIdentity identity;
    unsigned keycode;
    std::uint16_t vk;
  };
  const KeyIdentity us = identity_of({});
  const KeyIdentity de = identity_of({{29, XK_z}, {52, XK_y}, {47, XK_odiaeresis}, {20, XK_ssharp}});
  // AZERTY: A and Q, Z and W swap; M moves right of L, and its old key types a comma.
  const KeyIdentity fr = identity_of({{24, XK_a}, {38, XK_q}, {25, XK_z}, {52, XK_w}, {47, XK_m}, {58, XK_comma},
                                      {59, XK_semicolon}, {34, XK_dead_circumflex}});
  const KeyIdentity ru = identity_of({{38, XK_Cyrillic_ef}, {24, XK_Cyrillic_shorti}, {47, XK_Cyrillic_zhe}});
  for (const Case& c : {
           Case{"US letter", us, 38, 0x41},
           Case{"US semicolon", us, 47, 0xBA},
           Case{"QWERTZ Z", de, 29, 0x5A},
           Case{"QWERTZ Y", de, 52, 0x59},
           Case{"German umlaut by position", de, 47, 0xBA},
           Case{"German sharp s by position", de, 20, 0xBD},
           Case{"AZERTY A", fr, 24, 0x41},
           Case{"AZERTY Q", fr, 38, 0x51},
           Case{"AZERTY M right of L", fr, 47, 0x4D},
           Case{"AZERTY comma takes the code the M left", fr, 58, 0xBA},
           Case{"AZERTY dead key by position", fr, 34, 0xDB},
           Case{"Cyrillic by position", ru, 38, 0x41},
           Case{"Cyrillic at the semicolon position", ru, 47, 0xBA},
       }) {
    EXPECT_EQ(c.identity.vk_of[c.keycode], c.vk) << c.what;
    // The reverse table must name the same key, or a code would be typed on a different key from
    // the one it was captured on.
    EXPECT_EQ(c.identity.keycode_of[c.vk], c.keycode) << c.what;
  }
  // Every table is one-to-one.
  for (const KeyIdentity* identity : {&us, &de, &fr, &ru}) {
    std::set<std::uint16_t> codes;
    for (unsigned keycode = 0; keycode < 256; ++keycode) {
      if (identity->vk_of[keycode] == 0) continue;
      // With a code on two keys, keycode_of could name just one of them.
      EXPECT_TRUE(codes.insert(identity->vk_of[keycode]).second) << keycode;
    }
    // 26 letters and 12 other keys: changing the layout moves codes between keys but must not lose
    // one.
    EXPECT_EQ(codes.size(), 26u + 12u);
  }
}

}  // namespace
}  // namespace velto::platform::x11
