/*
 * Checks how a paired client forgets its controllers and drops a waiting pairing request. Each
 * test builds a fresh client runtime on a temporary layout file, then calls a pairing command
 * directly, without starting discovery. Two tests first feed in a server's request to create a
 * challenge. Results are read from the command's JSON answer, the live layout, the challenge
 * object and, for a successful reset, the file on disk.
 */
#include <gtest/gtest.h>

#include "discovery/pairing_request.hpp"
#include "layout/store.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/pairing_commands.hpp"
#include "support/temp_dir.hpp"

namespace velto::runtime {
namespace {

discovery::LanPeer requesting_server() {
  discovery::LanPeer peer;
  peer.id = "peer-server";
  peer.name = "Desk";
  peer.machine_role = "server";
  peer.transport_public_key = "key-server";
  return peer;
}

struct PairedClient {
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  // Declared last so that it is destroyed first, before the protector and the directory it was
  // built with.
  std::unique_ptr<AppRuntime> app;

  PairedClient() {
    auto layout = layout::default_layout_state().value();
    layout.machineRole = "client";
    layout.clusterId = "cluster-a";
    layout.pairSecret = "secret-a";
    // Id, key and address match the request the tests send, so that request comes from a
    // controller this client already knows.
    layout.pairedControllers = {{"peer-server", "Desk", "desk", "192.0.2.10", "key-server", 1, "cluster-a", 5}};
    app = std::make_unique<AppRuntime>(dir.path() / "layout.json", protector, layout, layout);
  }
};

TEST(PairingCommands, ResetForgetsTheControllersKeepsTheCredentialsAndDropsTheChallenge) {
  PairedClient client;
  ASSERT_TRUE(discovery::handle_pair_request(client.app->pairing_challenge, client.app->store.live_copy(),
                                             requesting_server(), "192.0.2.10"));
  auto answer = reset_pairing(*client.app);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["layout"]["pairedControllers"].empty());
  EXPECT_FALSE((*answer)["layout"].contains("pairSecret"));
  EXPECT_EQ((*answer)["runtime"]["pairing"]["state"], "available");
  EXPECT_FALSE(client.app->pairing_challenge.pending());

  // The answer leaves out the secret, so only reading the file back shows that the reset kept it.
  auto stored = layout::read_layout_file(client.dir.path() / "layout.json", client.protector);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->layout.pairedControllers.empty());
  EXPECT_EQ(stored->layout.clusterId, "cluster-a");
  EXPECT_EQ(stored->layout.pairSecret, "secret-a");
  EXPECT_EQ(stored->layout.machineRole, "client");
}

TEST(PairingCommands, ResetReportsAFailedWrite) {
  PairedClient client;
  // Set after the fixture is built, so the failure meets the reset and not the setup.
  client.protector.fail_protect("no key");
  auto answer = reset_pairing(*client.app);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(client.app->store.live_copy().pairedControllers.empty());  // the live layout keeps the change
}

TEST(PairingCommands, DismissDropsThePendingChallenge) {
  PairedClient client;
  // Both states below are thus checked on a client with no paired controller.
  client.app->store.live()->update([](layout::LayoutState& l) { l.pairedControllers.clear(); });
  ASSERT_TRUE(discovery::handle_pair_request(client.app->pairing_challenge, client.app->store.live_copy(),
                                             requesting_server(), "192.0.2.10"));
  EXPECT_EQ(discovery::pairing_status(client.app->pairing_challenge, client.app->store.live_copy()).state,
            "requested");
  auto answer = dismiss_pairing_request(*client.app);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["pairing"]["state"], "available");
  EXPECT_EQ((*answer)["pairing"]["detail"], "客户端等待服务端发起配对。");
  EXPECT_FALSE((*answer)["started"]);
}

}  // namespace
}  // namespace velto::runtime
