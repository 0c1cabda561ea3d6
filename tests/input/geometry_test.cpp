/*
 * Builds small screen layouts by hand and checks how they turn into edge links, when a pointer
 * move counts as a push through an edge, and where the pointer then enters the remote screen or
 * parks on the local one. The helpers make screens, devices and layouts, and links_for hands them
 * to build_edge_links; the crossing tests give those links to choose_edge_link and pass its choice
 * on to edge_entry_point. Placement and entry points are in layout units, but the pointer moves in
 * physical pixels, with the stored screen's scale between the two. The last tests cover rounding
 * to 32 bits and the reuse of built links on a fake clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "discovery/merge.hpp"
#include "input/edge_links.hpp"
#include "platform/fake/clock.hpp"

namespace velto::input {
namespace {

using layout::Device;
using layout::LayoutState;
using layout::Screen;

// Ordered comparisons with NaN are false, so a check that asks whether a value is out of range
// lets it through. The tests therefore state what each function they give it to must answer.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fields without a parameter are the same in all screens made here, so tests can compare whole
// screens with == and only the arguments tell them apart.
Screen screen(std::string id, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
              double scale = 1.0) {
  return Screen{.id = std::move(id), .deviceId = {}, .name = {}, .x = x, .y = y, .width = width,
                .height = height, .scale = scale, .isPrimary = false};
}

// The id differs from the "peer-this" that links_for passes on, so a test can tell which of the
// two ends up in a link.
Device local_device(std::vector<Screen> screens) {
  Device device;
  device.id = "local-device";
  device.role = "local";
  device.screens = std::move(screens);
  return device;
}

// Fulfils the conditions for a link, so that a test can spoil one field at a time. The QUIC port
// is the transport port plus one, the same number the fallback for a missing QUIC port gives.
Device remote_device(std::string id, std::vector<Screen> screens) {
  Device device;
  device.id = std::move(id);
  device.role = "remote";
  device.platform = "windows";
  device.host = "192.0.2.10";
  device.transportPort = 47833;
  device.quicPort = 47834;
  device.transportPublicKey = "KEY";
  device.online = true;
  device.inputReady = true;
  device.screens = std::move(screens);
  return device;
}

LayoutState layout_with(std::vector<Device> devices) {
  LayoutState layout;
  layout.devices = std::move(devices);
  layout.clusterId = "cluster-1";
  layout.pairSecret = "secret";
  return layout;
}

// With no stored devices the physical rectangle of a link comes from the layout screen itself.
std::vector<EdgeLink> links_for(const LayoutState& layout, const std::vector<Device>& stored = {}) {
  return build_edge_links(layout, stored, "peer-this");
}

TEST(EdgeLinks, PlacementDecidesTheEdge) {
  struct Case {
    const char* what;
    Screen remote;
    std::optional<Edge> edge;
  };
  // Gaps and overlaps are counted from the far sides, 1920 and 1080. A remote screen at (2000,
  // 999) leaves a gap of 2000 - 1920 = 80 and shares 1080 - 999 = 81 rows, which is just enough;
  // one row lower it shares 80 and gets no link.
  const Screen local = screen("l", 0, 0, 1920, 1080);
  // The far screen ends at 2147483000 + 2000 = 2147485000, which no longer fits in 32 bits. A sum
  // that wrapped to a negative number could make it look near or overlapping.
  for (const Case& c : {
           Case{"touching on the right", screen("r", 1920, 0, 1920, 1080), Edge::Right},
           Case{"80 to the right with 81 of overlap", screen("r", 2000, 999, 1920, 1000), Edge::Right},
           Case{"80 to the right with 80 of overlap", screen("r", 2000, 1000, 1920, 1000), std::nullopt},
           Case{"a gap of 81", screen("r", 2001, 0, 1920, 1080), std::nullopt},
           Case{"left", screen("r", -1920, 100, 1920, 1080), Edge::Left},
           Case{"below", screen("r", 500, 1080, 1920, 1080), Edge::Down},
           Case{"above, 80 away", screen("r", 0, -1160, 1920, 1080), Edge::Up},
           Case{"overlapping", screen("r", 1000, 0, 1920, 1080), std::nullopt},
           Case{"overlapping by one unit on the right edge", screen("r", 1919, 0, 1920, 1080), std::nullopt},
           Case{"diagonal corner", screen("r", 1920, 1080, 1920, 1080), std::nullopt},
           Case{"far coordinates do not overflow", screen("r", 2147483000, 0, 2000, 1080), std::nullopt},
           // Every edge: 81 units of overlap link, 80 do not; a gap of 80 links, 81 does not.
           Case{"left with 81 of overlap", screen("r", -1920, 999, 1920, 1000), Edge::Left},
           Case{"left with 80 of overlap", screen("r", -1920, 1000, 1920, 1000), std::nullopt},
           Case{"left, 80 away", screen("r", -2000, 0, 1920, 1080), Edge::Left},
           Case{"left, 81 away", screen("r", -2001, 0, 1920, 1080), std::nullopt},
           Case{"below with 81 of overlap", screen("r", 1839, 1080, 1920, 1080), Edge::Down},
           Case{"below with 80 of overlap", screen("r", 1840, 1080, 1920, 1080), std::nullopt},
           Case{"below, 80 away", screen("r", 0, 1160, 1920, 1080), Edge::Down},
           Case{"below, 81 away", screen("r", 0, 1161, 1920, 1080), std::nullopt},
           Case{"above with 81 of overlap", screen("r", -1839, -1080, 1920, 1080), Edge::Up},
           Case{"above with 80 of overlap", screen("r", -1840, -1080, 1920, 1080), std::nullopt},
           Case{"above, 81 away", screen("r", 0, -1161, 1920, 1080), std::nullopt},
       }) {
    auto links = links_for(layout_with({local_device({local}), remote_device("peer-a", {c.remote})}));
    // No edge in the table means that the pair must give no link at all, not a link with some
    // default edge.
    if (!c.edge) {
      EXPECT_TRUE(links.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(links.size(), 1u) << c.what;
    EXPECT_EQ(links[0].edge, *c.edge) << c.what;
  }
}

TEST(EdgeLinks, FieldsOfALink) {
  Device remote = remote_device("peer-a", {screen("peer-a-display-2", 1920, 0, 1280, 1024)});
  LayoutState layout = layout_with({local_device({screen("l", 0, 0, 1920, 1080)}), remote});
  auto links = links_for(layout);
  ASSERT_EQ(links.size(), 1u);
  const EdgeLink& link = links[0];
  EXPECT_EQ(link.target_device_id, "peer-a");
  // This is the id given to build_edge_links, not the id of the local device in the layout.
  EXPECT_EQ(link.local_device_id, "peer-this");
  EXPECT_EQ(link.cluster_id, "cluster-1");
  EXPECT_EQ(link.pair_secret, "secret");
  EXPECT_EQ(link.address, "192.0.2.10:47834");
  EXPECT_EQ(link.platform, "windows");
  EXPECT_EQ(link.transport_public_key, "KEY");
  // The device id and the hyphen after it are cut from the front of "peer-a-display-2", while
  // remote_screen below keeps the full id.
  EXPECT_EQ(link.remote_screen_id, "display-2");
  EXPECT_EQ(link.remote_screen, remote.screens[0]);
  EXPECT_EQ(link.local_screen_layout, layout.devices[0].screens[0]);
  EXPECT_EQ(link.protocol_version, 1);

  // Without a QUIC port the address is worked out from the transport port, 47833 + 1 = 47834. The
  // screen id now lacks the device prefix and has to come through as it is.
  layout.devices[1].quicPort = 0;
  layout.devices[1].screens[0].id = "display-2";
  // The assignment replaces the element that link refers to, so link must not be used from here
  // on.
  links = links_for(layout);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].address, "192.0.2.10:47834");  // the port after the discovery port, never the discovery port
  EXPECT_EQ(links[0].remote_screen_id, "display-2");
}

TEST(EdgeLinks, OnlyControllableDevicesGetLinks) {
  struct Case {
    const char* what;
    // Makes one thing about the device unfit. The rest still allows a link, so an empty result can
    // be put down to that change alone.
    void (*change)(Device&);
  };
  for (const Case& c : {
           Case{"offline", [](Device& d) { d.online = false; }},
           Case{"not input-ready", [](Device& d) { d.inputReady = false; }},
           Case{"protocol 2", [](Device& d) { d.protocolVersion = 2; }},
           Case{"blank key", [](Device& d) { d.transportPublicKey = " \t"; }},
           Case{"a second local device", [](Device& d) { d.role = "local"; }},
       }) {
    Device remote = remote_device("peer-a", {screen("r", 1920, 0, 1920, 1080)});
    c.change(remote);
    EXPECT_TRUE(links_for(layout_with({local_device({screen("l", 0, 0, 1920, 1080)}), remote})).empty()) << c.what;
  }
  Device not_local = local_device({screen("l", 0, 0, 1920, 1080)});
  not_local.role = "remote-ish";
  EXPECT_TRUE(links_for(layout_with({not_local, remote_device("peer-a", {screen("r", 1920, 0, 10, 10)})})).empty());
}

// A client that unpaired itself on its own side still announces itself with its key, now asking to
// be paired and taking no input: the merge finds its device and reads it online, yet no edge leads
// to it.
TEST(EdgeLinks, AClientThatUnpairedItselfIsStillSeenButGetsNoLinkAfterTheMerge) {
  struct Case {
    const char* what;
    bool pairing_required;
    bool input_ready;
    std::string cluster;
    std::size_t links;
  };
  for (const Case& c : {
           Case{"paired", false, true, "cluster-1", 1},
           Case{"unpaired on its side", true, false, "", 0},
       }) {
    // The id, address and key equal those of the device in the layout, and the announced screen
    // sits where the stored one does. That leaves the pairing and input fields to make the
    // difference between the two cases.
    discovery::LanPeer announced;
    announced.id = "office-pc";
    announced.name = "Office PC";
    announced.ip = "192.0.2.10";
    announced.transport_port = 47833;
    announced.quic_port = 47834;
    announced.transport_public_key = "KEY";
    announced.cluster_id = c.cluster;
    announced.pairing_required = c.pairing_required;
    announced.input_ready = c.input_ready;
    announced.screens = {{"display-1", "", 0, 0, 1920, 1080, 1.0, true}};
    LayoutState layout = layout_with({local_device({screen("l", 0, 0, 1920, 1080)}),
                                      remote_device("office-pc", {screen("office-pc-display-1", 1920, 0, 1920, 1080)})});
    discovery::merge_peers(layout, {announced}, 1'700'000'000'000);
    // The layout already holds this peer, so the merge has to update the second device and not
    // append a third.
    const Device& device = layout.devices[1];
    EXPECT_TRUE(device.online) << c.what;
    // remote_device sets inputReady to true, so a false in the second case can only have come from
    // the announcement. That value alone is enough to rule out a link.
    EXPECT_EQ(device.inputReady, c.input_ready) << c.what;
    const std::vector<EdgeLink> links = links_for(layout);
    EXPECT_EQ(links.size(), c.links) << c.what;
    for (const EdgeLink& link : links) EXPECT_EQ(link.target_device_id, "office-pc") << c.what;
  }
}

TEST(EdgeLinks, OrderedByDeviceThenLocalScreenThenRemoteScreen) {
  // b1 touches the left of l1, a1 touches the right of l2, and a2 lies below both and so gives two
  // links. Devices keep their order in the layout, which is why peer-b comes before peer-a; within
  // peer-a the links of l1 come before those of l2.
  LayoutState layout = layout_with({
      remote_device("peer-b", {screen("b1", -1920, 0, 1920, 1080)}),
      local_device({screen("l1", 0, 0, 1920, 1080), screen("l2", 1920, 0, 1920, 1080)}),
      remote_device("peer-a", {screen("a1", 3840, 0, 1920, 1080), screen("a2", 0, 1080, 3840, 1080)}),
  });
  std::vector<std::pair<std::string, std::string>> order;
  for (const EdgeLink& link : links_for(layout)) order.emplace_back(link.local_screen_layout.id, link.remote_screen.id);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"l1", "b1"}, {"l1", "a2"}, {"l2", "a1"}, {"l2", "a2"}}));
}

TEST(EdgeLinks, PhysicalRectangleComesFromTheStoredScreenAndItsScale) {
  struct Case {
    double scale;
    Screen want;
  };
  // Position and size are both multiplied by the scale: at 1.5, (100, -50) becomes (150, -75) and
  // 1920 by 1080 becomes 2880 by 1620. A scale of zero, below zero or infinity counts as 1 for the
  // geometry, yet stays unchanged in the scale field.
  for (const Case& c : {Case{2.0, screen("l", 200, -100, 3840, 2160, 2.0)},
                        Case{1.5, screen("l", 150, -75, 2880, 1620, 1.5)},
                        Case{0.0, screen("l", 100, -50, 1920, 1080, 0.0)},
                        Case{-1.0, screen("l", 100, -50, 1920, 1080, -1.0)},
                        Case{kInf, screen("l", 100, -50, 1920, 1080, kInf)}}) {
    // The stored screen shares its id with the layout screen but not its position, so the result
    // shows which of the two was used.
    std::vector<Device> stored = {local_device({screen("l", 100, -50, 1920, 1080, c.scale)})};
    LayoutState layout = layout_with({local_device({screen("l", 0, 0, 1920, 1080)}),
                                      remote_device("peer-a", {screen("r", 1920, 0, 1920, 1080)})});
    auto links = links_for(layout, stored);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].local_screen_physical, c.want) << c.scale;
  }
  // NaN never compares equal, so check its rectangle field by field.
  Screen nan_rect = link_physical_rect(screen("l", 100, -50, 0, -3, kNaN));
  EXPECT_EQ(nan_rect.x, 100);
  EXPECT_EQ(nan_rect.y, -50);
  // A width of 0 and a height of -3 are both raised to 1, so the rectangle still has a last column
  // and row.
  EXPECT_EQ(nan_rect.width, 1);
  EXPECT_EQ(nan_rect.height, 1);
  // Without a stored screen of that id the layout screen gives the geometry.
  LayoutState layout = layout_with({local_device({screen("l", 0, 0, 1920, 1080, 2.0)}),
                                    remote_device("peer-a", {screen("r", 1920, 0, 1920, 1080)})});
  // The stored screen has another id, so its 10 by 10 size must not appear. The layout screen's
  // own scale of 2 gives 3840 by 2160.
  auto links = links_for(layout, {local_device({screen("other", 0, 0, 10, 10)})});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].local_screen_physical, screen("l", 0, 0, 3840, 2160, 2.0));
}

TEST(EdgePush, Table) {
  const Screen rect = screen("l", 0, 0, 1920, 1080);
  struct Case {
    const char* what;
    Edge edge;
    // The point is where the move ended, so the start is the point less the delta. Moving right by
    // 159 to 1919 starts at 1760, which is 160 inside 1920 and still counts; moving down by 160 to
    // 1079 starts at 919, which is 161 inside 1080 and does not.
    double px, py, dx, dy;
    bool want;
  };
  // Half a unit toward the edge is too slow, a whole unit is enough. Sideways a move may go twice
  // as far as it goes outward: (1, 2) passes, (1, 3) fails, and so does (10, -4) for the upper
  // edge because 10 is more than 8.
  for (const Case& c : {
           Case{"slow push right at the last column", Edge::Right, 1919, 500, 1, 0, true},
           Case{"push right past the edge", Edge::Right, 1925, 500, 6, 0, true},
           Case{"right, not yet at the edge", Edge::Right, 1917, 500, 1, 0, false},
           Case{"jump from 161 inside", Edge::Right, 1919, 500, 200, 0, false},
           Case{"start 160 inside", Edge::Right, 1919, 500, 159, 0, true},
           Case{"steep diagonal", Edge::Right, 1919, 500, 1, 3, false},
           Case{"diagonal at the limit", Edge::Right, 1919, 500, 1, 2, true},
           Case{"right, moving left", Edge::Right, 1919, 500, -1, 0, false},
           Case{"right, below the screen", Edge::Right, 1919, 1082, 1, 0, false},
           Case{"right, 1 below the screen", Edge::Right, 1919, 1081, 1, 0, true},
           Case{"left", Edge::Left, 0, 10, -2, 1, true},
           Case{"left, too slow", Edge::Left, 0, 10, -0.5, 0, false},
           Case{"up", Edge::Up, 960, -3, 0, -4, true},
           Case{"up, mostly sideways", Edge::Up, 960, 0, 10, -4, false},
           Case{"down", Edge::Down, 960, 1080, 2, 5, true},
           Case{"down, above the last row", Edge::Down, 960, 1078, 0, 5, false},
           // Every edge: a jump that starts 160 inside crosses, 161 inside does not.
           Case{"left, start 160 inside", Edge::Left, 0, 500, -160, 0, true},
           Case{"left, start 161 inside", Edge::Left, 0, 500, -161, 0, false},
           Case{"up, start 160 inside", Edge::Up, 960, 0, 0, -160, true},
           Case{"up, start 161 inside", Edge::Up, 960, 0, 0, -161, false},
           Case{"down, start 160 inside", Edge::Down, 960, 1079, 0, 159, true},
           Case{"down, start 161 inside", Edge::Down, 960, 1079, 0, 160, false},
           // Every edge: one unit beside the edge's extent still counts, two do not.
           Case{"right, 1 above the screen", Edge::Right, 1919, -1, 1, 0, true},
           Case{"right, 2 above the screen", Edge::Right, 1919, -2, 1, 0, false},
           Case{"left, 1 above the screen", Edge::Left, 0, -1, -1, 0, true},
           Case{"left, 2 above the screen", Edge::Left, 0, -2, -1, 0, false},
           Case{"left, 1 below the screen", Edge::Left, 0, 1081, -1, 0, true},
           Case{"left, 2 below the screen", Edge::Left, 0, 1082, -1, 0, false},
           Case{"up, 1 left of the screen", Edge::Up, -1, 0, 0, -1, true},
           Case{"up, 2 left of the screen", Edge::Up, -2, 0, 0, -1, false},
           Case{"up, 1 right of the screen", Edge::Up, 1921, 0, 0, -1, true},
           Case{"up, 2 right of the screen", Edge::Up, 1922, 0, 0, -1, false},
           Case{"down, 1 left of the screen", Edge::Down, -1, 1079, 0, 1, true},
           Case{"down, 2 left of the screen", Edge::Down, -2, 1079, 0, 1, false},
           Case{"down, 1 right of the screen", Edge::Down, 1921, 1079, 0, 1, true},
           Case{"down, 2 right of the screen", Edge::Down, 1922, 1079, 0, 1, false},
           Case{"NaN point", Edge::Right, kNaN, 500, 1, 0, false},
           Case{"NaN delta", Edge::Down, 960, 1080, 0, kNaN, false},
       }) {
    EXPECT_EQ(edge_push_detected(rect, c.edge, c.px, c.py, c.dx, c.dy), c.want) << c.what;
  }
}

// The tests pick links by index, 0 for the right edge and 1 for the left, so SetUp asserts that
// order before they run.
class Crossing : public ::testing::Test {
 protected:
  // A 2x local screen with remote screens on its right and left, in layout units.
  void SetUp() override {
    // The right screen starts at row 100, so that a layout row and the row on the remote screen
    // differ and cannot be mixed up unnoticed.
    LayoutState layout = layout_with({local_device({screen("l", 0, 0, 1920, 1080)}),
                                      remote_device("peer-a", {screen("right", 1920, 100, 1600, 900),
                                                               screen("left", -1280, 0, 1280, 1024)})});
    // Only the stored screen has the scale of 2. The pointer thus moves over 3840 by 2160 pixels,
    // while the layout screen stays 1920 by 1080.
    links_ = links_for(layout, {local_device({screen("l", 0, 0, 1920, 1080, 2.0)})});
    ASSERT_EQ(links_.size(), 2u);
    ASSERT_EQ(links_[0].edge, Edge::Right);
    ASSERT_EQ(links_[1].edge, Edge::Left);
  }
  std::vector<EdgeLink> links_;
};

TEST_F(Crossing, RightWithAnOvershootEntersAtFour) {
  // Both points are physical pixels, the current one first and the previous one second.
  auto choice = choose_edge_link(links_, {3846, 1000}, PointD{3840, 1000});
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->index, 0u);
  // Halved by the scale, 3846 becomes 1923 and 1000 becomes 500, and the move of 6 pixels becomes
  // 3 layout units.
  EXPECT_NEAR(choice->layout_point.x, 1923, 1e-9);
  EXPECT_NEAR(choice->layout_point.y, 500, 1e-9);
  EXPECT_EQ(choice->layout_delta, (PointD{3, 0}));
  // The entry column is 1 plus the 3 units of the move. The row is layout row 500 less the remote
  // screen's top at 100.
  EXPECT_EQ(edge_entry_point(links_[0], choice->layout_point, choice->layout_delta), (PointD{4, 400}));
}

TEST_F(Crossing, LeftEntersFiveInsideTheRemoteRightEdge) {
  auto choice = choose_edge_link(links_, {-6, 2000}, PointD{0, 2000});
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->index, 1u);
  // Row 1000 of the layout lies inside the 1024-unit remote screen.
  EXPECT_EQ(edge_entry_point(links_[1], choice->layout_point, choice->layout_delta), (PointD{1280 - 5, 1000}));
}

// On a 2x screen a push of one pixel is half a layout unit: only the physical rectangle sees it.
TEST(PhysicalCrossing, OnePixelPushOnA2xScreenCrossesEveryEdge) {
  // One remote screen on each side gives four links, so each case also checks that the push picks
  // its own edge among them.
  LayoutState layout = layout_with({local_device({screen("l", 0, 0, 1920, 1080)}),
                                    remote_device("peer-a", {screen("right", 1920, 0, 1920, 1080),
                                                             screen("left", -1920, 0, 1920, 1080),
                                                             screen("below", 0, 1080, 1920, 1080),
                                                             screen("above", 0, -1080, 1920, 1080)})});
  auto links = links_for(layout, {local_device({screen("l", 0, 0, 1920, 1080, 2.0)})});
  ASSERT_EQ(links.size(), 4u);
  struct Case {
    Edge edge;
    PointD point, previous;
  };
  // In layout units the push to the right would end at 1919.5 after a move of 0.5, and the
  // EdgePush table turns down half a unit as too slow. In pixels it is a move of 1 that ends on
  // the last column, 3839.
  for (const Case& c : {Case{Edge::Right, {3839, 1000}, {3838, 1000}}, Case{Edge::Left, {0, 1000}, {1, 1000}},
                        Case{Edge::Down, {1000, 2159}, {1000, 2158}}, Case{Edge::Up, {1000, 0}, {1000, 1}}}) {
    auto choice = choose_edge_link(links, c.point, c.previous);
    ASSERT_TRUE(choice) << edge_name(c.edge);
    EXPECT_EQ(links[choice->index].edge, c.edge);
  }
}

TEST_F(Crossing, NoCrossingWithoutAMovementOrInsideTheScreen) {
  // This point crosses when a previous one is known. Without one there is no direction to judge,
  // so nothing is chosen.
  EXPECT_FALSE(choose_edge_link(links_, {3846, 1000}, std::nullopt));
  EXPECT_FALSE(choose_edge_link(links_, {2000, 1000}, PointD{1990, 1000}));
  EXPECT_FALSE(choose_edge_link({}, {3846, 1000}, PointD{3840, 1000}));
}

TEST_F(Crossing, EntryKeepsTheCoordinateAlongTheEdgeWithinTheRemoteScreen) {
  struct Case {
    Edge edge;
    PointD point, delta, want;
  };
  // A copy, because the cases change its edge and its remote screen.
  EdgeLink link = links_[0];
  link.remote_screen = screen("r", 1000, 1000, 800, 600);
  // The screen's origin of (1000, 1000) is taken off first and the result is held inside its 800
  // by 600. Row 1200 becomes 200, row 5000 stops at 599 and column 900 stops at 0. Across the edge
  // the delta alone sets the depth, so a move of 2000 to the right stops at column 799.
  for (const Case& c : {Case{Edge::Right, {1920, 1200}, {0, 0}, {1, 200}},
                        Case{Edge::Right, {1920, 5000}, {2000, 0}, {799, 599}},
                        Case{Edge::Left, {0, 0}, {-3, 0}, {795, 0}},
                        Case{Edge::Down, {1300, 1080}, {0, 2}, {300, 3}},
                        Case{Edge::Up, {900, 0}, {0, -1}, {0, 597}}}) {
    link.edge = c.edge;
    EXPECT_EQ(edge_entry_point(link, c.point, c.delta), c.want) << edge_name(c.edge);
  }
  // With no width and a negative height there is no last column or row to count back from; the
  // entry point must be the origin and not a negative position.
  link.remote_screen = screen("tiny", 0, 0, 0, -4);
  link.edge = Edge::Left;
  EXPECT_EQ(edge_entry_point(link, {5, 5}, {-3, 0}), (PointD{0, 0}));
}

TEST_F(Crossing, ParkPointOnTheLastPhysicalColumnAtTheProportionalRow) {
  // The last two values are the pointer's position on the remote screen. Only its row carries over
  // to the park point; the column follows from the edge, 3839 for the right link and 0 for the
  // left.
  ActiveRemote remote{links_[0], links_[0].remote_screen, links_[0].remote_screen_id, 100, 440};
  // Remote row 440 of a screen placed at 100 is layout row 540: half the local screen.
  EXPECT_EQ(edge_park_point(remote), (PointD{3839, 1080}));
  // Row 5000 lies beyond the 900 rows of the remote screen, so the park row stops at 2160 - 1 =
  // 2159. A row above the screen stops at 0 in the same way.
  remote.y = 5000;
  EXPECT_EQ(edge_park_point(remote), (PointD{3839, 2159}));
  ActiveRemote left{links_[1], links_[1].remote_screen, links_[1].remote_screen_id, 1279, -500};
  EXPECT_EQ(edge_park_point(left), (PointD{0, 0}));
}

TEST(Rounding, HalfAwayFromZeroSaturatingNaNAsZero) {
  struct Case {
    double value;
    std::int32_t want;
  };
  // Converting a double outside the 32-bit range to an integer is undefined in C++, so NaN and the
  // large values need an answer before the cast. The smallest value is written as a subtraction
  // because 2147483648 does not fit in 32 bits.
  for (const Case& c : {Case{2.5, 3}, Case{-2.5, -3}, Case{2.49, 2}, Case{kNaN, 0}, Case{1e20, 2147483647},
                        Case{-1e20, -2147483647 - 1}, Case{kInf, 2147483647}}) {
    EXPECT_EQ(round_to_i32(c.value), c.want) << c.value;
  }
}

TEST(EdgeLinkCache, ReusesForAQuarterSecondAndFallsBackToStaleLinksWhenBusy) {
  platform::fake::FakeClock clock;
  EdgeLinkCache cache;
  int builds = 0;
  bool busy = false;
  // An empty optional means that no links could be built just now, which is not the same as a
  // build that found none. Each build that succeeds puts its number in the link, so the checks can
  // tell which build they were given.
  auto build = [&]() -> std::optional<std::vector<EdgeLink>> {
    if (busy) return std::nullopt;
    ++builds;
    EdgeLink link;
    link.target_device_id = "build-" + std::to_string(builds);
    return std::vector<EdgeLink>{link};
  };
  busy = true;
  // With nothing kept from before, a busy build gives an empty list, not a null result.
  EXPECT_TRUE(cache.lookup(clock.monotonic(), build)->empty());
  busy = false;
  // No time has passed since the busy lookup, so a failed build must not count as a fresh result.
  EXPECT_EQ(cache.lookup(clock.monotonic(), build)->at(0).target_device_id, "build-1");
  clock.advance_ms(249);
  EXPECT_EQ(cache.lookup(clock.monotonic(), build)->at(0).target_device_id, "build-1");
  // 249 + 1 = 250 ms after the build the links are too old and are built again.
  clock.advance_ms(1);
  EXPECT_EQ(cache.lookup(clock.monotonic(), build)->at(0).target_device_id, "build-2");
  busy = true;
  clock.advance_ms(10000);
  // However old the kept links are, they are better than none while the build is busy.
  EXPECT_EQ(cache.lookup(clock.monotonic(), build)->at(0).target_device_id, "build-2");
  // Clearing drops the fallback as well, so the next busy lookup is back to an empty list.
  cache.clear();
  EXPECT_TRUE(cache.lookup(clock.monotonic(), build)->empty());
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace velto::input
