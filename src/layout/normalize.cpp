/*
 * Builds a runnable layout from a stored one by copying the default layout and laying the stored
 * values over it, most of them after a check. normalize_layout drives the helpers: some decide
 * which devices, screens and controllers survive, others replace unknown words and out-of-range
 * ports. Order matters twice: the device list is complete before the active device and selected
 * screen are looked up in it, and the transport port is raised before the QUIC port is derived
 * from it. An error comes back only when a blank cluster id or pair secret has to be drawn and the
 * draw fails.
 */
#include "layout/normalize.hpp"

#include <algorithm>

#include "layout/hotkey.hpp"
#include "layout/ids.hpp"

namespace velto::layout {
namespace {

// A single match on id or host is enough, and one such device makes normalize_layout give up the
// whole stored layout.
bool is_sample_device(const Device& device) {
  return device.id == "macbook-pro" || device.id == "studio-win" || device.host == kSampleHostA ||
         device.host == kSampleHostB;
}

// The comparison is exact, so a theme stored as "Dark" falls back to "system".
std::string one_of(const std::string& value, std::initializer_list<const char*> known, const char* fallback) {
  for (const char* option : known) {
    if (value == option) return value;
  }
  return fallback;
}

}  // namespace

// The fallback is returned unchecked, so callers must pass one of the four known words.
std::string normalize_modifier_target(const std::string& value, const std::string& fallback) {
  return value == "alt" || value == "meta" || value == "same" || value == "control" ? value : fallback;
}

// normalize_layout has already added the rebuilt local device when the default has one; keeping
// the stored entry too would put the same id in the list twice.
bool keep_stored_device(const std::string& local_device_id, const Device& device) {
  return device.id != local_device_id;
}

// Name, host and ip may be blank. Order is kept and duplicates stay.
std::vector<PairedController> keep_complete_controllers(const std::vector<PairedController>& controllers) {
  std::vector<PairedController> kept;
  for (const auto& controller : controllers) {
    if (!is_blank(controller.id) && !is_blank(controller.transportPublicKey) && !is_blank(controller.clusterId)) {
      kept.push_back(controller);
    }
  }
  return kept;
}

// Size, scale and name stay those of the fresh screen. A screen stored at x 1920 with width 1920
// and now 2560 wide ends at x 1920, width 2560. A fresh screen without a stored match keeps its
// default position, and a stored screen that no longer exists is dropped.
std::vector<Screen> restore_screen_positions(std::vector<Screen> fresh, const Device& stored) {
  for (Screen& screen : fresh) {
    auto match = std::find_if(stored.screens.begin(), stored.screens.end(),
                              [&](const Screen& s) { return s.id == screen.id; });
    if (match == stored.screens.end()) continue;
    screen.x = match->x;
    screen.y = match->y;
  }
  return fresh;
}

std::uint16_t quic_port_after(std::uint16_t transport_port) {
  // Adding one to 65535 would wrap to 0 in 16 bits, hence the test before the cast.
  std::uint16_t next = transport_port == 65535 ? transport_port : static_cast<std::uint16_t>(transport_port + 1);
  return std::max<std::uint16_t>(next, 1024);
}

// Zero stands for no recorded port: 0 with transport port 50000 gives 50001, while a recorded 500
// is raised to 1024.
std::uint16_t reachable_quic_port(std::uint16_t quic_port, std::uint16_t transport_port) {
  return quic_port != 0 ? std::max<std::uint16_t>(quic_port, 1024) : quic_port_after(transport_port);
}

Result<LayoutState> normalize_layout(LayoutState stored, LayoutState default_layout, platform::RandomSource& random) {
  // Stored settings, credentials and controllers go too in this case, not just the devices.
  if (stored.devices.empty() || std::any_of(stored.devices.begin(), stored.devices.end(), is_sample_device)) {
    return default_layout;
  }

  // Starting from the default means that a field added to LayoutState later keeps its default
  // value until a line here copies the stored one.
  LayoutState result = default_layout;
  result.devices.clear();
  // Without a local device in the default (the fallback record), the stored devices stand alone.
  std::string local_id = kLocalDeviceId;
  if (!default_layout.devices.empty()) {
    Device local = default_layout.devices.front();
    local_id = local.id;
    auto stored_local = std::find_if(stored.devices.begin(), stored.devices.end(),
                                     [&](const Device& d) { return d.id == local_id; });
    // Nothing but screen positions survives from the stored local entry; its ports and key come
    // from the default. On a reload, store.cpp puts the live ones back afterwards.
    if (stored_local != stored.devices.end()) local.screens = restore_screen_positions(local.screens, *stored_local);
    result.devices.push_back(std::move(local));
  }
  for (auto& device : stored.devices) {
    // The kept devices are moved out of stored, so the lookups below must search result.devices.
    if (keep_stored_device(local_id, device)) result.devices.push_back(std::move(device));
  }

  auto has_device = [&](const std::string& id) {
    return std::any_of(result.devices.begin(), result.devices.end(), [&](const Device& d) { return d.id == id; });
  };
  auto has_screen = [&](const std::string& id) {
    return std::any_of(result.devices.begin(), result.devices.end(), [&](const Device& d) {
      return std::any_of(d.screens.begin(), d.screens.end(), [&](const Screen& s) { return s.id == id; });
    });
  };
  // An id that matches no device in the finished list gives way to the local one.
  result.activeDeviceId = has_device(stored.activeDeviceId) ? stored.activeDeviceId : local_id;
  result.selectedScreenId = has_screen(stored.selectedScreenId) ? stored.selectedScreenId : default_layout.selectedScreenId;
  result.inputMode = stored.inputMode == "receive" ? "receive" : "control";
  result.machineRole = one_of(stored.machineRole, {"server", "client"}, "unset");

  result.clusterId = trim_text(stored.clusterId);
  // A secret or id made up of blanks counts as missing, because the trimming comes first.
  if (result.clusterId.empty()) {
    auto cluster = new_cluster_id(random);
    if (!cluster) return cluster.failure();
    result.clusterId = std::move(*cluster);
  }
  result.pairSecret = trim_text(stored.pairSecret);
  // A secret that could not be unprotected arrives here empty and is replaced the same way.
  if (result.pairSecret.empty()) {
    auto secret = random_hex(32, random);
    if (!secret) return secret.failure();
    result.pairSecret = std::move(*secret);
  }
  result.pairedControllers = keep_complete_controllers(stored.pairedControllers);

  result.clipboardSync = stored.clipboardSync;
  result.fileTransferEnabled = stored.fileTransferEnabled;
  result.performanceMonitor = stored.performanceMonitor;
  result.modifierRemap = stored.modifierRemap;
  result.language = stored.language == "en" ? "en" : "cn";
  result.themeMode = one_of(stored.themeMode, {"system", "light", "dark"}, "system");
  result.transportPortMode = stored.transportPortMode == "fixed" ? "fixed" : "auto";
  result.transportPort = std::max<std::uint16_t>(stored.transportPort, 1024);
  // This needs the raised transport port. With 80 and 0 stored, the ports become 1024 and 1025;
  // deriving from the raw 80 would give 1024 for both.
  result.quicPort = reachable_quic_port(stored.quicPort, result.transportPort);
  result.modifierMap.control = normalize_modifier_target(stored.modifierMap.control, default_modifier_control());
  result.modifierMap.alt = normalize_modifier_target(stored.modifierMap.alt, default_modifier_alt());
  // default_input_mode serves here for its word "control", which is also a valid modifier target.
  result.modifierMap.meta = normalize_modifier_target(stored.modifierMap.meta, default_input_mode());
  result.edgeSwitchHotkey = normalize_hotkey(stored.edgeSwitchHotkey);
  result.screenSwitchHotkeys = stored.screenSwitchHotkeys;
  return result;
}

}  // namespace velto::layout
