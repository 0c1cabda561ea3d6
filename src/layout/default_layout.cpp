/*
 * Builds this machine's first layout from its monitors and network facts, and turns a peer's
 * announced screens into layout screens. collect_machine_facts gathers what it can and leaves the
 * rest empty; build_default_layout then fills those gaps with defaults. build_peer_screens works
 * apart from these two, on stored and announced positions. Positions are computed in double or 64
 * bits and clamped to 32 bits at the end.
 */
#include "layout/default_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layout/ids.hpp"
#include "layout/normalize.hpp"

namespace velto::layout {
namespace {

// The negated comparison also catches NaN, which becomes the lowest value. Both bounds come before
// the cast, because casting a double outside the integer's range is undefined. With a lowest value
// of 1, 0.4 gives 1 and 1e12 gives 2147483647.
std::int32_t round_clamped(double value, double lowest) {
  double rounded = std::round(value);  // halves away from zero
  if (!(rounded >= lowest)) return static_cast<std::int32_t>(lowest);
  if (rounded > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

bool same_geometry(const platform::Monitor& a, const platform::Monitor& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string host_text(const std::optional<std::string>& name, const std::optional<std::string>& address) {
  if (name && address) return *name + " / " + *address;
  if (name) return *name;
  if (address) return *address;
  return "localhost";
}

}  // namespace

// An unset service is skipped, since calling an empty std::function throws; its fact then stays
// empty, or becomes "This device" for the name.
MachineFacts collect_machine_facts(platform::MonitorSource& monitors, const MachineServices& services) {
  MachineFacts facts;
  if (auto list = monitors.monitors()) facts.monitors = std::move(*list);
  if (auto primary = monitors.primary_monitor()) facts.primary = std::move(*primary);
  if (services.probe_discovery_port) facts.discovery_port = services.probe_discovery_port(kDefaultTransportPort);
  if (services.machine_name) facts.machine_name = services.machine_name();
  if (services.detect_local_address) facts.local_address = services.detect_local_address();
  facts.device_name = services.default_device_name ? services.default_device_name() : "This device";
  return facts;
}

std::vector<Screen> describe_local_screens(const std::vector<platform::Monitor>& monitors,
                                           const std::optional<platform::Monitor>& primary,
                                           const std::string& device_id) {
  std::vector<Screen> screens;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const platform::Monitor& monitor = monitors[i];
    std::string number = std::to_string(i + 1);
    // A factor of zero, below zero or not finite divides by 1 instead. At 1.25 a monitor 2560 wide
    // becomes 2048 wide.
    double s = std::isfinite(monitor.scale) && monitor.scale > 0 ? monitor.scale : 1.0;
    Screen screen;
    screen.id = "local-display-" + number;
    screen.deviceId = device_id;
    // A name that is not UTF-8 could never be written to layout.json: it counts as missing.
    bool usable = monitor.name && !is_blank(*monitor.name) && is_valid_utf8(*monitor.name);
    screen.name = usable ? *monitor.name : "Display " + number;
    screen.x = round_clamped(monitor.x / s, std::numeric_limits<std::int32_t>::min());
    screen.y = round_clamped(monitor.y / s, std::numeric_limits<std::int32_t>::min());
    screen.width = round_clamped(monitor.width / s, 1);
    screen.height = round_clamped(monitor.height / s, 1);
    // A factor that is not finite cannot be stored as a JSON number; it counts as 1 everywhere.
    screen.scale = std::isfinite(monitor.scale) ? std::round(monitor.scale * 100.0) / 100.0 : 1.0;
    // The primary monitor is recognised by its rectangle alone, not by name or scale; when it is
    // unknown, the first monitor counts as primary.
    screen.isPrimary = primary ? same_geometry(monitor, *primary) : i == 0;
    screens.push_back(std::move(screen));
  }
  return screens;
}

Result<LayoutState> build_default_layout(const MachineFacts& facts, platform::RandomSource& random) {
  // Drawn first, so a failing generator ends the call before anything else is built.
  auto layout = default_layout_state(random);
  if (!layout) return layout.failure();
  std::uint16_t port = facts.discovery_port.value_or(kDefaultTransportPort);

  Device local;
  local.id = kLocalDeviceId;
  local.name = facts.device_name;
  local.platform = "linux";
  local.host = host_text(facts.machine_name, facts.local_address);
  local.transportPort = port;
  local.quicPort = quic_port_after(port);
  local.color = kLocalDeviceColor;
  local.online = true;
  local.role = "local";
  local.source = "detected";
  local.screens = describe_local_screens(facts.monitors, facts.primary, local.id);
  // A placeholder of 1 by 1 keeps the screen list from being empty, which the front() call below
  // relies on.
  if (local.screens.empty()) {
    local.screens.push_back({"local-display-1", local.id, "Display unavailable", 0, 0, 1, 1, 1.0, true});
  }

  auto primary = std::find_if(local.screens.begin(), local.screens.end(), [](const Screen& s) { return s.isPrimary; });
  layout->selectedScreenId = primary != local.screens.end() ? primary->id : local.screens.front().id;
  layout->activeDeviceId = local.id;
  layout->transportPort = port;
  layout->quicPort = local.quicPort;
  // The move comes last, because the selected screen, the active id and the port are read from
  // local above.
  layout->devices.push_back(std::move(local));
  return layout;
}

namespace {

// Edges that merely touch do not overlap: one screen ending at 1920 and one starting at 1920 give
// false. The sums are 64-bit because x + width can pass the 32-bit limit.
bool overlaps(const Screen& a, const Screen& b) {
  const auto right = [](const Screen& s) { return std::int64_t{s.x} + s.width; };
  const auto bottom = [](const Screen& s) { return std::int64_t{s.y} + s.height; };
  return a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
}

std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// Works in three steps: find the offset for new screens, build the screens in announced order,
// then shift the new ones clear of other devices. A stored screen keeps just its position; its
// name, size, scale and primary flag come from the announcement.
std::vector<Screen> build_peer_screens(const std::string& device_id, const std::vector<PeerScreen>& announced,
                                       const std::vector<Screen>& stored, std::int32_t min_x, std::int32_t min_y,
                                       const std::vector<Screen>& others) {
  // A known device's new screens keep their place beside its stored ones: the offset that its
  // stored screens have from their announced positions, else right of them.
  std::int64_t dx = -std::int64_t{min_x}, dy = -std::int64_t{min_y};
  bool placed = false;
  for (std::size_t i = 0; i < announced.size() && !placed; ++i) {
    // The id must be made from the same arguments as in the building loop below, index included,
    // or a stored screen would not be found again.
    const auto id = peer_screen_id(device_id, announced[i].id, announced[i].name, i);
    auto kept = std::find_if(stored.begin(), stored.end(), [&](const Screen& s) { return s.id == id; });
    if (kept == stored.end()) continue;
    // The first match sets the offset: stored at 3000 and announced at 1920 gives dx = 1080, so a
    // new screen announced at 3840 goes to 4920.
    dx = std::int64_t{kept->x} - announced[i].x;
    dy = std::int64_t{kept->y} - announced[i].y;
    placed = true;
  }
  if (!placed && !stored.empty()) {
    std::int64_t right = INT64_MIN, top = INT64_MAX;
    for (const Screen& s : stored) {
      right = std::max(right, std::int64_t{s.x} + s.width);
      top = std::min(top, std::int64_t{s.y});
    }
    // Added to the offset already there: with a stored right edge of 3840 and min_x = -100, dx is
    // 100 + 3840, which puts the leftmost announced edge at 3840.
    dx += right;
    dy += top;
  }
  std::vector<Screen> screens;
  std::vector<std::size_t> fresh;
  for (std::size_t i = 0; i < announced.size(); ++i) {
    const PeerScreen& peer = announced[i];
    Screen screen;
    screen.id = peer_screen_id(device_id, peer.id, peer.name, i);
    screen.deviceId = device_id;
    screen.name = !is_blank(peer.name) ? peer.name : "Display " + std::to_string(i + 1);
    auto kept = std::find_if(stored.begin(), stored.end(), [&](const Screen& s) { return s.id == screen.id; });
    if (kept != stored.end()) {
      screen.x = kept->x;
      screen.y = kept->y;
    } else {
      screen.x = clamp_i32(std::int64_t{peer.x} + dx);
      screen.y = clamp_i32(std::int64_t{peer.y} + dy);
      // Remembers the index this screen is about to get; the shifting below touches these screens
      // alone.
      fresh.push_back(screens.size());
    }
    screen.width = std::max(peer.width, 1);
    screen.height = std::max(peer.height, 1);
    screen.scale = std::isfinite(peer.scale) && peer.scale > 0 ? peer.scale : 1.0;
    screen.isPrimary = peer.isPrimary;
    screens.push_back(std::move(screen));
  }
  // New screens never lie over another device's: they move right, together, until they are clear.
  for (std::size_t round = 0; round <= others.size() * fresh.size(); ++round) {
    std::int64_t shift = 0;
    for (std::size_t index : fresh) {
      for (const Screen& other : others) {
        if (overlaps(screens[index], other))
          shift = std::max(shift, std::int64_t{other.x} + other.width - screens[index].x);
      }
    }
    if (shift == 0) break;
    // One common shift keeps the new screens' arrangement: a screen at 100 over another that ends
    // at 1920 moves the whole group by 1820.
    for (std::size_t index : fresh) screens[index].x = clamp_i32(std::int64_t{screens[index].x} + shift);
  }
  return screens;
}

}  // namespace velto::layout
