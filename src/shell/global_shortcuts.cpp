/*
 * Turns the hotkey texts of a layout into the facility's shortcut texts and keeps its
 * registrations in step with them. parse_hotkey writes modifiers in a fixed order, which lets
 * ShortcutRegistry see by comparing strings whether a slot changed or another slot holds the text.
 * Running register_quick_toggle before register_screen_switch frees a text the toggle gives up in
 * time for a direction to take it. A press goes the other way: match compares it with the held
 * texts and gives an action, which switch_direction turns into a direction.
 */
#include "shell/global_shortcuts.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "layout/hotkey.hpp"

namespace velto::shell {
namespace {

// In the order of the direction slots, so that a slot's index finds its name for a warning.
constexpr std::array<const char*, 4> kDirectionNames{"left", "right", "up", "down"};

// The facility's key name of a key word of the hotkey grammar.
std::string shortcut_key_name(const std::string& word) {
  // Single letters are dealt with first: "f" becomes "F" here, and the next test sees a longer
  // word such as "f5", which gives "F5".
  if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') return std::string(1, static_cast<char>(word[0] - 'a' + 'A'));
  if (word.size() >= 2 && word[0] == 'f') return "F" + word.substr(1);
  if (word == "left" || word == "right" || word == "up" || word == "down") return "arrow" + word;
  return word;
}

bool works_alone(const std::string& word) {
  // The size test keeps the letter "f" from passing as a function key that needs no modifier.
  return word == "scrolllock" || (word.size() >= 2 && word[0] == 'f');
}

// The message is passed as an argument, so braces in a shortcut or error text are not read as
// format fields.
void warn(const std::string& message) { log::get(log::kLib)->warn("{}", message); }

}  // namespace

Result<std::optional<std::string>> parse_hotkey(std::string_view text, const platform::GlobalShortcuts& facility) {
  std::string normalized = layout::normalize_hotkey(text);
  if (layout::is_hotkey_switched_off(normalized)) return std::optional<std::string>{};
  layout::Hotkey hotkey;
  std::string_view rest = normalized;
  while (!rest.empty()) {
    std::size_t end = rest.find('+');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // An empty piece, from a doubled '+', is skipped. Whatever is not a modifier has to be the
    // single main key.
    if (piece.empty() || layout::apply_hotkey_modifier(piece, hotkey)) continue;
    if (!hotkey.key.empty()) return fail("快捷启停快捷键只能包含一个主按键。");
    auto word = layout::hotkey_key_word(piece, /*leading_zeros=*/true);
    if (!word) return fail("无法识别快捷启停快捷键按键：" + std::string(piece));
    hotkey.key = std::move(*word);
  }
  if (hotkey.key.empty()) return fail("快捷启停快捷键缺少主按键。");
  bool modified = hotkey.control || hotkey.alt || hotkey.shift || hotkey.meta;
  if (!modified && !works_alone(hotkey.key)) {
    return fail("快捷启停快捷键需要使用组合键，或使用 F1-F24 / ScrollLock。");
  }
  // The order the user wrote does not matter: "shift+ctrl+a" and "ctrl+shift+a" both give
  // "control+shift+A" and so compare as equal.
  std::string shortcut;
  if (hotkey.control) shortcut += "control+";
  if (hotkey.alt) shortcut += "alt+";
  if (hotkey.shift) shortcut += "shift+";
  if (hotkey.meta) shortcut += "super+";
  shortcut += shortcut_key_name(hotkey.key);
  // The facility's parser has the last word, and a refusal is reported before the registry has
  // changed anything.
  if (auto parsed = facility.parse_shortcut(shortcut); !parsed) {
    return fail("无法注册快捷启停快捷键 " + normalized + ": " + parsed.error());
  }
  return std::optional<std::string>(std::move(shortcut));
}

std::string hotkey_word_of_key(std::string_view key) {
  std::string word(key);
  // Undoes shortcut_key_name. A name that function leaves alone, such as "scrolllock", passes
  // through unchanged.
  if (word.starts_with("arrow")) return word.substr(5);
  if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z') word[0] = static_cast<char>(word[0] - 'A' + 'a');
  if (word.size() >= 2 && word[0] == 'F') word[0] = 'f';
  return word;
}

Result<platform::Shortcut> parse_shortcut_text(std::string_view text) {
  platform::Shortcut shortcut;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('+');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Nothing may follow the key, so "A+control" fails at its second piece.
    if (!shortcut.key.empty()) return fail("not a shortcut: " + std::string(text));
    if (piece == "control") shortcut.control = true;
    else if (piece == "alt") shortcut.alt = true;
    else if (piece == "shift") shortcut.shift = true;
    else if (piece == "super") shortcut.super = true;
    else shortcut.key = piece;
  }
  auto word = layout::hotkey_key_word(hotkey_word_of_key(shortcut.key));
  // The word is turned back into a key name and must give the same text. The name for "a" is "A",
  // so a lower-case "a" is refused.
  if (!word || shortcut_key_name(*word) != shortcut.key) return fail("not a shortcut: " + std::string(text));
  return shortcut;
}

