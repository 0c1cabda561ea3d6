/*
 * Reads hotkey texts into modifier flags plus one key word, and maps key words to virtual-key
 * codes. Texts are compacted first, since the word tables hold lower-case words without blanks.
 * parse_hotkey_words reports what is wrong, while keyboard_hook_hotkey skips or gives up silently;
 * both use apply_modifier and key_word, so they know the same words. key_word returns one spelling
 * per key, the one hotkey_virtual_key looks up.
 */
#include "layout/hotkey.hpp"

#include <array>
#include <utility>

#include "layout/ids.hpp"

namespace velto::layout {
namespace {

// The key word a piece names, or none.
std::optional<std::string> key_word(std::string_view piece) {
  if (piece.size() == 1 && ((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= '0' && piece[0] <= '9'))) {
    return std::string(piece);
  }
  if (piece.size() >= 2 && piece.size() <= 3 && piece[0] == 'f') {
    std::string_view digits = piece.substr(1);
    // The size check above guarantees one or two digits, so digits[0] exists and stoi cannot
    // overflow. A leading zero is refused: "f5" passes, "f05" does not.
    bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos && digits[0] != '0';
    if (all_digits) {
      int number = std::stoi(std::string(digits));
      if (number >= 1 && number <= 24) return std::string(piece);
    }
  }
  // Spellings on the left, the stored key word on the right; a new key word also needs a code in
  // hotkey_virtual_key.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kAliases{{
      {"left", "left"},   {"arrowleft", "left"},   {"right", "right"},    {"arrowright", "right"},
      {"up", "up"},       {"arrowup", "up"},       {"down", "down"},      {"arrowdown", "down"},
      {"space", "space"}, {"spacebar", "space"},   {"enter", "enter"},    {"return", "enter"},
      {"tab", "tab"},     {"esc", "escape"},       {"escape", "escape"},  {"scrolllock", "scrolllock"},
      {"scroll", "scrolllock"}, {"scrlk", "scrolllock"},
  }};
  for (const auto& [alias, key] : kAliases) {
    if (piece == alias) return std::string(key);
  }
  return std::nullopt;
}

// Sets the modifier a piece names; false when it names none.
bool apply_modifier(std::string_view piece, Hotkey& hotkey) {
  // The value of the assignment is the result, so this sets the flag and returns true; naming a
  // modifier twice changes nothing.
  if (piece == "ctrl" || piece == "control") return hotkey.control = true;
  if (piece == "alt" || piece == "option") return hotkey.alt = true;
  if (piece == "shift") return hotkey.shift = true;
  for (std::string_view meta : {"meta", "super", "cmd", "command", "win", "windows", "os"}) {
    if (piece == meta) return hotkey.meta = true;
  }
  return false;
}

}  // namespace

std::string compact_hotkey(std::string_view text) {
  std::string compacted;
  // Other white space is removed at the ends only; a tab inside the text stays and makes its piece
  // an unknown word.
  for (char c : trim_text(text)) {
    if (c == ' ') continue;
    compacted += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return compacted;
}

std::string normalize_hotkey(std::string_view text) {
  std::string compacted = compact_hotkey(text);
  return compacted.empty() ? "alt+shift+k" : compacted;
}

// Test this before parse_hotkey_words, to which "off" is just an unknown word.
bool is_hotkey_switched_off(std::string_view compacted) {
  return compacted == "off" || compacted == "none" || compacted == "disable" || compacted == "disabled";
}

Result<Hotkey> parse_hotkey_words(std::string_view compacted) {
  Hotkey hotkey;
  std::size_t start = 0;
  // A start equal to the size is still a valid substr position and gives an empty piece, which is
  // skipped: "ctrl+" yields "ctrl" and then nothing.
  while (start <= compacted.size()) {
    std::size_t end = compacted.find('+', start);
    if (end == std::string_view::npos) end = compacted.size();
    std::string_view piece = compacted.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || apply_modifier(piece, hotkey)) continue;
    auto key = key_word(piece);
    if (!key) return fail("unknown hotkey word: " + std::string(piece));
    // Even the same key twice fails, as in "a+a".
    if (!hotkey.key.empty()) return fail("hotkey has more than one key: " + std::string(compacted));
    hotkey.key = std::move(*key);
  }
  if (hotkey.key.empty()) return fail("hotkey has no key: " + std::string(compacted));
  return hotkey;
}

std::optional<Hotkey> keyboard_hook_hotkey(std::string_view text) {
  std::string compacted = compact_hotkey(text);
  if (compacted.empty() || is_hotkey_switched_off(compacted)) return std::nullopt;
  Hotkey hotkey;
  std::size_t start = 0;
  while (start <= compacted.size()) {
    std::size_t end = compacted.find('+', start);
    if (end == std::string_view::npos) end = compacted.size();
    std::string_view piece = std::string_view(compacted).substr(start, end - start);
    start = end + 1;
    // Modifiers are taken before the key check, so they may follow the key: "k+ctrl" gives control
    // and k, "foo+k" gives k, but "k+foo" gives none.
    if (piece.empty() || apply_modifier(piece, hotkey)) continue;
    // After the key word any other word spoils the hotkey; before it, an unknown word is skipped.
    if (!hotkey.key.empty()) return std::nullopt;
    if (auto key = key_word(piece)) hotkey.key = std::move(*key);
  }
  if (hotkey.key.empty()) return std::nullopt;
  return hotkey;
}

// Expects a word as key_word returns it; another word that starts with "f" would reach std::stoi
// and throw if no digits follow.
std::uint16_t hotkey_virtual_key(std::string_view key) {
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return static_cast<std::uint16_t>(key[0] - 'a' + 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return static_cast<std::uint16_t>(key[0]);
  // A lone "f" was already handled as a letter. "f5" gives 111 + 5 = 116.
  if (key.size() >= 2 && key[0] == 'f') return static_cast<std::uint16_t>(111 + std::stoi(std::string(key.substr(1))));
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 9> kCodes{{
      {"left", 37}, {"up", 38}, {"right", 39}, {"down", 40}, {"space", 32},
      {"enter", 13}, {"tab", 9}, {"escape", 27}, {"scrolllock", 145},
  }};
  for (const auto& [word, code] : kCodes) {
    if (key == word) return code;
  }
  // No code belongs to this word.
  return 0;
}

}  // namespace velto::layout
