// Edge links: which edge of which local screen leads to which remote screen, as the user arranged
// them in the layout, and the geometry of a crossing: the push test, the choice of the link for a
// movement, the entry point on the remote screen and the park point on the local edge. Pure; the
// link cache keeps a built list for 250 ms so most mouse moves do not rebuild it.
//
// Layout coordinates are those of the layout's Screen records; physical coordinates are the
// virtual-desktop pixels the capture reports (a local screen's layout rectangle times its scale).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout/records.hpp"
#include "platform/clock.hpp"

namespace velto::input {

// The side of the local screen the cursor leaves through; also the screen-switch direction.
enum class Edge : std::uint8_t { Left = 0, Right = 1, Up = 2, Down = 3 };

// "Left", "Right", "Up", "Down" as log lines name them.
std::string_view edge_name(Edge edge);

struct EdgeLink {
  std::string target_device_id;
  std::string local_device_id;
  std::string cluster_id;
  std::string pair_secret;
  std::string address;  // "host:port", the quicPort or else the transportPort
  std::string platform;
  std::string transport_public_key;
  std::string remote_screen_id;  // the remote screen's id without its "{device id}-" prefix
  layout::Screen local_screen_physical;
  layout::Screen local_screen_layout;
  layout::Screen remote_screen;
  std::uint16_t protocol_version = 1;
  Edge edge = Edge::Right;
  bool operator==(const EdgeLink&) const = default;
};

// Whether this side keeps what it holds alive for the link's peer (refreshes it while held, with
// keep-alives between) and tells the peer so in its identified packets: a peer on Linux, this
// program, lets go of what a quiet controller holds.
inline bool refreshes_held_input(const EdgeLink& link) { return link.platform == "linux"; }

// Remote control in progress: the link, the remote screen the cursor is on and the cursor relative
// to that screen's top-left corner, in its layout units.
struct ActiveRemote {
  EdgeLink link;
  layout::Screen current_screen;
  std::string screen_id;
  double x = 0;
  double y = 0;
};

struct PointD {
  double x = 0;
  double y = 0;
  bool operator==(const PointD&) const = default;
};

// Rounds half away from zero to a 32-bit integer, saturating; NaN gives 0.
std::int32_t round_to_i32(double value);

// A screen id without the leading "{device id}-" when it has one.
std::string unprefixed_screen_id(std::string_view device_id, std::string_view screen_id);

// The side of `screen` that `other` touches: within 80 units of that edge and sharing more than 80
// units along it; none when they overlap or do not touch.
std::optional<Edge> touching_edge(const layout::Screen& screen, const layout::Screen& other);

// The physical rectangle of a local screen: position and size times its scale (a scale that is not
// finite or not above 0 counts as 1), sizes at least 1.
layout::Screen link_physical_rect(const layout::Screen& screen);

// The links from the local device's screens to the screens of every online, input-ready remote
// device of protocol 1 with a transport key, ordered by device, local screen, remote screen.
// `stored_devices` are the devices of this machine's default layout (their local screens give the
// physical geometry); `local_device_id` is the id of this machine's local peer record.
std::vector<EdgeLink> build_edge_links(const layout::LayoutState& layout,
                                       const std::vector<layout::Device>& stored_devices,
                                       std::string_view local_device_id);

// Whether a movement by (dx, dy) to (px, py) pushes out of `rect` through `edge`.
bool edge_push_detected(const layout::Screen& rect, Edge edge, double px, double py, double dx, double dy);

struct LinkChoice {
  std::size_t index = 0;  // into the link list
  PointD layout_point;    // the point mapped into the link's layout coordinates
  PointD layout_delta;    // the delta scaled likewise
};

// The first link the movement to `point` crosses; the delta is point - previous, or none without a
// previous point.
std::optional<LinkChoice> choose_edge_link(const std::vector<EdgeLink>& links, PointD point,
                                           std::optional<PointD> previous);

// Where the cursor enters the link's remote screen, relative to its top-left corner.
PointD edge_entry_point(const EdgeLink& link, PointD layout_point, PointD layout_delta);

// The physical point on the link's local edge that corresponds to the remote cursor.
PointD edge_park_point(const ActiveRemote& remote);

using SharedEdgeLinks = std::shared_ptr<const std::vector<EdgeLink>>;

// The built links, reused while younger than the time to live.
class EdgeLinkCache {
 public:
  explicit EdgeLinkCache(std::chrono::milliseconds time_to_live = std::chrono::milliseconds(250))
      : time_to_live_(time_to_live) {}

  // Fresh cached links, else the links `build` makes (stored with `now`), else, when `build` answers
  // none because the live layout is busy, the cached links whatever their age, or an empty list.
  SharedEdgeLinks lookup(platform::Clock::Monotonic now,
                         const std::function<std::optional<std::vector<EdgeLink>>()>& build);
  void clear();

 private:
  std::chrono::milliseconds time_to_live_;
  std::mutex mutex_;
  std::optional<std::pair<platform::Clock::Monotonic, SharedEdgeLinks>> entry_;
};

}  // namespace velto::input
