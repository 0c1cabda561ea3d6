// The default layout of this machine (its device and one screen per monitor, first-run settings,
// fresh credentials), and the screens of a discovered peer as they enter the layout.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "layout/records.hpp"
#include "platform/monitors.hpp"
#include "platform/random.hpp"

namespace velto::layout {

// What the default layout is made of, gathered once at start-up.
struct MachineFacts {
  std::vector<platform::Monitor> monitors;  // empty when they could not be listed
  std::optional<platform::Monitor> primary;  // none when unknown
  std::optional<std::uint16_t> discovery_port;  // the port the discovery port search bound, none when it failed
  std::optional<std::string> machine_name;      // the machine-name cache's value, as it stands
  std::optional<std::string> local_address;     // this machine's IPv4 address
  std::string device_name;                      // the name of the local device
};

// The network facts come from discovery, which sits above this module; the caller passes them in.
struct MachineServices {
  // Binds the discovery port search from this port, closes the socket, returns the port bound.
  std::function<std::optional<std::uint16_t>(std::uint16_t)> probe_discovery_port;
  std::function<std::optional<std::string>()> detect_local_address;
  std::function<std::string()> default_device_name;
  std::function<std::optional<std::string>()> machine_name;
};

MachineFacts collect_machine_facts(platform::MonitorSource& monitors, const MachineServices& services);

// Fails only when the random generator fails.
Result<LayoutState> build_default_layout(const MachineFacts& facts,
                                         platform::RandomSource& random = platform::system_random());

// One screen per monitor, "local-display-1", ... in layout units (physical size / scale).
std::vector<Screen> describe_local_screens(const std::vector<platform::Monitor>& monitors,
                                           const std::optional<platform::Monitor>& primary,
                                           const std::string& device_id);

// A screen as a peer announces it.
struct PeerScreen {
  std::string id;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
  bool isPrimary = false;
};

// The layout screens of a peer: stored positions kept by id; new ones of a device with stored
// screens placed as the device places them beside those (right of them when none is kept), new
// ones of a new device shifted so that the peer's leftmost and topmost edges lie at 0; new ones
// never over one of `others` (the other devices' screens: they move right until clear). A scale
// that is not a finite positive number becomes 1.0 and sizes are at least 1, so that one bad
// announcement cannot make the layout unreadable.
std::vector<Screen> build_peer_screens(const std::string& device_id, const std::vector<PeerScreen>& announced,
                                       const std::vector<Screen>& stored, std::int32_t min_x, std::int32_t min_y,
                                       const std::vector<Screen>& others = {});

}  // namespace velto::layout
