/*
 * Turns the arranged screens into a list of links and does the arithmetic of a crossing.
 * build_edge_links pairs local screens with those of controllable devices through touching_edge
 * and keeps the layout and the physical rectangle of the local one. choose_edge_link tests a
 * movement against such a list and returns the point in layout units, the form edge_entry_point
 * takes to find the position on the remote screen; edge_park_point goes the opposite way, from the
 * remote cursor to local pixels. EdgeLinkCache holds the last built list behind a mutex, the only
 * state kept between calls.
 */
#include "input/edge_links.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layout/ids.hpp"
#include "layout/normalize.hpp"

namespace velto::input {
namespace {

using layout::Device;
using layout::Screen;

// Serves twice in touching_edge: as the widest gap still allowed and as the shared length that
// must be exceeded.
constexpr std::int64_t kTouchDistance = 80;

double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// Whether the device can be controlled: only those get links.
bool controllable(const Device& device) {
  return device.role != "local" && device.online && device.inputReady && device.protocolVersion == 1 &&
         !layout::is_blank(device.transportPublicKey);
}

// The result points into `devices`, so it is valid only while that vector is left unchanged.
const Device* first_local(const std::vector<Device>& devices) {
  auto it = std::find_if(devices.begin(), devices.end(), [](const Device& d) { return d.role == "local"; });
  return it == devices.end() ? nullptr : &*it;
}

// Screen bounds in 64-bit integers, so that x + width cannot overflow.
struct Bounds {
  std::int64_t x, y, right, bottom;
  explicit Bounds(const Screen& s)
      : x(s.x), y(s.y), right(std::int64_t{s.x} + s.width), bottom(std::int64_t{s.y} + s.height) {}
};

// At least 1, so that dividing by an extent is defined even for a screen of size zero.
double extent(std::int32_t size) { return std::max<double>(size, 1); }

}  // namespace

std::string_view edge_name(Edge edge) {
  switch (edge) {
    case Edge::Left: return "Left";
    case Edge::Right: return "Right";
    case Edge::Up: return "Up";
    case Edge::Down: return "Down";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a number.
  return "Left";
}

std::int32_t round_to_i32(double value) {
  // NaN and out-of-range values are dealt with before the cast, where they would be undefined
  // behaviour. So 2.5 gives 3, -2.5 gives -3, and 3e9 or infinity gives 2147483647.
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

std::string unprefixed_screen_id(std::string_view device_id, std::string_view screen_id) {
  std::string prefix = std::string(device_id) + "-";
  // For device "a", "a-1" becomes "1" while "b-1" stays whole. substr stops at the end of the
  // text, so an id shorter than the prefix is simply unequal.
  if (screen_id.substr(0, prefix.size()) == prefix) return std::string(screen_id.substr(prefix.size()));
  return std::string(screen_id);
}

std::optional<Edge> touching_edge(const Screen& local, const Screen& remote) {
  Bounds n(local), r(remote);
  // The comparisons are strict, so screens that share just a border do not count as overlapping.
  if (n.x < r.right && r.x < n.right && n.y < r.bottom && r.y < n.bottom) return std::nullopt;
  // The shared length along each axis; it is negative when the screens lie apart on that axis.
  std::int64_t vertical = std::min(n.bottom, r.bottom) - std::max(n.y, r.y);
  std::int64_t horizontal = std::min(n.right, r.right) - std::max(n.x, r.x);
  auto near = [](std::int64_t a, std::int64_t b) { return std::abs(a - b) <= kTouchDistance; };
  // With a local screen ending at x = 1920, a remote one starting at 2000 still touches and one at
  // 2001 does not. Very narrow screens can pass both this test and the next, for example 0 to 50
  // beside 50 to 70; the order then makes it Right.
  if (near(r.x, n.right) && vertical > kTouchDistance) return Edge::Right;
  if (near(n.x, r.right) && vertical > kTouchDistance) return Edge::Left;
  if (near(r.y, n.bottom) && horizontal > kTouchDistance) return Edge::Down;
  if (near(n.y, r.bottom) && horizontal > kTouchDistance) return Edge::Up;
  return std::nullopt;
}

Screen link_physical_rect(const Screen& screen) {
  // At scale 1.5, a 1280x720 screen at x = 1280 becomes 1920x1080 at x = 1920: the position is
  // scaled as well as the size.
  double s = usable_scale(screen.scale);
  Screen physical = screen;
  // Rounding saturates at the 32-bit range; positions are limited below by it too.
  physical.x = round_to_i32(screen.x * s);
  physical.y = round_to_i32(screen.y * s);
  // The outer limit is needed after rounding too: width 1 at scale 0.25 would round to 0.
  physical.width = std::max(round_to_i32(extent(screen.width) * s), 1);
  physical.height = std::max(round_to_i32(extent(screen.height) * s), 1);
  return physical;
}

std::vector<EdgeLink> build_edge_links(const layout::LayoutState& layout, const std::vector<Device>& stored_devices,
                                       std::string_view local_device_id) {
  std::vector<EdgeLink> links;
  const Device* local = first_local(layout.devices);
  if (local == nullptr) return links;
  const Device* stored_local = first_local(stored_devices);
  // Without a device marked local, the first stored one supplies the geometry.
  if (stored_local == nullptr && !stored_devices.empty()) stored_local = &stored_devices.front();

  for (const Device& device : layout.devices) {
    if (!controllable(device)) continue;
    std::uint16_t port = layout::reachable_quic_port(device.quicPort, device.transportPort);
    for (const Screen& local_screen : local->screens) {
      // The stored screen with the same id replaces the live one for the physical rectangle only;
      // touching edges are always judged on the live layout. A screen with no stored match keeps
      // its live geometry.
      const Screen* geometry = &local_screen;
      if (stored_local != nullptr) {
        auto it = std::find_if(stored_local->screens.begin(), stored_local->screens.end(),
                               [&](const Screen& s) { return s.id == local_screen.id; });
        if (it != stored_local->screens.end()) geometry = &*it;
      }
      Screen physical = link_physical_rect(*geometry);
      for (const Screen& remote_screen : device.screens) {
        std::optional<Edge> edge = touching_edge(local_screen, remote_screen);
        if (!edge) continue;
        // One local screen can yield several links, even for the same edge. Their order matters,
        // because choose_edge_link takes the first that matches.
        links.push_back(EdgeLink{
            .target_device_id = device.id,
            .local_device_id = std::string(local_device_id),
            .cluster_id = layout.clusterId,
            .pair_secret = layout.pairSecret,
            .address = device.host + ":" + std::to_string(port),
            .platform = device.platform,
            .transport_public_key = device.transportPublicKey,
            .remote_screen_id = unprefixed_screen_id(device.id, remote_screen.id),
            .local_screen_physical = physical,
            .local_screen_layout = local_screen,
            .remote_screen = remote_screen,
            .protocol_version = device.protocolVersion,
            .edge = *edge,
        });
      }
    }
  }
  return links;
}

bool edge_push_detected(const Screen& rect, Edge edge, double px, double py, double dx, double dy) {
  double x0 = rect.x, x1 = static_cast<double>(rect.x) + rect.width;
  double y0 = rect.y, y1 = static_cast<double>(rect.y) + rect.height;
  switch (edge) {
    case Edge::Left:
      // Four conditions on the movement: at least 1 unit outwards, ending at the border, not more
      // than twice as far sideways as outwards, and starting within 160 units of the border. The
      // last rejects long jumps.
      return dx <= -1 && px <= x0 + 1 && std::abs(dx) >= std::abs(dy) / 2 && px - dx <= x0 + 160 && y0 - 1 <= py &&
             py <= y1 + 1;
    case Edge::Right:
      // For a screen from 0 to 1920, reaching x = 1919 by (10, 4) is a push. By (10, 30) it is
      // not, as 10 is below 15, nor by (200, 0), as the start at 1719 is below 1760.
      return dx >= 1 && px >= x1 - 1 && dx >= std::abs(dy) / 2 && px - dx >= x1 - 160 && y0 - 1 <= py &&
             py <= y1 + 1;
    case Edge::Up:
      return dy <= -1 && py <= y0 + 1 && std::abs(dy) >= std::abs(dx) / 2 && py - dy <= y0 + 160 && x0 - 1 <= px &&
             px <= x1 + 1;
    case Edge::Down:
      return dy >= 1 && py >= y1 - 1 && dy >= std::abs(dx) / 2 && py - dy >= y1 - 160 && x0 - 1 <= px &&
             px <= x1 + 1;
  }
  return false;
}

std::optional<LinkChoice> choose_edge_link(const std::vector<EdgeLink>& links, PointD point,
                                           std::optional<PointD> previous) {
  // Without a previous point the delta is zero, and since a push needs at least 1 unit of
  // movement, no link is chosen.
  PointD delta = previous ? PointD{point.x - previous->x, point.y - previous->y} : PointD{};
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Screen& p = links[i].local_screen_physical;
    const Screen& l = links[i].local_screen_layout;
    // Maps by the fraction of the screen: with 1920 physical pixels over 1280 layout units from 0,
    // x = 1919 becomes about 1279.3 and a delta of 3 becomes 2.
    PointD mapped{(point.x - p.x) / extent(p.width) * extent(l.width) + l.x,
                  (point.y - p.y) / extent(p.height) * extent(l.height) + l.y};
    PointD scaled{delta.x * extent(l.width) / extent(p.width), delta.y * extent(l.height) / extent(p.height)};
    Edge edge = links[i].edge;
    // Either test is enough. The fixed tolerances mean different distances in the two units: a
    // 1-pixel push at scale 1.5 is only 0.67 layout units and passes just the physical test.
    if (edge_push_detected(p, edge, point.x, point.y, delta.x, delta.y) ||
        edge_push_detected(l, edge, mapped.x, mapped.y, scaled.x, scaled.y)) {
      return LinkChoice{i, mapped, scaled};
    }
  }
  return std::nullopt;
}

// A remote screen narrower or lower than 1 unit is taken as 1 unit, so the limits stay ordered.
PointD edge_entry_point(const EdgeLink& link, PointD layout_point, PointD layout_delta) {
  const Screen& r = link.remote_screen;
  double width = extent(r.width), height = extent(r.height);
  // Keeps the position along the shared edge, moved to the remote screen's own origin and limited
  // to its length.
  double along_x = std::min(std::max(layout_point.x - r.x, 0.0), width - 1);
  double along_y = std::min(std::max(layout_point.y - r.y, 0.0), height - 1);
  PointD entry;
  switch (link.edge) {
    // Leaving to the left enters at the remote's right side, carried on by the movement: width
    // 1920 and a delta of -5 give 1913. Leaving to the right by 5 gives 6.
    case Edge::Left: entry = {(width - 2) + std::min(layout_delta.x, 0.0), along_y}; break;
    case Edge::Right: entry = {1 + std::max(layout_delta.x, 0.0), along_y}; break;
    case Edge::Up: entry = {along_x, (height - 2) + std::min(layout_delta.y, 0.0)}; break;
    case Edge::Down: entry = {along_x, 1 + std::max(layout_delta.y, 0.0)}; break;
  }
  // Catches a delta longer than the screen, and a width of 1, where the Left case starts at -1.
  entry.x = std::clamp(entry.x, 0.0, width - 1);
  entry.y = std::clamp(entry.y, 0.0, height - 1);
  return entry;
}

PointD edge_park_point(const ActiveRemote& remote) {
  const Screen& p = remote.link.local_screen_physical;
  const Screen& l = remote.link.local_screen_layout;
  const Screen& r = remote.link.remote_screen;
  // Reverses the mapping of choose_edge_link. With a local screen 720 units high from 0, a remote
  // screen at y = 100 and a remote y of 260, the fraction is 360 / 720, so 1080 physical rows give
  // 540.
  double fx = (r.x + remote.x - l.x) / extent(l.width);
  double fy = (r.y + remote.y - l.y) / extent(l.height);
  double px = p.x + extent(p.width) * fx;
  double py = p.y + extent(p.height) * fy;
  double left = p.x, top = p.y;
  double last_column = left + p.width - 1, last_row = top + p.height - 1;
  // The crossed axis is pinned to the border and the other is limited to the local screen, beyond
  // which the remote one may reach. The inner max keeps the limits of std::clamp in order, as it
  // requires.
  switch (remote.link.edge) {
    case Edge::Left: return {left, std::clamp(py, top, std::max(top, last_row))};
    case Edge::Right: return {last_column, std::clamp(py, top, std::max(top, last_row))};
    case Edge::Up: return {std::clamp(px, left, std::max(left, last_column)), top};
    case Edge::Down: return {std::clamp(px, left, std::max(left, last_column)), last_row};
  }
  return {px, py};
}

SharedEdgeLinks EdgeLinkCache::lookup(platform::Clock::Monotonic now,
                                      const std::function<std::optional<std::vector<EdgeLink>>()>& build) {
  {
    std::lock_guard lock(mutex_);
    if (entry_ && now - entry_->first < time_to_live_) return entry_->second;
  }
  // The build runs without the lock, so other lookups are not blocked by it. Two threads may
  // therefore build at once, and the later one to finish replaces the entry.
  std::optional<std::vector<EdgeLink>> built = build();
  std::lock_guard lock(mutex_);
  if (built) {
    // A list with no links is stored like any other. Callers share ownership of the list, so
    // replacing or clearing the entry leaves the lists they hold intact.
    entry_.emplace(now, std::make_shared<const std::vector<EdgeLink>>(std::move(*built)));
    return entry_->second;
  }
  // The old entry keeps its time, so the next lookup tries to build again.
  if (entry_) return entry_->second;
  return std::make_shared<const std::vector<EdgeLink>>();
}

void EdgeLinkCache::clear() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

}  // namespace velto::input
