/*
 * Runs the default layout against a virtual X server, with monitors passing from the X11 source
 * through the collected machine facts into the layout builder. One test gives the server two
 * monitors, the other takes the display away so that the builder has to put in its placeholder
 * screen.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "layout/default_layout.hpp"
#include "platform/monitors.hpp"
#include "support/xvfb.hpp"

namespace velto::layout {
namespace {

MachineServices offline_services() {
  MachineServices services;
  services.default_device_name = [] { return std::string("Box"); };
  return services;
}

TEST(DefaultLayoutX11, TwoMonitorsGiveTwoScreens) {
  test::Xvfb xvfb(3840, 1200);
  ASSERT_TRUE(xvfb.running());
  // The monitors differ in y and height and the second is primary, so screen numbering and the
  // selected screen can be told apart.
  ASSERT_TRUE(xvfb.set_monitors({{"LEFT", 0, 120, 1920, 1080, false}, {"RIGHT", 1920, 0, 1920, 1200, true}}));
  platform::X11MonitorSource monitors(xvfb.display());
  LayoutState layout = build_default_layout(collect_machine_facts(monitors, offline_services())).value();
  const auto& screens = layout.devices.at(0).screens;
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0], (Screen{"local-display-1", "local-device", "LEFT", 0, 120, 1920, 1080, 1.0, false}));
  EXPECT_EQ(screens[1], (Screen{"local-display-2", "local-device", "RIGHT", 1920, 0, 1920, 1200, 1.0, true}));
  EXPECT_EQ(layout.selectedScreenId, "local-display-2");
}

TEST(DefaultLayoutX11, NoDisplayGivesThePlaceholder) {
  // The source below is given no display name, so the variable must be gone before it is built.
  unsetenv("DISPLAY");
  platform::X11MonitorSource monitors;
  LayoutState layout = build_default_layout(collect_machine_facts(monitors, offline_services())).value();
  ASSERT_EQ(layout.devices.at(0).screens.size(), 1u);
  EXPECT_EQ(layout.devices[0].screens[0].name, "Display unavailable");
  EXPECT_EQ(layout.selectedScreenId, "local-display-1");
}

}  // namespace
}  // namespace velto::layout
