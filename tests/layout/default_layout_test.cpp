/*
 * Checks how monitor and network facts become the first layout, and how screens announced by
 * another device get their place in it. The local tests fill a MachineFacts by hand or collect it
 * from fakes, then compare exact values, since ids, rounding and fallback texts are all part of
 * the result. The peer test places announced screens against different sets of stored and foreign
 * ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layout/default_layout.hpp"
#include "layout/json.hpp"
#include "platform/fake/monitors.hpp"

namespace velto::layout {
namespace {

using platform::Monitor;

MachineFacts facts_with(std::vector<Monitor> monitors, std::optional<Monitor> primary) {
  MachineFacts facts;
  facts.monitors = std::move(monitors);
  facts.primary = std::move(primary);
  facts.discovery_port = 47833;
  facts.machine_name = "DESK";
  facts.local_address = "192.0.2.20";
  facts.device_name = "DESK";
  return facts;
}

TEST(DefaultLayout, TwoMonitorsWithScales) {
  Monitor big{"", 0, 0, 2560, 1440, 1.5};
  Monitor side{"HDMI-1", 2560, 0, 1920, 1080, 1.0};
  LayoutState layout = build_default_layout(facts_with({big, side}, big)).value();
  ASSERT_EQ(layout.devices.size(), 1u);
  const Device& local = layout.devices[0];
  EXPECT_EQ(local.id, "local-device");
  EXPECT_EQ(local.name, "DESK");
  EXPECT_EQ(local.platform, "linux");
  EXPECT_EQ(local.host, "DESK / 192.0.2.20");
  EXPECT_EQ(local.role, "local");
  EXPECT_EQ(local.source, "detected");
  EXPECT_EQ(local.color, "#2f7af8");
  EXPECT_TRUE(local.online);
  ASSERT_EQ(local.screens.size(), 2u);
  // Pixels become logical units by the monitor's own scale: 2560 / 1.5 = 1706.67 gives 1707, and
  // 1440 / 1.5 gives 960.
  EXPECT_EQ(local.screens[0], (Screen{"local-display-1", "local-device", "Display 1", 0, 0, 1707, 960, 1.5, true}));
  EXPECT_EQ(local.screens[1], (Screen{"local-display-2", "local-device", "HDMI-1", 2560, 0, 1920, 1080, 1.0, false}));
  EXPECT_EQ(layout.selectedScreenId, "local-display-1");
  EXPECT_EQ(layout.activeDeviceId, "local-device");
  EXPECT_EQ(layout.transportPort, 47833);
  EXPECT_EQ(layout.quicPort, 47834);
  EXPECT_EQ(local.quicPort, 47834);
  EXPECT_EQ(layout.machineRole, "unset");
  EXPECT_EQ(layout.pairSecret.size(), 64u);
}

// The bytes ff and fe occur in no UTF-8 text, so the name falls back to the screen's number and
// the layout can still be written as JSON.
TEST(DefaultLayout, MonitorNameThatIsNotUtf8CountsAsMissing) {
  Monitor odd{"DELL \xff\xfe", 0, 0, 1920, 1080, 1.0};
  Monitor fine{"HDMI-1", 1920, 0, 1920, 1080, 1.0};
  LayoutState layout = build_default_layout(facts_with({odd, fine}, odd)).value();
  EXPECT_EQ(layout.devices[0].screens[0].name, "Display 1");
  EXPECT_EQ(layout.devices[0].screens[1].name, "HDMI-1");
  EXPECT_TRUE(serialize_layout_state(layout).ok());
}

TEST(DefaultLayout, ScreenGeometryTable) {
  struct Case {
    Monitor monitor;
    std::int32_t x, width;
    double scale;
  };
  // Position and size are divided by the scale as given, and only the reported scale is rounded to
  // two places: 1000 / 1.125 = 888.9 gives 889, while dividing by 1.13 would give 885. A scale of
  // 0 divides nothing yet is reported as 0, NaN becomes 1, and an empty size grows to 1.
  const Case cases[] = {
      {{"", -1920, 0, 1920, 1080, 1.25}, -1536, 1536, 1.25},
      {{"", 100, 0, 1920, 1080, 0.0}, 100, 1920, 0.0},
      {{"", 0, 0, 1000, 1000, 1.3333}, 0, 750, 1.33},
      {{"", 0, 0, 1000, 1000, 1.125}, 0, 889, 1.13},
      {{"", 0, 0, 0, 0, 1.0}, 0, 1, 1.0},
      {{"", 0, 0, 1920, 1080, std::nan("")}, 0, 1920, 1.0},
  };
  for (const Case& c : cases) {
    auto screens = describe_local_screens({c.monitor}, std::nullopt, "local-device");
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].x, c.x);
    EXPECT_EQ(screens[0].width, c.width);
    EXPECT_DOUBLE_EQ(screens[0].scale, c.scale);
    EXPECT_TRUE(screens[0].isPrimary);
  }
}

TEST(DefaultLayout, PrimaryByGeometryOrFirst) {
  Monitor left{"L", -1920, 0, 1920, 1080, 1.0};
  Monitor right{"R", 0, 0, 1920, 1080, 1.0};
  auto unknown = describe_local_screens({right, left}, std::nullopt, "d");
  EXPECT_TRUE(unknown[0].isPrimary);
  EXPECT_FALSE(unknown[1].isPrimary);
  auto known = describe_local_screens({right, left}, left, "d");
  EXPECT_FALSE(known[0].isPrimary);
  EXPECT_TRUE(known[1].isPrimary);
  LayoutState layout = build_default_layout(facts_with({right, left}, left)).value();
  // The right monitor comes first in the list, so the left one, the primary, is display 2.
  EXPECT_EQ(layout.selectedScreenId, "local-display-2");
}

TEST(DefaultLayout, NoMonitorsGivePlaceholderScreen) {
  LayoutState layout = build_default_layout(facts_with({}, std::nullopt)).value();
  ASSERT_EQ(layout.devices[0].screens.size(), 1u);
  EXPECT_EQ(layout.devices[0].screens[0],
            (Screen{"local-display-1", "local-device", "Display unavailable", 0, 0, 1, 1, 1.0, true}));
  EXPECT_EQ(layout.selectedScreenId, "local-display-1");
}

TEST(DefaultLayout, HostTextAndPortsFromFacts) {
  struct Case {
    std::optional<std::string> name, address;
    const char* host;
  };
  // An absent name drops out together with the slash, but an empty one counts as present and
  // leaves " / " in front.
  for (const Case& c : {Case{"DESK", "192.0.2.20", "DESK / 192.0.2.20"}, Case{"DESK", std::nullopt, "DESK"},
                        Case{std::nullopt, "192.0.2.20", "192.0.2.20"}, Case{std::nullopt, std::nullopt, "localhost"},
                        Case{"", "10.0.0.5", " / 10.0.0.5"}}) {
    MachineFacts facts = facts_with({}, std::nullopt);
    facts.machine_name = c.name;
    facts.local_address = c.address;
    EXPECT_EQ(build_default_layout(facts).value().devices[0].host, c.host);
  }
  MachineFacts facts = facts_with({}, std::nullopt);
  facts.discovery_port = 65535;
  // 65535 has no port after it, so the QUIC port stays there instead of wrapping to 0.
  EXPECT_EQ(build_default_layout(facts).value().quicPort, 65535);
  facts.discovery_port = std::nullopt;
  EXPECT_EQ(build_default_layout(facts).value().transportPort, 47833);
}

TEST(DefaultLayout, CollectsFactsFromSourcesAndServices) {
  platform::fake::FakeMonitors monitors({{"A", 0, 0, 100, 100, 1.0}}, std::nullopt);
  std::uint16_t asked = 0;
  MachineServices services;
  services.probe_discovery_port = [&](std::uint16_t from) -> std::optional<std::uint16_t> {
    asked = from;
    return 47840;
  };
  services.detect_local_address = [] { return std::optional<std::string>("192.0.2.3"); };
  services.default_device_name = [] { return std::string("This device"); };
  services.machine_name = [] { return std::optional<std::string>(""); };
  MachineFacts facts = collect_machine_facts(monitors, services);
  EXPECT_EQ(asked, 47833);
  EXPECT_EQ(facts.discovery_port, 47840);
  EXPECT_EQ(facts.monitors.size(), 1u);
  LayoutState layout = build_default_layout(facts).value();
  EXPECT_EQ(layout.devices[0].name, "This device");
  EXPECT_EQ(layout.devices[0].host, " / 192.0.2.3");
  monitors.set_failing(true);
  // A failing monitor source yields an empty list rather than an error, and an empty list is what
  // leads to the placeholder screen.
  EXPECT_TRUE(collect_machine_facts(monitors, services).monitors.empty());
}

TEST(PeerScreens, PositionsKeptOrShiftedAndBadValuesMended) {
  std::vector<PeerScreen> announced = {{"\\\\.\\DISPLAY1", "", 1920, 0, 1920, 1080, 1.0, true},
                                       {"", " ", 3840, 0, 1280, 1024, 1.25, false}};
  // The 1920 is subtracted from the announced x positions: 1920 becomes 0 and 3840 becomes 1920.
  // An id is made from the announced one, or from the place in the list when that is empty.
  auto fresh = build_peer_screens("mac", announced, {}, 1920, 0);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0], (Screen{"mac-display1", "mac", "Display 1", 0, 0, 1920, 1080, 1.0, true}));
  EXPECT_EQ(fresh[1], (Screen{"mac-display-2", "mac", "Display 2", 1920, 0, 1280, 1024, 1.25, false}));

  std::vector<Screen> stored = {{"mac-display1", "mac", "x", 500, 300, 1, 1, 1.0, false}};
  // The stored screen sits 500 right of and 300 below its announced place, and that shift carries
  // over to the new screen: 1920 + 500 = 2420.
  auto kept = build_peer_screens("mac", announced, stored, 1920, 0);
  EXPECT_EQ(kept[0].x, 500);
  EXPECT_EQ(kept[0].y, 300);
  // A new screen of a known device goes where the device puts it, beside the stored one.
  EXPECT_EQ(kept[1].x, 2420);
  EXPECT_EQ(kept[1].y, 300);
  // With none of its screens kept, right of the stored ones.
  auto renamed = build_peer_screens("mac", announced, {{"mac-old", "mac", "x", 500, 300, 800, 600, 1.0, true}}, 1920, 0);
  // The stored screen ends at 500 + 800 = 1300, where the first new one starts; the second follows
  // 1920 further on at the same top edge.
  EXPECT_EQ(renamed[0].x, 1300);
  EXPECT_EQ(renamed[1].x, 3220);
  EXPECT_EQ(renamed[0].y, 300);
  // Never over another device's screen: the new ones move right, together, until clear.
  const std::vector<Screen> others = {{"server-1", "server", "s", 2000, 0, 1920, 1080, 1.0, true},
                                      {"server-2", "server", "t", 3920, 200, 500, 500, 1.0, false}};
  // The new screen would span 2420 to 3700 and hits server-1, so it moves to that one's right
  // edge, 3920; there it hits server-2 and moves on to 4420.
  auto clear = build_peer_screens("mac", announced, stored, 1920, 0, others);
  EXPECT_EQ(clear[0].x, 500);  // kept where the user put it
  EXPECT_EQ(clear[1].x, 4420);
  EXPECT_EQ(clear[1].y, 300);

  // Unlike a local monitor's, a peer's scale of 0 is replaced by 1 as well.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 0.0, -2.0}) {
    auto mended = build_peer_screens("mac", {{"a", "A", 0, 0, 0, -5, bad, true}}, {}, 0, 0);
    EXPECT_EQ(mended[0].scale, 1.0);
    EXPECT_EQ(mended[0].width, 1);
    EXPECT_EQ(mended[0].height, 1);
  }
}

}  // namespace
}  // namespace velto::layout