Status ShortcutRegistry::register_quick_toggle(const ShortcutHotkeys& hotkeys) {
  // Kept to the end of the run, so that the other registration method cannot change a slot between
  // the copy and the updates below.
  std::lock_guard run(run_mutex_);
  std::optional<std::string> wanted;
  if (hotkeys.server) {
    auto parsed = parse_hotkey(hotkeys.toggle, facility_);
    // Leaves before any slot is touched. On a machine that is not the server, wanted stays empty
    // instead and the held shortcut is given up below.
    if (!parsed) return parsed.failure();
    wanted = std::move(*parsed);
  }
  Held held = held_.copy();
  if (held.toggle == wanted) return success();
  if (held.toggle) {
    std::string old = *held.toggle;
    // The slot is emptied before the facility is called, and a failed unregistration is logged
    // without filling it again.
    held_.update([](Held& h) { h.toggle.reset(); });
    bool elsewhere = std::find(held.directions.begin(), held.directions.end(), old) != held.directions.end();
    if (!elsewhere) {
      if (auto gone = facility_.unregister_shortcut(old); !gone) {
        warn("failed to unregister quick start/stop shortcut " + old + ": " + gone.error());
      }
    }
  }
  if (!wanted) return success();
  for (std::size_t i = 0; i < held.directions.size(); ++i) {
    if (held.directions[i] != *wanted) continue;
    // Already registered for a direction: the toggle takes it over, as a press matches it first.
    held_.update([&](Held& h) {
      h.directions[i].clear();
      h.toggle = wanted;
    });
    return success();
  }
  if (auto registered = facility_.register_shortcut(*wanted); !registered) {
    // The old shortcut has been given up by now, so after this failure the toggle holds none.
    return fail("failed to register quick start/stop shortcut " + *wanted + ": " + registered.error());
  }
  held_.update([&](Held& h) { h.toggle = wanted; });
  return success();
}

void ShortcutRegistry::register_screen_switch(const ShortcutHotkeys& hotkeys) {
  std::lock_guard run(run_mutex_);
  std::array<std::string, 4> wanted;
  if (hotkeys.server) {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto parsed = parse_hotkey(hotkeys.directions[i], facility_);
      // A direction that is switched off or does not parse stays empty here and gives up what it
      // held.
      if (parsed && *parsed) wanted[i] = std::move(**parsed);
    }
  }
  // First give up what changes, so that two directions can swap their shortcuts.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // To swap "control+A" on the left with "control+B" on the right, both are released in this
    // loop. Otherwise the left would find its new text still owned by the right and be refused.
    // The copy is taken anew each round, as earlier rounds change the slots.
    Held held = held_.copy();
    std::string old = held.directions[i];
    if (old == wanted[i] || old.empty()) continue;
    held_.update([&](Held& h) { h.directions[i].clear(); });
    // Cleared in the local copy too, or the search below would find this very slot and leave the
    // shortcut registered.
    held.directions[i].clear();
    bool elsewhere = held.toggle == old ||
                     std::find(held.directions.begin(), held.directions.end(), old) != held.directions.end();
    if (elsewhere) continue;
    if (auto gone = facility_.unregister_shortcut(old); !gone) {
      warn("failed to unregister screen switch shortcut " + old + ": " + gone.error());
    }
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    Held held = held_.copy();
    if (wanted[i].empty() || held.directions[i] == wanted[i]) continue;
    if (held.toggle == wanted[i]) {
      warn("failed to register screen switch shortcut " + wanted[i] + ": it is the quick start/stop shortcut");
      continue;
    }
    // When two directions want the same text, the first in slot order gets it and the later one
    // stays unregistered.
    auto owner = std::find(held.directions.begin(), held.directions.end(), wanted[i]);
    if (owner != held.directions.end()) {
      warn("failed to register screen switch shortcut " + wanted[i] + ": it is the " +
           kDirectionNames[static_cast<std::size_t>(owner - held.directions.begin())] + " screen switch shortcut");
      continue;
    }
    if (auto registered = facility_.register_shortcut(wanted[i]); !registered) {
      warn("failed to register screen switch shortcut " + wanted[i] + ": " + registered.error());
      continue;
    }
    log::get(log::kLib)->info("registered screen switch shortcut: {}", wanted[i]);
    held_.update([&](Held& h) { h.directions[i] = wanted[i]; });
  }
}

std::optional<Direction> switch_direction(ShortcutAction action) {
  if (action == ShortcutAction::ToggleRuntime) return std::nullopt;
  // The switches follow ToggleRuntime in the order of kDirections, so SwitchUp, which is 3, gives
  // index 2. match adds the same 1 back.
  return kDirections[static_cast<std::size_t>(action) - 1];
}

std::optional<ShortcutAction> ShortcutRegistry::match(const platform::Shortcut& pressed, bool server) const {
  if (!server) return std::nullopt;
  // Works on a copy without taking run_mutex_, so a press need not wait for a registration run to
  // end.
  Held held = held_.copy();
  if (held.toggle) {
    auto parsed = facility_.parse_shortcut(*held.toggle);
    if (parsed && *parsed == pressed) return ShortcutAction::ToggleRuntime;
  }
  for (std::size_t i = 0; i < held.directions.size(); ++i) {
    if (held.directions[i].empty()) continue;
    auto parsed = facility_.parse_shortcut(held.directions[i]);
    if (parsed && *parsed == pressed) return static_cast<ShortcutAction>(i + 1);
  }
  return std::nullopt;
}

}  // namespace velto::shell
