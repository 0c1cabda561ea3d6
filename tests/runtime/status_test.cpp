/*
 * Pins the JSON and the status texts that the runtime reports, using hand-built layouts and
 * statuses with no runtime started. The status test compares the whole serialized string, so a
 * renamed, reordered or added member fails it. The other tests check that privilege results do not
 * offer elevation and that a snapshot leaves out the pair secret.
 */
#include <gtest/gtest.h>

#include "runtime/status.hpp"

namespace velto::runtime {
namespace {

TEST(RuntimeStatusJson, WritesEveryMemberCompactlyInItsOrder) {
  layout::LayoutState layout;
  layout.transportPort = 47833;
  // Selects the clipboard text for disabled sync in the expected string; the port set above
  // reappears there as the discovery port.
  layout.clipboardSync = false;
  discovery::LanPeer local;
  local.id = "peer-box";
  InputServiceStatus service;
  service.detail = "Lock-screen input service is not installed.";
  // The failed privilege check does not make the status fail: it is reported as standard user
  // mode, and its error text is absent from the JSON.
  auto status = stopped_runtime_status(layout, local, privilege_status(fail("failed to open current process token")),
                                       service);
  status.pairing.detail = "客户端等待服务端发起配对。";
  // Spliced into the expected string, so this test fixes where the local peer appears but leaves
  // its own members to lan_peer_json.
  const std::string local_json = discovery::lan_peer_json(local).dump();
  EXPECT_EQ(
      serialize_runtime_status_json(status).value(),
      R"({"started":false,)"
      R"("transport":{"state":"stubbed","detail":"Runtime is stopped. Start it to enable LAN discovery and shared input."},)"
      R"("capture":{"state":"stubbed","detail":"Input sharing is stopped."},)"
      R"("inject":{"state":"stubbed","detail":"Input injection is stopped."},)"
      R"("clipboard":{"state":"idle","detail":"剪贴板同步已关闭。"},)"
      R"("discovery":{"state":"idle","detail":"LAN discovery is stopped. Start runtime or scan the LAN to find peers.",)"
      R"("port":47833,"localPeer":)" + local_json + R"(,"peers":[]},)"
      R"("pairing":{"state":"idle","code":"","requesterName":"","requesterIp":"","expiresAtMs":0,)"
      R"("detail":"客户端等待服务端发起配对。","requests":[],"pause":null,"lockouts":[],"ignoredRequests":[],"unproven":null},)"
      R"("privilege":{"isElevated":false,"canElevate":false,)"
      R"("detail":"Standard user mode. Velto injects input into this session's X display; the lock screen needs the root input service."},)"
      R"("inputService":{"installed":false,"running":false,"workerSessionId":null,"pipeAvailable":false,)"
      R"("sasAvailable":false,"detail":"Lock-screen input service is not installed."},"controllersOnline":[]})");

  EXPECT_EQ(transport_ready_status(47833, 47834).detail,
            "UDP discovery is ready on 47833; QUIC is ready on 47834 for input datagrams and clipboard streams.");
}

// No restart as root is offered, to a user or to root: the page shows no button for it.
TEST(PrivilegeStatus, NeverOffersARestartAsRoot) {
  const std::string standard =
      "Standard user mode. Velto injects input into this session's X display; the lock screen needs the root input "
      "service.";
  const struct {
    const char* name;
    // Holds three outcomes: false, true, or an error, which must give the same status as false.
    Result<bool> elevated;
    PrivilegeStatus expected;
  } cases[] = {
      {"a user", false, {false, false, standard}},
      {"a failed check", fail("failed to open current process token"), {false, false, standard}},
      {"root", true, {true, false, "Running as root. Velto can inject input into every window of the X display."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privilege_status(c.elevated), c.expected) << c.name;
    // Checked again in the JSON because the page reads that form, and a serializer could write a
    // different value from the struct's.
    EXPECT_EQ(privilege_status_json(privilege_status(c.elevated))["canElevate"], false) << c.name;
  }
}

TEST(AppSnapshotJson, CarriesTheLayoutWithoutItsPairSecret) {
  layout::LayoutState layout;
  layout.clusterId = "cluster-a";
  layout.pairSecret = "secret-a";
  const auto json = app_snapshot_json({layout, RuntimeStatus{}});
  EXPECT_EQ(json.begin().key(), "layout");
  EXPECT_EQ(std::next(json.begin()).key(), "runtime");
  // This comparison alone would still pass if layout_state_json wrote the secret, since both sides
  // would contain it. The search through the whole dump below catches that, wherever in the
  // snapshot the value appears.
  EXPECT_EQ(json["layout"], layout::layout_state_json(layout));
  EXPECT_EQ(json.dump().find("secret-a"), std::string::npos);
}

}  // namespace
}  // namespace velto::runtime
