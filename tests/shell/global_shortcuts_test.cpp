/*
 * Checks how hotkey text turns into a normalised shortcut text, and how a registry keeps the grabs
 * held from the system in step with the configured hotkeys. The parser tests pass texts through
 * parse_hotkey with a fake facility that only has to accept or refuse the normalised result. The
 * registry tests play a series of saves: they edit one ShortcutHotkeys, pass it to
 * register_quick_toggle and register_screen_switch, then compare the registry's record with the
 * fake's own `held` set and `calls` log. The order of those two calls matters where the toggle and
 * a direction want the same shortcut.
 */
#include "shell/global_shortcuts.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

// Refuses a second registration of a held text and any text listed in `taken` (held by another
// program), as the system does.
class FakeShortcuts : public platform::GlobalShortcuts {
 public:
  Status register_shortcut(const std::string& text) override {
    // Logged before the checks below, so `calls` also shows refused attempts, while `held` changes
    // on success only.
    calls.push_back("+" + text);
    if (held.contains(text)) return fail("already registered");
    if (taken.contains(text)) return fail("held by another program");
    held.insert(text);
    return success();
  }
  Status unregister_shortcut(const std::string& text) override {
    calls.push_back("-" + text);
    if (held.erase(text) == 0) return fail("not registered");
    return success();
  }
  Result<platform::Shortcut> parse_shortcut(const std::string& text) const override {
    // Looked up on every call, so a test can make a text unreadable after it was registered.
    if (unparsable.contains(text)) return fail("bad shortcut");
    platform::Shortcut shortcut;
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find('+');
      std::string piece(rest.substr(0, end));
      // The last piece has no '+' after it, and npos + 1 wraps to 0: without this case the rest
      // would stay whole and the loop would not end.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      // For "control+F8" the first piece sets the control flag and the second becomes the key; a
      // piece that is no modifier replaces an earlier key.
      if (piece == "control") shortcut.control = true;
      else if (piece == "alt") shortcut.alt = true;
      else if (piece == "shift") shortcut.shift = true;
      else if (piece == "super") shortcut.super = true;
      else shortcut.key = piece;
    }
    return shortcut;
  }

  std::set<std::string> held;
  std::set<std::string> taken;
  std::set<std::string> unparsable;
  std::vector<std::string> calls;
};

TEST(ParseHotkey, ReadsTheGrammar) {
  const std::string combo = "快捷启停快捷键需要使用组合键，或使用 F1-F24 / ScrollLock。";
  const std::string unknown = "无法识别快捷启停快捷键按键：";
  // An empty `error` means the text must parse. A parse may still give no shortcut, as "off" does,
  // so nullopt with an empty error is a success and not a failure.
  struct Case {
    const char* text;
    std::optional<std::string> shortcut;  // when it parses
    std::string error;                    // when it does not
  };
  // The expected texts put modifiers in the fixed order control, alt, shift, super, whatever order
  // was typed. Empty pieces and repeats drop out, so "+ctrl+k+" and "ctrl+ctrl+k" both give
  // "control+K". Blank text gives the default toggle and not "off". Function keys and scroll lock
  // may stand alone, other keys need a modifier: "f24" passes, while "f" is a plain letter and is
  // refused.
  const std::vector<Case> cases = {
      {"Ctrl + Alt + Left", "control+alt+arrowleft", ""},
      {"alt+shift+k", "alt+shift+K", ""},
      {"win+space", "super+space", ""},
      {"k+ctrl", "control+K", ""},
      {"ctrl++k", "control+K", ""},
      {"+ctrl+k+", "control+K", ""},
      {"ctrl+ctrl+k", "control+K", ""},
      {"ctrl+f05", "control+F5", ""},
      {"shift+cmd+option+control+arrowright", "control+alt+shift+super+arrowright", ""},
      {"meta+return", "super+enter", ""},
      {"os+spacebar", "super+space", ""},
      {"alt+esc", "alt+escape", ""},
      {"alt+tab", "alt+tab", ""},
      {"control+super+5", "control+super+5", ""},
      {"alt+up", "alt+arrowup", ""},
      {"alt+arrowdown", "alt+arrowdown", ""},
      {"", "alt+shift+K", ""},
      {"   ", "alt+shift+K", ""},
      {"F5", "F5", ""},
      {"f24", "F24", ""},
      {"scroll", "scrolllock", ""},
      {"scrlk", "scrolllock", ""},
      {"off", std::nullopt, ""},
      {"  OFF ", std::nullopt, ""},
      {"none", std::nullopt, ""},
      {"disable", std::nullopt, ""},
      {"Disabled", std::nullopt, ""},
      {"k", std::nullopt, combo},
      {"5", std::nullopt, combo},
      {"space", std::nullopt, combo},
      {"f", std::nullopt, combo},
      {"ctrl+a+b", std::nullopt, "快捷启停快捷键只能包含一个主按键。"},
      {"ctrl+a+home", std::nullopt, "快捷启停快捷键只能包含一个主按键。"},
      {"ctrl+shift", std::nullopt, "快捷启停快捷键缺少主按键。"},
      {"ctrl+f25", std::nullopt, unknown + "f25"},
      {"ctrl+f0", std::nullopt, unknown + "f0"},
      {"ctrl+f1x", std::nullopt, unknown + "f1x"},
      {"ctrl+pageup", std::nullopt, unknown + "pageup"},
      {"ctrl+plus", std::nullopt, unknown + "plus"},
      {"Ctrl+Home", std::nullopt, unknown + "home"},
  };
  FakeShortcuts facility;
  for (const Case& c : cases) {
    auto parsed = parse_hotkey(c.text, facility);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.shortcut) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(ParseHotkey, ReportsTheFacilitysRefusalWithTheNormalisedText) {
  FakeShortcuts facility;
  // The facility is given "control+F5", but the message quotes "ctrl+f5": the typed words,
  // lower-cased and without spaces, not the form that is registered.
  facility.unparsable.insert("control+F5");
  auto parsed = parse_hotkey(" Ctrl + F5 ", facility);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "无法注册快捷启停快捷键 ctrl+f5: bad shortcut");
}

