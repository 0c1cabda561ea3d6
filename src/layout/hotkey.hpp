// The hotkey words of the screen-switch and start/stop hotkeys: "ctrl+alt+left", "off", ...
// Both the global shortcuts and the keyboard hook read hotkey texts with these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velto::layout {

struct Hotkey {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;  // the Windows / super / command key
  // The key word: "a".."z", "0".."9", "f1".."f24", "left", "right", "up", "down", "space", "enter",
  // "tab", "escape" or "scrolllock".
  std::string key;
  bool operator==(const Hotkey&) const = default;
};

// Trimmed, ASCII letters lower-cased, every blank (U+0020) inside removed; an empty result gives
// "alt+shift+k".
std::string normalize_hotkey(std::string_view text);
// Trimmed, lower-cased and without blanks, as above, but an empty text stays empty.
std::string compact_hotkey(std::string_view text);
// "off", "none", "disable" or "disabled" (of a compacted text).
bool is_hotkey_switched_off(std::string_view compacted);

// The words of a compacted text split at "+", empty pieces skipped: modifiers and exactly one key.
// Fails for an unknown word, a second key word, or no key word.
Result<Hotkey> parse_hotkey_words(std::string_view compacted);

// The hotkey the keyboard hook compares key-downs with: none when the text is empty, switched off,
// has no key word or has any word after it. Unknown words before the key word are skipped.
std::optional<Hotkey> keyboard_hook_hotkey(std::string_view text);

// The Windows virtual-key code of a key word (letters and digits their own codes, F1 112 ... F24
// 135, arrows 37 left, 38 up, 39 right, 40 down, space 32, enter 13, tab 9, escape 27, scroll lock 145).
std::uint16_t hotkey_virtual_key(std::string_view key);

}  // namespace velto::layout
