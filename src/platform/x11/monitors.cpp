/*
 * Lists the monitors of an X display through RandR and derives one scale factor for all of them
 * from the Xft.dpi resource. Both public calls run the same query, which opens its own connection,
 * so each answer is a fresh snapshot and two calls may see different setups. A failure at any step
 * comes back as a failed Result, not as a shorter list.
 */
#include "platform/monitors.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro would hide velto::Status

#include "platform/x11/x11_error.hpp"

namespace velto::platform {
namespace {

struct MonitorsFree {
  void operator()(XRRMonitorInfo* info) const { XRRFreeMonitors(info); }
};

// The primary is a separate copy, so it survives the sorting of the list; it is empty when RandR
// flags none.
struct Query {
  std::vector<Monitor> monitors;
  std::optional<Monitor> primary;
};

Result<x11::DisplayHandle> open_monitor_display(const std::string& name) {
  x11::DisplayHandle display = x11::open_display(name);
  if (!display) return fail("failed to open X display");
  return display;
}

std::optional<std::string> atom_name(Display* display, Atom atom) {
  if (atom == None) return std::nullopt;
  char* text = XGetAtomName(display, atom);
  if (text == nullptr) return std::nullopt;
  // Copied first because Xlib allocated the text and XFree must release it.
  std::string name(text);
  XFree(text);
  return name;
}

double display_scale(Display* display) {
  // Xlib owns this string, so it is not freed; it holds the resources as they were when the
  // connection opened.
  const char* resources = XResourceManagerString(display);
  return resources == nullptr ? 1.0 : scale_from_xresources(resources);
}

Result<Query> query(const std::string& display_name) {
  auto display = open_monitor_display(display_name);
  if (!display) return display.failure();
  Display* d = display->get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5: 1.4 is refused, 2.0 accepted.
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    return fail("RandR 1.5 is not available");
  }
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> infos(XRRGetMonitors(d, DefaultRootWindow(d), True, &count));
  if (!infos) return fail("failed to list RandR monitors");
  double scale = display_scale(d);
  Query result;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& info = infos.get()[i];
    // Negative sizes become 0 before the cast; -1 would otherwise turn into 4294967295.
    Monitor monitor{atom_name(d, info.name), info.x, info.y, static_cast<std::uint32_t>(std::max(info.width, 0)),
                    static_cast<std::uint32_t>(std::max(info.height, 0)), scale};
    // Has to copy before the next line moves the monitor away.
    if (info.primary && !result.primary) result.primary = monitor;
    result.monitors.push_back(std::move(monitor));
  }
  // Checked after the loop, since looking up each name also talks to the server.
  if (x11::connection_lost(d)) return fail("failed to list RandR monitors: the connection to the X display was lost");
  // RandR lists the primary first; ordering by position keeps the screen numbers steady when the
  // user picks another primary.
  std::stable_sort(result.monitors.begin(), result.monitors.end(),
                   [](const Monitor& a, const Monitor& b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
  return result;
}

}  // namespace

// The first line starting with the key decides, even if its value is unusable: 144 gives 1.5,
// while a missing, zero or non-numeric value gives 1.0.
double scale_from_xresources(const std::string& resources) {
  std::istringstream lines(resources);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string key = "Xft.dpi:";
    if (line.rfind(key, 0) != 0) continue;
    const char* start = line.c_str() + key.size();
    char* end = nullptr;
    double dpi = std::strtod(start, &end);
    // strtod also accepts "inf" and "nan", hence the finiteness test.
    if (end == start || !std::isfinite(dpi) || dpi <= 0) return 1.0;
    return dpi / 96.0;
  }
  return 1.0;
}

Result<std::vector<Monitor>> X11MonitorSource::monitors() {
  auto result = query(display_name_);
  if (!result) return result.failure();
  return std::move(result->monitors);
}

// No primary is a success holding an empty optional, distinct from a failed query.
Result<std::optional<Monitor>> X11MonitorSource::primary_monitor() {
  auto result = query(display_name_);
  if (!result) return result.failure();
  return std::move(result->primary);
}

}  // namespace velto::platform
