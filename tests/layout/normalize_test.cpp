/*
 * Tests how a stored layout is fitted to the machine it is loaded on, and how hotkey text is
 * cleaned and parsed. Each normalising test pairs a stored layout with a fresh fallback: local
 * screens and sizes come from the fallback, remote devices and settings from the stored one, and
 * settings that are not accepted are replaced. The hotkey tests separate three steps: tidying the
 * text, splitting it into modifiers and one key, and mapping that key to a code.
 */
#include <gtest/gtest.h>

#include "layout/default_layout.hpp"
#include "layout/hotkey.hpp"
#include "layout/normalize.hpp"

namespace velto::layout {
namespace {

LayoutState default_with_two_monitors() {
  MachineFacts facts;
  facts.monitors = {{"A", 0, 0, 1920, 1080, 1.0}, {"B", 1920, 0, 1920, 1080, 1.0}};
  // The primary monitor is given separately from the list, here as a copy of its first entry.
  facts.primary = facts.monitors[0];
  facts.discovery_port = 47833;
  facts.device_name = "Box";
  return build_default_layout(facts).value();
}

Device remote(const std::string& id, const std::string& host = "192.0.2.5") {
  Device device;
  device.id = id;
  device.name = id;
  device.platform = "windows";
  device.host = host;
  device.color = "#123456";
  device.role = "client";
  // Starts at 3840, just right of the two local monitors of 1920 each.
  device.screens = {{id + "-display-1", id, "D", 3840, 0, 1920, 1080, 1.0, true}};
  return device;
}

LayoutState stored_layout() {
  LayoutState stored;
  Device local = default_with_two_monitors().devices[0];
  local.name = "Office PC";
  local.color = "#ff0000";
  // One screen whose id exists in the fallback, with another size and position, and one whose id
  // does not. The first must pass on its position, the second must vanish.
  local.screens = {{"local-display-1", "local-device", "Old", 1920, 0, 800, 600, 2.0, false},
                   {"local-display-3", "local-device", "Gone", 0, 0, 800, 600, 1.0, true}};
  // The local device comes last on purpose: normalising has to bring it to the front, and another
  // test removes it with pop_back.
  stored.devices = {remote("work-laptop"), local};
  stored.activeDeviceId = "work-laptop";
  stored.selectedScreenId = "work-laptop-display-1";
  stored.clusterId = "  cluster-abc  ";
  stored.pairSecret = "secret";
  return stored;
}

TEST(Normalize, ResetsToDefaultForEmptyOrSampleLayouts) {
  LayoutState fallback = default_with_two_monitors();
  LayoutState empty = stored_layout();
  empty.devices.clear();
  LayoutState sample_id = stored_layout();
  sample_id.devices.push_back(remote("studio-win"));
  LayoutState sample_host = stored_layout();
  sample_host.devices.push_back(remote("x", kSampleHostB));
  // One sample device among real ones is enough to discard the whole stored layout, remote devices
  // and credentials included. Id and host are tested separately, as either alone triggers the
  // reset.
  for (const LayoutState& stored : {empty, sample_id, sample_host}) {
    EXPECT_EQ(normalize_layout(stored, fallback).value(), fallback);
  }
  // A private address by itself is no sign of sample data, so this layout has to be kept.
  LayoutState real_peer = stored_layout();
  real_peer.devices.push_back(remote("x", "192.168.1.20"));
  EXPECT_NE(normalize_layout(real_peer, fallback).value(), fallback);
}

TEST(Normalize, RebuildsLocalDeviceKeepingScreenPositions) {
  LayoutState fallback = default_with_two_monitors();
  LayoutState result = normalize_layout(stored_layout(), fallback).value();
  ASSERT_EQ(result.devices.size(), 2u);
  const Device& local = result.devices[0];
  EXPECT_EQ(local.id, "local-device");
  EXPECT_EQ(local.name, "Box");
  EXPECT_EQ(local.color, "#2f7af8");
  ASSERT_EQ(local.screens.size(), 2u);
  EXPECT_EQ(local.screens[0].id, "local-display-1");
  // Position is the one thing taken from the stored screen with the same id. The 1920 of the
  // second screen has another source: it had no stored match and keeps the place its monitor
  // reports.
  EXPECT_EQ(local.screens[0].x, 1920);
  EXPECT_EQ(local.screens[0].width, 1920) << "size is this run's";
  EXPECT_EQ(local.screens[0].name, "A");
  EXPECT_EQ(local.screens[1].id, "local-display-2");
  EXPECT_EQ(local.screens[1].x, 1920) << "fresh position";
  EXPECT_EQ(result.devices[1].id, "work-laptop");
  EXPECT_EQ(result.activeDeviceId, "work-laptop");
  EXPECT_EQ(result.selectedScreenId, "work-laptop-display-1");
  // The blanks around the stored id are trimmed, but the id itself is kept and not drawn again.
  EXPECT_EQ(result.clusterId, "cluster-abc");
  EXPECT_EQ(result.pairSecret, "secret");
}

TEST(Normalize, MissingLocalDeviceAndDanglingSelections) {
  LayoutState stored = stored_layout();
  // Removes the local device, which relies on its being last in the sample.
  stored.devices.pop_back();
  stored.activeDeviceId = "gone";
  // This id is in the sample's stored screens but not among the current ones, so the selection has
  // to move to a screen that exists.
  stored.selectedScreenId = "local-display-3";
  LayoutState result = normalize_layout(stored, default_with_two_monitors()).value();
  ASSERT_EQ(result.devices.size(), 2u);
  EXPECT_EQ(result.devices[0].id, "local-device");
  EXPECT_EQ(result.activeDeviceId, "local-device");
  EXPECT_EQ(result.selectedScreenId, "local-display-1");
}

TEST(Normalize, EnumeratedSettingsTable) {
  struct Case {
    std::string LayoutState::*field;
    const char* stored;
    const char* expected;
  };
  // The fixed choices are compared exactly, so "Receive" or "fixed " with a blank counts as
  // unknown and gives the default. The edge hotkey is free text: it is tidied and kept, and only
  // blank text is replaced.
  const Case cases[] = {
      {&LayoutState::inputMode, "Receive", "control"},   {&LayoutState::inputMode, "receive", "receive"},
      {&LayoutState::machineRole, "Server", "unset"},    {&LayoutState::machineRole, "client", "client"},
      {&LayoutState::themeMode, "Dark", "system"},       {&LayoutState::themeMode, "light", "light"},
      {&LayoutState::language, "EN", "cn"},              {&LayoutState::language, "en", "en"},
      {&LayoutState::transportPortMode, "fixed ", "auto"}, {&LayoutState::transportPortMode, "fixed", "fixed"},
      {&LayoutState::edgeSwitchHotkey, " Ctrl + Alt + K ", "ctrl+alt+k"},
      {&LayoutState::edgeSwitchHotkey, "   ", "alt+shift+k"},
  };
  for (const Case& c : cases) {
    LayoutState stored = stored_layout();
    stored.*c.field = c.stored;
    EXPECT_EQ(normalize_layout(stored, default_with_two_monitors()).value().*c.field, c.expected) << c.stored;
  }
}

TEST(Normalize, PortsCredentialsControllersAndModifiers) {
  struct PortCase {
    std::uint16_t transport, quic, expected_transport, expected_quic;
  };
  // Ports below 1024 are raised to 1024. A quic port of 0 means one above the transport port,
  // counted after raising: 80 gives 1024 and 1025. At 65535 there is no higher port, so both get
  // the same number and it does not wrap to 0.
  for (const PortCase& c : {PortCase{80, 0, 1024, 1025}, PortCase{47833, 0, 47833, 47834},
                            PortCase{65535, 0, 65535, 65535}, PortCase{47833, 500, 47833, 1024}}) {
    LayoutState stored = stored_layout();
    stored.transportPort = c.transport;
    stored.quicPort = c.quic;
    LayoutState result = normalize_layout(stored, default_with_two_monitors()).value();
    EXPECT_EQ(result.transportPort, c.expected_transport);
    EXPECT_EQ(result.quicPort, c.expected_quic);
  }
  LayoutState stored = stored_layout();
  stored.clusterId = "   ";
  stored.pairSecret = "";
  // Only "b" stays: "a" has no key and the cluster of "c" is blank. The empty name, host and ip of
  // "b" are no reason to drop it.
  stored.pairedControllers = {{"a", "", "", "", "", 1, "c", 1}, {"b", "", "", "", "key", 1, "c", 1},
                              {"c", "n", "h", "i", "key", 1, " ", 1}};
  stored.modifierMap = {"Meta", "option", "alt"};
  stored.screenSwitchHotkeys = {" X ", "off", "", "Alt+Down"};
  LayoutState result = normalize_layout(stored, default_with_two_monitors()).value();
  EXPECT_EQ(result.clusterId.rfind("cluster-", 0), 0u);
  EXPECT_EQ(result.clusterId.size(), 40u);
  EXPECT_EQ(result.pairSecret.size(), 64u);
  ASSERT_EQ(result.pairedControllers.size(), 1u);
  EXPECT_EQ(result.pairedControllers[0].id, "b");
  EXPECT_EQ(result.modifierMap, (ModifierMap{"meta", "same", "alt"}));
  // Unlike the edge hotkey, these are passed on untouched, including capitals, blanks and the
  // empty entry.
  EXPECT_EQ(result.screenSwitchHotkeys, stored.screenSwitchHotkeys);
}

TEST(Normalize, DefaultWithoutDevicesDoesNotFail) {
  // This fallback has no devices, so there is no local device to put in place of the stored one.
  LayoutState fallback = default_layout_state().value();
  auto result = normalize_layout(stored_layout(), fallback);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->devices.size(), 1u) << "the stored local device is dropped like any copy of it";
}

TEST(HotkeyWords, NormalizeAndParse) {
  EXPECT_EQ(normalize_hotkey(" Ctrl + Alt + K "), "ctrl+alt+k");
  EXPECT_EQ(normalize_hotkey("   "), "alt+shift+k");
  // Only ASCII letters are lowered, so the capital umlaut keeps its bytes. In the next check a tab
  // inside the text stays, as only blanks are removed.
  EXPECT_EQ(normalize_hotkey("\xC3\x84+K"), "\xC3\x84+k");
  EXPECT_EQ(normalize_hotkey("a\tb"), "a\tb");

  struct Case {
    const char* text;
    std::optional<Hotkey> expected;
  };
  // The four flags stand for ctrl, alt, shift and the cmd/win key, in that order. Empty words, as
  // in "control++win", are skipped, and spellings such as "return" and "esc" map to one name each.
  // A word after the key must not appear at all, so "hyper" is harmless before "a" but spoils the
  // hotkey behind it.
  const Case cases[] = {
      {"alt+left", Hotkey{false, true, false, false, "left"}},
      {" ALT + Left ", Hotkey{false, true, false, false, "left"}},
      {"ctrl+option+shift+cmd+ArrowUp", Hotkey{true, true, true, true, "up"}},
      {"control++win+f12", Hotkey{true, false, false, true, "f12"}},
      {"super+spacebar", Hotkey{false, false, false, true, "space"}},
      {"os+return", Hotkey{false, false, false, true, "enter"}},
      {"scrlk", Hotkey{false, false, false, false, "scrolllock"}},
      {"shift+esc", Hotkey{false, false, true, false, "escape"}},
      {"alt+7", Hotkey{false, true, false, false, "7"}},
      {"off", std::nullopt},
      {"Disabled", std::nullopt},
      {"", std::nullopt},
      {"alt+f25", std::nullopt},
      {"alt+a+b", std::nullopt},
      {"alt+shift", std::nullopt},
      {"hyper+a", Hotkey{false, false, false, false, "a"}},  // an unknown word before the key is skipped
      {"alt+a+hyper", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(keyboard_hook_hotkey(c.text), c.expected) << c.text;

  // The hook turns each failure into an empty result, while the parser says what was wrong. With
  // "alt+hyper" it names the unknown word and does not merely report that a key is missing.
  EXPECT_EQ(parse_hotkey_words("alt+a+b").error(), "hotkey has more than one key: alt+a+b");
  EXPECT_EQ(parse_hotkey_words("alt").error(), "hotkey has no key: alt");
  EXPECT_EQ(parse_hotkey_words("alt+hyper").error(), "unknown hotkey word: hyper");
}

TEST(HotkeyWords, VirtualKeyCodes) {
  struct Case {
    const char* key;
    std::uint16_t code;
  };
  // Letters map to the code of the capital, so "a" is 65. Function keys count up from 112, which
  // puts f24 at 112 + 23 = 135.
  for (const Case& c : {Case{"a", 65}, Case{"z", 90}, Case{"0", 48}, Case{"f1", 112}, Case{"f24", 135},
                        Case{"left", 37}, Case{"up", 38}, Case{"right", 39}, Case{"down", 40}, Case{"space", 32},
                        Case{"enter", 13}, Case{"tab", 9}, Case{"escape", 27}, Case{"scrolllock", 145}}) {
    EXPECT_EQ(hotkey_virtual_key(c.key), c.code) << c.key;
  }
}

}  // namespace
}  // namespace velto::layout
