// The monitors of this machine: geometry in physical pixels, scale factor, name and primary flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velto::platform {

struct Monitor {
  std::optional<std::string> name;
  std::int32_t x = 0;  // physical pixels in the virtual desktop
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Every monitor in the system's order; fails when they cannot be listed (no display).
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The primary monitor, none when the system names none.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
};

// RandR monitors of the X display (DISPLAY when empty), ordered by position; scale from Xft.dpi / 96.
class X11MonitorSource final : public MonitorSource {
 public:
  explicit X11MonitorSource(std::string display_name = {}) : display_name_(std::move(display_name)) {}
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;

 private:
  std::string display_name_;
};

// The scale an "Xft.dpi" value in an X resource text gives (dpi / 96), 1.0 without one.
double scale_from_xresources(const std::string& resources);

}  // namespace velto::platform