TEST(ParseHotkey, ShortcutTextsReadBack) {
  EXPECT_EQ(*parse_shortcut_text("control+alt+shift+super+arrowleft"),
            (platform::Shortcut{true, true, true, true, "arrowleft"}));
  EXPECT_EQ(*parse_shortcut_text("F12"), (platform::Shortcut{false, false, false, false, "F12"}));
  EXPECT_EQ(*parse_shortcut_text("alt+shift+K"), (platform::Shortcut{false, true, true, false, "K"}));
  // Only the exact normalised form reads back. Typed words ("left"), the wrong letter case ("k",
  // "f5"), a padded number ("F05") and a modifier after the key are all refused.
  for (const char* bad : {"", "alt+", "alt+k", "alt+left", "f5", "F05", "alt+K+control", "control+pageup"}) {
    EXPECT_FALSE(parse_shortcut_text(bad)) << bad;
  }
  // The way back from a normalised key to the word a user types.
  EXPECT_EQ(hotkey_word_of_key("arrowup"), "up");
  EXPECT_EQ(hotkey_word_of_key("Q"), "q");
  EXPECT_EQ(hotkey_word_of_key("F7"), "f7");
}

// The starting point of the registry tests. The directions are indexed left, right, up, down, so
// directions[1] is the switch to the right.
ShortcutHotkeys server_hotkeys() {
  return {true, "alt+shift+k", {"alt+left", "alt+right", "alt+up", "alt+down"}};
}

TEST(ShortcutRegistry, RegistersWhatChangesOnlyAndFollowsTheRole) {
  FakeShortcuts facility;
  ShortcutRegistry registry(facility);
  ShortcutHotkeys hotkeys = server_hotkeys();
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  registry.register_screen_switch(hotkeys);
  EXPECT_EQ(facility.held, (std::set<std::string>{"alt+shift+K", "alt+arrowleft", "alt+arrowright", "alt+arrowup",
                                                 "alt+arrowdown"}));
  EXPECT_EQ(registry.toggle_shortcut(), "alt+shift+K");

  // Emptied so that the log holds only what the next save does.
  facility.calls.clear();
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  registry.register_screen_switch(hotkeys);
  EXPECT_TRUE(facility.calls.empty()) << "an unchanged save registers nothing";

  // Only slot 0 differs, so the other three leave no calls. The old grab is released before the
  // new one is asked for.
  hotkeys.directions[0] = "ctrl+left";
  registry.register_screen_switch(hotkeys);
  EXPECT_EQ(facility.calls, (std::vector<std::string>{"-alt+arrowleft", "+control+arrowleft"}));

  hotkeys.toggle = "off";
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  EXPECT_EQ(registry.toggle_shortcut(), std::nullopt);
  EXPECT_FALSE(facility.held.contains("alt+shift+K"));

  // The hotkey texts are the defaults again; the role alone makes the registry give up the four
  // direction grabs.
  ShortcutHotkeys client = server_hotkeys();
  client.server = false;
  ASSERT_TRUE(registry.register_quick_toggle(client));
  registry.register_screen_switch(client);
  EXPECT_TRUE(facility.held.empty());
  EXPECT_EQ(registry.screen_switch_shortcuts(), (std::array<std::string, 4>{}));
}

