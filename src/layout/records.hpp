// The layout and settings records: LayoutState with its Device, Screen, PairedController,
// ModifierMap and ScreenSwitchHotkeys, and the defaults of their fields. Plain values: a copy is deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/random.hpp"

namespace velto::layout {

// The two ports belong together: quic_port_after(47833) is 47834, so change them as a pair.
inline constexpr std::uint16_t kDefaultTransportPort = 47833;
inline constexpr std::uint16_t kDefaultQuicPort = 47834;
// normalize_layout falls back to this id when the default layout has no device to take one from.
inline constexpr const char* kLocalDeviceId = "local-device";
inline constexpr const char* kLocalDeviceColor = "#2f7af8";

// The id links a screen to its stored counterpart, so it has to stay the same between runs for the
// user's position to be restored. Coordinates are signed, so a screen can lie left of or above the
// origin.
struct Screen {
  std::string id;
  std::string deviceId;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
  bool isPrimary = false;
  bool operator==(const Screen&) const = default;
};

// Devices are matched by id when state is carried from one layout to the next.
struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string host;
  std::uint16_t transportPort = kDefaultTransportPort;
  // Zero means that no port is recorded; reachable_quic_port then derives one from transportPort.
  std::uint16_t quicPort = 0;
  std::string transportPublicKey;
  std::uint16_t protocolVersion = 1;
  std::string color;
  bool online = false;
  bool inputReady = false;
  // Save and reload copy this flag and its deadline from the live device with the same id, except
  // for the local device.
  bool upgrading = false;
  std::uint64_t upgradingUntilMs = 0;  // kept in memory only: no writer writes it
  // The value "local" marks this machine; the store finds the entry whose key and ports it must
  // keep by this word.
  std::string role;
  std::string source = "manual";
  std::vector<Screen> screens;
  bool operator==(const Device&) const = default;
};

// Normalising drops a record whose id, transportPublicKey or clusterId is blank; the other fields
// may be empty.
struct PairedController {
  std::string id;
  std::string name;
  std::string host;
  std::string ip;
  std::string transportPublicKey;
  std::uint16_t protocolVersion = 1;
  std::string clusterId;
  std::uint64_t pairedAtMs = 0;
  bool operator==(const PairedController&) const = default;
};

std::string default_modifier_control();  // "meta"
std::string default_modifier_alt();      // "same"
std::string default_input_mode();        // "control", also the default of ModifierMap::meta
std::string default_machine_role();      // "unset"
std::string default_language();          // "cn"
std::string default_theme_mode();        // "system"
std::string default_transport_port_mode();  // "auto"
std::string default_edge_switch_hotkey();   // "alt+shift+k"
std::string default_hotkey_left();
std::string default_hotkey_right();
std::string default_hotkey_up();
std::string default_hotkey_down();
std::string default_device_source();  // "manual"

// Normalising accepts "control", "alt", "meta" and "same" as values, and replaces anything else
// with the default of that member.
struct ModifierMap {
  std::string control = default_modifier_control();
  std::string alt = default_modifier_alt();
  std::string meta = default_input_mode();
  bool operator==(const ModifierMap&) const = default;
};

struct ScreenSwitchHotkeys {
  std::string left = default_hotkey_left();
  std::string right = default_hotkey_right();
  std::string up = default_hotkey_up();
  std::string down = default_hotkey_down();
  bool operator==(const ScreenSwitchHotkeys&) const = default;
};

// The empty braces still run the member initialisers, so the result holds the default words, not
// empty strings.
inline ModifierMap default_modifier_map() { return {}; }
inline ScreenSwitchHotkeys default_screen_switch_hotkeys() { return {}; }

// A plain LayoutState has no cluster id and no pair secret; default_layout_state is what draws
// them.
struct LayoutState {
  std::vector<Device> devices;
  std::string activeDeviceId;
  std::string selectedScreenId;
  std::string inputMode = default_input_mode();
  // Normalising leaves "server", "client" or "unset". While it stays "client", save and reload
  // protect the live paired controllers from being lost.
  std::string machineRole = default_machine_role();
  std::string clusterId;
  // Held unprotected in memory once read_layout_file has succeeded in unprotecting it.
  std::string pairSecret;
  std::vector<PairedController> pairedControllers;
  bool clipboardSync = false;
  bool fileTransferEnabled = true;
  std::string language = default_language();
  std::string themeMode = default_theme_mode();
  bool performanceMonitor = false;
  // Either "auto" or "fixed" after normalising. A save that changes it stops the network before
  // restarting the runtime.
  std::string transportPortMode = default_transport_port_mode();
  std::uint16_t transportPort = kDefaultTransportPort;
  // Zero has the same meaning as in Device::quicPort.
  std::uint16_t quicPort = 0;
  bool modifierRemap = true;
  ModifierMap modifierMap;
  std::string edgeSwitchHotkey = default_edge_switch_hotkey();
  ScreenSwitchHotkeys screenSwitchHotkeys;
  bool operator==(const LayoutState&) const = default;
};

// The record's default value: no devices, empty ids, fresh credentials, ports 47833 and 47834.
// Fails only when the random generator fails.
Result<LayoutState> default_layout_state(platform::RandomSource& random = platform::system_random());

// Strings and vectors are copied with it, so editing the clone leaves the source untouched.
inline LayoutState clone_layout_state(const LayoutState& layout) { return layout; }

}  // namespace velto::layout
