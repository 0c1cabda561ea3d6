// The layout.json of a test machine: the default settings with one local device of one screen.
#pragma once

#include <string>

#include "layout/ids.hpp"
#include "layout/store.hpp"

namespace velto::test {

inline layout::LayoutState machine_layout(const std::string& role, const std::string& name, int width = 1920,
                                          int height = 1080, double scale = 1.0) {
  auto layout = layout::default_layout_state().value();
  layout.machineRole = role;
  layout::Device local;
  local.id = layout::kLocalDeviceId;
  local.role = "local";
  local.name = name;
  local.screens.push_back({"local-display-1", layout::kLocalDeviceId, "Main", 0, 0, width, height, scale, true});
  layout.devices.push_back(local);
  return layout;
}

}  // namespace velto::test
