/*
 * Exercises send_remote_secure_attention twice: once for the errors it returns when the layout
 * rules a target out, and once for a real packet passed between two QUIC transports on loopback.
 * Both tests start from one shared server layout and alter the client entry or pairing fields, so
 * a result can be traced to the altered values. In the delivery test, the receive callback and the
 * test body share the received packets under a mutex, with a condition variable to wake the
 * waiting body.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <unistd.h>

#include "layout/normalize.hpp"
#include "runtime/secure_attention.hpp"
#include "support/temp_dir.hpp"

namespace velto::runtime {
namespace {

// Order matters here: the tests reach the client as devices[1], so a device inserted before it
// would redirect their edits.
layout::LayoutState server_layout() {
  layout::LayoutState layout;
  layout.machineRole = "server";
  layout.clusterId = "cluster-a";
  layout.pairSecret = "secret-a";
  layout::Device local;
  local.id = "local-device";
  local.role = "local";
  layout::Device client;
  client.id = "peer-client";
  client.role = "client";
  client.platform = "windows";
  client.host = "127.0.0.1";
  client.online = true;
  client.inputReady = true;
  client.transportPublicKey = "key-client";
  layout.devices = {local, client};
  return layout;
}

TEST(SecureAttention, ChecksTheTargetAndThePairingInOrder) {
  struct Case {
    const char* name;
    std::string device_id;
    std::function<void(layout::LayoutState&)> change;
    std::string error;
  };
  // A single space stands for a missing key or cluster id, so these cases also pin that blank text
  // counts as absent.
  const std::vector<Case> cases = {
      {"unknown device", "peer-other", {}, "target device is not in the layout"},
      {"this machine's own record", "local-device", {}, "target device is not in the layout"},
      {"a macOS client, online", "peer-client", [](auto& l) { l.devices[1].platform = "macos"; },
       "Ctrl+Alt+Del control is only available for Windows targets."},
      {"offline", "peer-client", [](auto& l) { l.devices[1].online = false; },
       "target device is not online and input-ready"},
      {"not input-ready, and not paired", "peer-client",
       [](auto& l) {
         // Two conditions are broken at once; expecting the readiness error proves that readiness
         // is checked before pairing.
         l.devices[1].inputReady = false;
         l.pairSecret = "";
       },
       "target device is not online and input-ready"},
      {"no key", "peer-client", [](auto& l) { l.devices[1].transportPublicKey = " "; },
       "target device has no QUIC transport key; re-pair it first"},
      {"unpaired server", "peer-client", [](auto& l) { l.clusterId = " "; },
       "this device is not paired with the target"},
  };
  for (const auto& c : cases) {
    auto layout = server_layout();
    // The first two cases carry an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.change) c.change(layout);
    auto sent = send_remote_secure_attention(layout, transport::QuicTransportHandle{}, c.device_id, "peer-server");
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), c.error) << c.name;
  }
}

TEST(SecureAttention, SendsOneControlDatagramToThePortAfterTheTransportPortWhenNoQuicPortIsKnown) {
  test::TempDir dir;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<protocol::InputControlPacket> received;
  transport::TransportSettings settings;
  settings.bind_address = "127.0.0.1";
  // The process id spreads concurrent runs over ports 31000 to 32996 in steps of 4; pid 1234 gives
  // 31000 + 234 * 4 = 31936.
  auto client = transport::start_quic_transport(
      31000 + static_cast<std::uint16_t>(getpid() % 500) * 4, dir.path() / "client",
      [&](transport::Payload payload, const transport::PeerSocketAddress&) {
        auto packet = protocol::deserialize_input_control_packet(payload);
        std::lock_guard lock(mutex);
        if (packet) received.push_back(*packet);
        arrived.notify_all();
        return true;
      },
      [](transport::Payload, const transport::PeerSocketAddress&) { return false; }, settings);
  ASSERT_TRUE(client) << client.error();
  auto server = transport::start_quic_transport(0, dir.path() / "server", {}, {}, settings);
  ASSERT_TRUE(server) << server.error();

  auto layout = server_layout();
  layout.devices[1].quicPort = 0;
  // With quicPort 0 the sender must derive the port: a client on 31936 is recorded as 31935, and
  // adding one leads back to it.
  layout.devices[1].transportPort = static_cast<std::uint16_t>(client->port() - 1);
  layout.devices[1].transportPublicKey = client->transportPublicKey();
  ASSERT_EQ(layout::reachable_quic_port(0, layout.devices[1].transportPort), client->port());
  // The first datagrams only open the connection.
  std::unique_lock lock(mutex);
  for (int i = 0; i < 50 && received.empty(); ++i) {
    // The callback needs this mutex to store a packet, so it is released while sending.
    lock.unlock();
    ASSERT_TRUE(send_remote_secure_attention(layout, *server, "peer-client", "peer-server"));
    lock.lock();
    arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !received.empty(); });
  }
  ASSERT_FALSE(received.empty());
  const auto& packet = received.front();
  EXPECT_EQ(packet.protocol, "velto.input-control.v1");
  EXPECT_EQ(packet.target_device_id, "peer-client");
  EXPECT_EQ(packet.origin_device_id, "peer-server");
  EXPECT_EQ(packet.origin_transport_public_key, server->transportPublicKey());
  EXPECT_EQ(packet.cluster_id, "cluster-a");
  EXPECT_EQ(packet.pair_secret, "secret-a");
  // Held until here because packet refers into the vector, which a late push_back could
  // reallocate. Released before shutdown so a callback still waiting for the mutex can finish.
  lock.unlock();
  server->shutdown();
  client->shutdown();
}

}  // namespace
}  // namespace velto::runtime