TEST(ShortcutRegistry, KeepsWhatWasHeldWhenTheToggleCannotBeParsedOrRegistered) {
  FakeShortcuts facility;
  ShortcutRegistry registry(facility);
  ShortcutHotkeys hotkeys = server_hotkeys();
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));

  // This text fails in parsing, before any grab is touched, so the old toggle stays recorded.
  hotkeys.toggle = "ctrl+pageup";
  auto refused = registry.register_quick_toggle(hotkeys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法识别快捷启停快捷键按键：pageup");
  EXPECT_EQ(registry.toggle_shortcut(), "alt+shift+K");

  // This text parses and the facility refuses it. The record then ends empty and does not go back
  // to alt+shift+K.
  facility.taken.insert("control+F8");
  hotkeys.toggle = "ctrl+f8";
  refused = registry.register_quick_toggle(hotkeys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to register quick start/stop shortcut control+F8: held by another program");
  EXPECT_EQ(registry.toggle_shortcut(), std::nullopt) << "a refused registration is not recorded";

  facility.taken.clear();
  // The same hotkeys as before: with no toggle recorded, the unchanged text still counts as
  // something to register.
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys)) << "the next run tries again";
  EXPECT_EQ(registry.toggle_shortcut(), "control+F8");
}

TEST(ShortcutRegistry, NeverRecordsOrReleasesAShortcutAnotherSlotHolds) {
  FakeShortcuts facility;
  ShortcutRegistry registry(facility);
  ShortcutHotkeys hotkeys = server_hotkeys();
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  registry.register_screen_switch(hotkeys);

  // An emptied direction reads as the default toggle, which the toggle already holds.
  hotkeys.directions[1] = "";
  registry.register_screen_switch(hotkeys);
  // An empty text marks a slot that holds no grab.
  EXPECT_EQ(registry.screen_switch_shortcuts()[1], "");
  EXPECT_TRUE(facility.held.contains("alt+shift+K"));

  // Changing the toggle then must not drop a grab the direction never got.
  hotkeys.toggle = "ctrl+f9";
  // The toggle has to move first: it frees alt+shift+K, and the direction call after it can then
  // register that text for slot 1.
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  EXPECT_FALSE(facility.held.contains("alt+shift+K"));
  registry.register_screen_switch(hotkeys);
  EXPECT_EQ(registry.screen_switch_shortcuts()[1], "alt+shift+K") << "the freed shortcut goes to the direction";
  EXPECT_TRUE(facility.held.contains("alt+shift+K"));

  // The toggle takes a direction's shortcut over; a later change of the toggle releases it once.
  hotkeys.toggle = "alt+up";
  facility.calls.clear();
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  EXPECT_EQ(registry.toggle_shortcut(), "alt+arrowup");
  EXPECT_EQ(registry.screen_switch_shortcuts()[2], "");
  // No "+alt+arrowup" appears, since direction 2 already held that grab. Only the record moves
  // from the direction to the toggle, so one slot owns the grab and releases it.
  EXPECT_EQ(facility.calls, (std::vector<std::string>{"-control+F9"}));
  EXPECT_EQ(registry.match({false, true, false, false, "arrowup"}, true), ShortcutAction::ToggleRuntime);

  // Two directions may swap their shortcuts in one save.
  hotkeys.toggle = "alt+shift+k";
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  // Slot 1 now wants alt+left, which slot 0 holds until this call, so slot 0's release must come
  // before slot 1's registration or the facility would refuse it.
  hotkeys.directions = {"alt+right", "alt+left", "alt+up", "alt+down"};
  registry.register_screen_switch(hotkeys);
  EXPECT_EQ(registry.screen_switch_shortcuts(),
            (std::array<std::string, 4>{"alt+arrowright", "alt+arrowleft", "alt+arrowup", "alt+arrowdown"}));
  // Four directions and the toggle: no grab from the earlier steps is left over.
  EXPECT_EQ(facility.held.size(), 5u);
}

TEST(ShortcutRegistry, MatchesTheToggleFirstAndIgnoresPressesOffTheServer) {
  FakeShortcuts facility;
  ShortcutRegistry registry(facility);
  ShortcutHotkeys hotkeys = server_hotkeys();
  ASSERT_TRUE(registry.register_quick_toggle(hotkeys));
  registry.register_screen_switch(hotkeys);

  EXPECT_EQ(registry.match({false, true, true, false, "K"}, true), ShortcutAction::ToggleRuntime);
  EXPECT_EQ(registry.match({false, true, false, false, "arrowright"}, true), ShortcutAction::SwitchRight);
  EXPECT_EQ(registry.match({false, true, false, false, "arrowdown"}, true), ShortcutAction::SwitchDown);
  EXPECT_EQ(switch_direction(ShortcutAction::SwitchUp), Direction::Up);
  // Modifiers must match exactly: control+alt+down is not alt+down with something extra.
  EXPECT_EQ(registry.match({true, true, false, false, "arrowdown"}, true), std::nullopt);
  EXPECT_EQ(registry.match({false, true, false, false, "arrowright"}, false), std::nullopt);
  // The grab is still recorded, but its text no longer parses, so a press that matched above now
  // matches nothing.
  facility.unparsable.insert("alt+arrowright");
  EXPECT_EQ(registry.match({false, true, false, false, "arrowright"}, true), std::nullopt);
}

}  // namespace
}  // namespace velto::shell
