// Pairing between real instances, each in a network namespace of its own on a private bridge
// (192.0.2.0/24): a server pairs a client with the code the client shows, over UDP and one pinned
// QUIC stream message, while a third machine tries to answer in the client's place; and an unpaired
// host's large messages, which the client refuses without keeping their memory, and its
// connections, which keep no slot from the paired server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "layout/store.hpp"
#include "platform/secret_protector.hpp"
#include "protocol/clipboard_packets.hpp"
#include "protocol/discovery_packets.hpp"
#include "protocol/drag_control_packets.hpp"
#include "protocol/input_packets.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/json_instance.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#undef Status

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kServer = 0;
constexpr int kClient = 1;
constexpr int kAttacker = 2;
constexpr int kChallengeMs = 3000;
// The server's own sockets (scan, probe, pairing) take their ports from this range, so the attacker
// knows where to send its challenges.
constexpr const char* kServerEphemeralPorts = "40000 40019";

using test::Instance;

using test::machine_layout;

class NetnsPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    lab_ = test::NetnsLab::create(3, &why_not);
    if (!lab_) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
    auto sysctl = lab_->spawn(kServer, {"sh", "-c", std::string("echo ") + kServerEphemeralPorts +
                                                         " > /proc/sys/net/ipv4/ip_local_port_range"});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sysctl->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(sysctl->running());
  }

  std::unique_ptr<Instance> start(int member, const std::string& role, const std::string& name,
                                  layout::LayoutState* written = nullptr, std::vector<std::string> extra = {},
                                  std::vector<std::string> environment = {}) {
    auto& folder = folders_.emplace_back(std::make_unique<test::TempDir>());
    const auto layout = machine_layout(role, name);
    if (written) *written = layout;
    platform::SodiumSecretProtector protector(folder->path() / "secret.key");
    std::ofstream(folder->path() / "layout.json") << layout::serialize_layout_file(layout, protector).value();
    std::vector<std::string> argv{VELTO_PAIRING_INSTANCE, "--config", folder->path().string(), "--name", name,
                                  "--challenge-ms", std::to_string(kChallengeMs)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Instance>(*lab_, member, argv, name, std::move(environment));
  }
  const std::filesystem::path& folder(std::size_t index) const { return folders_.at(index)->path(); }

  std::unique_ptr<test::NetnsLab> lab_;
  std::vector<std::unique_ptr<test::TempDir>> folders_;
};

std::string wrong_code_for(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

constexpr const char* kCodeExpired = "验证码已过期，客户端已显示新的验证码，请输入新验证码。";
constexpr const char* kRejected =
    "failed to send encrypted pairing confirmation: QUIC stream receiver rejected payload: reject";

TEST_F(NetnsPairing, ServerPairsClientWithTheShownCodeAndAnAttackerGetsNothing) {
  layout::LayoutState server_layout;
  // Machine names that are addresses: a peer's host text then never needs a name server.
  auto server = start(kServer, "server", lab_->address(kServer), &server_layout);
  auto client = start(kClient, "client", lab_->address(kClient));
  const auto server_started = server->next("started");
  const auto client_started = client->next("started");
  const std::string client_ip = lab_->address(kClient);
  ASSERT_FALSE(client_started["key"].get<std::string>().empty());

  // The request opens a challenge the client shows, with the server as requester.
  auto requested = server->command("request " + client_ip, "request");
  ASSERT_TRUE(requested["ok"]) << requested.dump();
  EXPECT_TRUE(requested["result"]["pairingRequired"]);
  EXPECT_EQ(requested["result"]["ip"], client_ip);
  EXPECT_EQ(requested["result"]["transportPublicKey"], client_started["key"]);
  auto status = client->command("status", "status")["pairing"];
  EXPECT_EQ(status["state"], "requested");
  EXPECT_EQ(status["requesterIp"], lab_->address(kServer));
  EXPECT_EQ(status["detail"], "服务端正在请求配对，请在服务端输入此验证码。");
  const std::string first_code = status["code"];
  ASSERT_EQ(first_code.size(), 6u);

  // An expired code: the confirmation asks for a new challenge and does not send the old code.
  std::this_thread::sleep_for(std::chrono::milliseconds(kChallengeMs + 300));
  EXPECT_EQ(client->command("status", "status")["pairing"]["state"], "available");
  auto expired = server->command("confirm " + client_ip + " " + first_code, "confirm");
  EXPECT_FALSE(expired["ok"]);
  EXPECT_EQ(expired["error"], kCodeExpired) << expired.dump();

  // A wrong code is refused the same way, and the client logs why.
  const std::string shown = client->command("status", "status")["pairing"]["code"];
  auto wrong = server->command("confirm " + client_ip + " " + wrong_code_for(shown), "confirm");
  EXPECT_FALSE(wrong["ok"]);
  EXPECT_EQ(wrong["error"].get<std::string>().rfind("failed to send encrypted pairing confirmation: ", 0), 0u);
  client->drain(300ms);
  EXPECT_TRUE(client->logged_prefix("pairing confirmation rejected: 验证码不正确。"));

  // A third machine sprays challenges at the server's sockets while the real pairing runs.
  auto& attacker_folder = folders_.emplace_back(std::make_unique<test::TempDir>());
  Instance attacker(*lab_, kAttacker,
                    {VELTO_PAIRING_INSTANCE, "--config", attacker_folder->path().string(), "--attack",
                     lab_->address(kServer), "--ports", "40000-40019"},
                    "attacker");
  attacker.next("started");

  // With only the attacker answering, nothing is paired.
  auto nobody = server->command("request 192.0.2.99", "request");
  EXPECT_FALSE(nobody["ok"]);
  EXPECT_EQ(nobody["error"],
            "no pairing challenge received from 192.0.2.99; make sure the client is running and reachable");

  ASSERT_TRUE(server->command("request " + client_ip, "request")["ok"]);
  const std::string code = client->command("status", "status")["pairing"]["code"];
  auto confirmed = server->command("confirm " + client_ip + " " + code, "confirm");
  ASSERT_TRUE(confirmed["ok"]) << confirmed.dump();
  EXPECT_FALSE(confirmed["result"]["pairingRequired"]);
  EXPECT_EQ(confirmed["result"]["clusterId"], server_layout.clusterId);
  EXPECT_TRUE(server->logged_prefix("ignoring pairing challenge from " + lab_->address(kAttacker) + ":"));

  attacker.drain(300ms);
  EXPECT_TRUE(attacker.seen("stream").empty()) << attacker.seen("stream").front().dump();

  // One acknowledged stream message per code sent, from the server; only the last was accepted.
  client->drain(300ms);
  const auto streams = client->seen("stream");
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& stream : streams) EXPECT_EQ(stream["from"], lab_->address(kServer));
  EXPECT_FALSE(streams[0]["ok"]);
  EXPECT_TRUE(streams[1]["ok"]);

  const auto after = client->command("status", "status");
  EXPECT_EQ(after["pairing"]["state"], "paired");
  EXPECT_EQ(after["pairing"]["code"], "");

  // A fresh probe from the server finds the client paired.
  auto probed = server->command("probe " + client_ip, "probe");
  ASSERT_TRUE(probed["ok"]) << probed.dump();
  EXPECT_FALSE(probed["result"]["pairingRequired"]);

  // A real /24 scan from the server lists the client, now of its cluster.
  auto scanned = server->command("scan", "scan");
  ASSERT_TRUE(scanned["ok"]) << scanned.dump();
  EXPECT_EQ(scanned["result"]["state"], "ready");
  bool listed = false;
  for (const auto& peer : scanned["result"]["peers"]) listed = listed || peer["ip"] == client_ip;
  EXPECT_TRUE(listed) << scanned.dump();

  attacker.stop();
  server->stop();
  client->stop();

  // The client's layout.json: the server as its only controller, with the server's credentials.
  platform::SodiumSecretProtector protector(folder(1) / "secret.key");
  auto stored = layout::read_layout_file(folder(1) / "layout.json", protector);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->layout.clusterId, server_layout.clusterId);
  EXPECT_EQ(stored->layout.pairSecret, server_layout.pairSecret);
  EXPECT_EQ(stored->layout.inputMode, "receive");
  ASSERT_EQ(stored->layout.pairedControllers.size(), 1u);
  const auto& controller = stored->layout.pairedControllers[0];
  EXPECT_EQ(controller.id, server_started["localId"]);
  EXPECT_EQ(controller.ip, lab_->address(kServer));
  EXPECT_EQ(controller.transportPublicKey, server_started["key"]);
  EXPECT_EQ(controller.clusterId, server_layout.clusterId);
}

// A host on the LAN that claims the controller's name (and so its id) asks a paired client to pair,
// then guesses codes. The client shows its request with what differs from the controller, a request
// left to expire changes nothing, and the guesses lock out only the guesser: the real server's
// "Re-pair" shows its code and pairs at its first attempt.
TEST_F(NetnsPairing, APairedClientShowsAnImpostorsRequestAndItsGuessesLockOutOnlyTheImpostor) {
  layout::LayoutState server_layout;
  const std::string server_name = lab_->address(kServer);
  auto server = start(kServer, "server", server_name, &server_layout);
  auto client = start(kClient, "client", lab_->address(kClient));
  auto impostor = start(kAttacker, "server", server_name);
  server->next("started");
  client->next("started");
  impostor->next("started");
  const std::string client_ip = lab_->address(kClient);

  ASSERT_TRUE(server->command("request " + client_ip, "request")["ok"]);
  const std::string first = client->command("status", "status")["pairing"]["code"];
  ASSERT_TRUE(server->command("confirm " + client_ip + " " + first, "confirm")["ok"]);
  const auto paired = client->command("status", "status");
  ASSERT_EQ(paired["pairing"]["state"], "paired");

  // The impostor's request is shown as on an unpaired client, with its address and key told apart.
  ASSERT_TRUE(impostor->command("request " + client_ip, "request")["ok"]);
  const auto shown = client->command("status", "status")["pairing"];
  EXPECT_EQ(shown["state"], "requested") << shown.dump();
  ASSERT_EQ(shown["requests"].size(), 1u) << shown.dump();
  const auto& request = shown["requests"][0];
  EXPECT_EQ(request["requesterIp"], lab_->address(kAttacker));
  EXPECT_EQ(request["requesterName"], server_name);
  EXPECT_EQ(request["controllerName"], server_name);
  EXPECT_TRUE(request["addressDiffers"]);
  EXPECT_TRUE(request["keyDiffers"]);
  EXPECT_EQ(request["code"].get<std::string>().size(), 6u);

  std::this_thread::sleep_for(std::chrono::milliseconds(kChallengeMs + 300));
  const auto after_expiry = client->command("status", "status");
  EXPECT_EQ(after_expiry["pairing"]["state"], "paired");
  EXPECT_EQ(after_expiry["controllers"], paired["controllers"]);
  EXPECT_EQ(after_expiry["clusterId"], paired["clusterId"]);

  // Five wrong codes from the impostor (a code that expired on the way is asked for again).
  int rejected = 0;
  for (int attempt = 0; rejected < 5 && attempt < 20; ++attempt) {
    if (attempt == 0) {
      ASSERT_TRUE(impostor->command("request " + client_ip, "request")["ok"]);
    }
    const auto guess = impostor->command("confirm " + client_ip + " 000000", "confirm");
    ASSERT_FALSE(guess["ok"]);
    if (guess["error"] == kRejected) ++rejected;
  }
  ASSERT_EQ(rejected, 5);
  EXPECT_FALSE(impostor->command("request " + client_ip, "request")["ok"]);

  // The real server's "Re-pair": its code is shown, as its own, and the first confirmation pairs.
  ASSERT_TRUE(server->command("request " + client_ip, "request")["ok"]);
  const auto repair = client->command("status", "status")["pairing"];
  ASSERT_EQ(repair["state"], "requested") << repair.dump();
  ASSERT_EQ(repair["requests"].size(), 1u);
  EXPECT_EQ(repair["requests"][0]["requesterIp"], lab_->address(kServer));
  EXPECT_FALSE(repair["requests"][0]["addressDiffers"]);
  EXPECT_FALSE(repair["requests"][0]["keyDiffers"]);
  const auto confirmed = server->command("confirm " + client_ip + " " + repair["code"].get<std::string>(), "confirm");
  ASSERT_TRUE(confirmed["ok"]) << confirmed.dump();
  const auto repaired = client->command("status", "status");
  EXPECT_EQ(repaired["pairing"]["state"], "paired");
  EXPECT_EQ(repaired["clusterId"], server_layout.clusterId);
  ASSERT_EQ(repaired["controllers"].size(), 1u);
  EXPECT_EQ(repaired["controllers"][0]["ip"], lab_->address(kServer));

  impostor->stop();
  server->stop();
  client->stop();
}

// VmRSS and VmHWM (the peak) of a process, in MiB.
std::pair<double, double> resident_and_peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double rss = 0, peak = 0;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    if (key == "VmHWM:") status >> peak;
  }
  return {rss / 1024, peak / 1024};
}

// What an unpaired host sends: a drag-control message and a pairing confirmation with guessed
// credentials.
protocol::DragControlPacket guessed_drag() {
  protocol::DragControlPacket drag;
  drag.protocol = "velto.drag-control.v1";
  drag.kind = "drop";
  drag.origin_id = "peer-attacker";
  drag.cluster_id = "guess";
  drag.pair_secret = "guess";
  return drag;
}

protocol::DiscoveryPacket guessed_confirm() {
  protocol::DiscoveryPacket confirm;
  confirm.protocol = "velto.discovery.v1";
  confirm.kind = "pair-confirm";
  confirm.peer.id = "peer-attacker";
  confirm.pairing_code = "000000";
  confirm.pair_cluster_id = "guess";
  confirm.pair_secret = "guess";
  return confirm;
}

// Large ones of each, and a large clipboard message with a guessed secret.
std::vector<transport::Payload> large_hostile_messages() {
  constexpr std::size_t kSize = 40u << 20;
  auto drag = guessed_drag();
  drag.files.assign(kSize / 48, protocol::DragControlFile{"transfer", "file-name.txt", 1});
  auto confirm = guessed_confirm();
  confirm.peer.name = std::string(kSize, 'n');
  protocol::ClipboardPacket clip;
  clip.protocol = "velto.clipboard.v1";
  clip.origin_id = "peer-attacker";
  clip.cluster_id = "guess";
  clip.pair_secret = "guess";
  clip.text = std::string(kSize / 2, 'x');  // carried twice
  clip.formats = {protocol::ClipboardFormat{"plainText", clip.text, std::nullopt}};
  return {protocol::encode(drag).value(), protocol::encode(confirm).value(), protocol::encode(clip).value()};
}

TEST_F(NetnsPairing, AnUnpairedHostsLargeMessagesAreRefusedWithoutHoldingMemory) {
  auto client = start(kClient, "client", lab_->address(kClient));
  const auto started = client->next("started");
  const transport::TransportPeer victim{lab_->address(kClient) + ":" + std::to_string(started["quicPort"].get<int>()),
                                        started["key"], 1};
  client->drain(300ms);
  const auto [resident_before, peak_before] = resident_and_peak_mib(client->pid());
  const auto messages = large_hostile_messages();
  test::TempDir attacker_dir;
  std::vector<std::string> answers;
  ASSERT_TRUE(lab_->run_inside(kAttacker, [&] {
    transport::TransportSettings settings;
    settings.stream_send_timeout = 30s;
    settings.ack_timeout = 10s;
    auto attacker = transport::start_quic_transport(0, attacker_dir.path(), {}, {}, settings);
    ASSERT_TRUE(attacker.ok()) << attacker.error();
    for (const auto& message : messages) {
      Status sent = transport::send_stream_payload(*attacker, victim, message);
      answers.push_back(sent ? "ok" : sent.error());
    }
  }));
  // Each is refused as it arrives, once its first bytes show what it is: its stream is reset.
  for (const auto& answer : answers) EXPECT_EQ(answer, "failed to read QUIC stream ack: stream reset by peer: error 1");
  const auto [resident_after, peak_after] = resident_and_peak_mib(client->pid());
  std::printf("client memory: %.1f MiB before, peak %.1f MiB (was %.1f), %.1f MiB after\n", resident_before,
              peak_after, peak_before, resident_after);
#if !defined(VELTO_ADDRESS_SANITIZER)  // the sanitizer's allocator pads and holds back what is freed
  // One message is held whole while it is read; nothing is decoded beside it.
  EXPECT_LT(peak_after - resident_before, 64.0);
  // What the messages took goes back to the system once they are refused.
  EXPECT_LT(resident_after - resident_before, 16.0);
#endif
  client->stop();
}

TEST_F(NetnsPairing, AnUnpairedHostsOwedOksAndRefusalsNeitherKeepItsConnectionNorFloodTheLog) {
  // The limit after which a connection that proved nothing is closed, shortened from 60 s.
  auto client = start(kClient, "client", lab_->address(kClient), nullptr, {"--unproven-ms", "1500"});
  const auto started = client->next("started");
  const transport::TransportPeer victim{lab_->address(kClient) + ":" + std::to_string(started["quicPort"].get<int>()),
                                        started["key"], 1};
  const auto drag = protocol::encode(guessed_drag()).value();
  const auto confirm = protocol::encode(guessed_confirm()).value();
  test::TempDir attacker_dir, flooder_dir;
  bool owed_ok = false, closed = false;
  int refused = 0;
  ASSERT_TRUE(lab_->run_inside(kAttacker, [&] {
    auto attacker = transport::start_quic_transport(0, attacker_dir.path(), {}, {});
    ASSERT_TRUE(attacker.ok()) << attacker.error();
    // The drag-control message is answered "ok", as a wrong secret must be; it proves nothing.
    owed_ok = transport::send_stream_payload(*attacker, victim, drag).ok();
    // A second sender, since a refusal makes a sender drop its own connection.
    auto flooder = transport::start_quic_transport(0, flooder_dir.path(), {}, {});
    ASSERT_TRUE(flooder.ok()) << flooder.error();
    for (int i = 0; i < 200; ++i) {
      if (!transport::send_stream_payload(*flooder, victim, confirm)) ++refused;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      closed = !transport::has_open_connection(*attacker, victim);
      if (!closed) std::this_thread::sleep_for(50ms);
    }
  }));
  EXPECT_TRUE(owed_ok);
  EXPECT_EQ(refused, 200);
  EXPECT_TRUE(closed) << "the client kept a connection that never proved its peer";
  client->drain(300ms);
  std::size_t lines = 0;
  for (const auto& line : client->seen("log"))
    if (line["message"].get<std::string>().rfind("pairing confirmation rejected: ", 0) == 0) ++lines;
  EXPECT_EQ(lines, 1u);
  client->stop();
}

// Where the pointer of a display is.
std::pair<int, int> pointer_of(::Display* display) {
  Window root, child;
  int x = -1, y = -1, wx, wy;
  unsigned mask;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

using DisplayConnection = std::unique_ptr<::Display, int (*)(::Display*)>;
DisplayConnection open_display(const test::Xvfb& x) {
  return DisplayConnection(XOpenDisplay(x.display().c_str()), XCloseDisplay);
}

// Pairs the client with the server by the code the client shows, and starts the client's runtime,
// which takes input (its layout's input mode is "receive" once paired).
void pair_and_receive(Instance& server, Instance& client, const std::string& client_ip) {
  ASSERT_TRUE(server.command("request " + client_ip, "request")["ok"]);
  const std::string code = client.command("status", "status")["pairing"]["code"];
  ASSERT_TRUE(server.command("confirm " + client_ip + " " + code, "confirm")["ok"]);
  const auto receiving = client.command("start", "start");
  ASSERT_TRUE(receiving["ok"]) << receiving.dump();
}

// Gives the attacker's namespace `count` more addresses, from 192.0.2.100 on.
std::vector<std::string> add_attacker_addresses(test::NetnsLab& lab, int count) {
  std::vector<std::string> addresses;
  std::string adding;
  for (int i = 0; i < count; ++i) {
    addresses.push_back("192.0.2." + std::to_string(100 + i));
    adding += "addr add " + addresses.back() + "/24 dev eth0\n";
  }
  FILE* batch = ::popen(("ip -n " + lab.name(kAttacker) + " -batch -").c_str(), "w");
  EXPECT_NE(batch, nullptr);
  if (batch == nullptr) return {};
  std::fputs(adding.c_str(), batch);
  EXPECT_EQ(::pclose(batch), 0) << "the attacker's addresses were not added";
  return addresses;
}

// The paired server's moves, sent from a transport with its identity (its folder and port), in the
// server's namespace: how many of `count` the client's pointer followed.
int moves_followed(test::NetnsLab& lab, const std::filesystem::path& server_folder, const json& server_started,
                   const json& client_started, const layout::LayoutState& server_layout,
                   const transport::TransportPeer& victim, ::Display* client_display, int count) {
  int followed = 0;
  EXPECT_TRUE(lab.run_inside(kServer, [&] {
    auto returned =
        transport::start_quic_transport(server_started["quicPort"].get<std::uint16_t>(), server_folder, {}, {});
    ASSERT_TRUE(returned.ok()) << returned.error();
    ASSERT_EQ(returned->transportPublicKey(), server_started["key"]);
    protocol::InputPacket move;
    move.protocol = "velto.input.v1";
    move.target_device_id = client_started["localId"];
    move.origin_device_id = server_started["localId"];
    move.origin_port = returned->port();
    move.origin_transport_public_key = returned->transportPublicKey();
    move.cluster_id = server_layout.clusterId;
    move.pair_secret = server_layout.pairSecret;
    for (int probe = 0; probe < count; ++probe) {
      const std::pair<int, int> to{300 + 250 * probe, 200 + 150 * probe};
      move.event = protocol::MouseMoveEvent{"local-display-1", to.first, to.second};
      const auto datagram = protocol::encode(move).value();
      // A moving mouse sends again and again; the first datagrams wait for the connection.
      const bool arrived = test::eventually([&] {
        (void)transport::send_datagram_payload(*returned, victim, datagram);
        return test::eventually([&] { return pointer_of(client_display) == to; }, 200ms);
      }, 10s);
      if (!arrived) break;  // the connection was refused: the others would wait as long
      ++followed;
    }
    returned->shutdown();
  }));
  return followed;
}

// A hostile host with eight addresses opens eight connections from each, 64 in all, as many as the
// client takes, and sends a drag-control message with a guessed secret on each, which is answered
// "ok" as it must be. The paired server, whose connection ended, connects again during the attack
// and the client follows each of its moves; the attacker's connections are closed at the limit for
// connections that proved nothing.
TEST_F(NetnsPairing, ConnectionsOwedAnOkKeepNoSlotFromThePairedServer) {
  test::Xvfb client_x(1920, 1080);
  if (!client_x.running()) VELTO_SKIP_WITHOUT_FIXTURE("no Xvfb for the client");
  const DisplayConnection client_display = open_display(client_x);
  ASSERT_NE(client_display, nullptr);
  constexpr int kUnprovenMs = 4000;  // the product closes such connections after 60 s
  layout::LayoutState server_layout;
  auto server = start(kServer, "server", lab_->address(kServer), &server_layout);
  // The client's debug lines tell when a connection ends.
  auto client = start(kClient, "client", lab_->address(kClient), nullptr, {"--unproven-ms", std::to_string(kUnprovenMs)},
                      {"DISPLAY=" + client_x.display(), "VELTO_INSTANCE_INFO=1"});
  const auto server_started = server->next("started");
  const auto client_started = client->next("started");
  const std::string client_ip = lab_->address(kClient);
  ASSERT_NO_FATAL_FAILURE(pair_and_receive(*server, *client, client_ip));
  // The break: the server quits, and its connection ends.
  server->quit();
  ASSERT_TRUE(client->await_log("QUIC stream reader stopped for " + lab_->address(kServer) + ":", 10s));

  const transport::TransportPeer victim{client_ip + ":" + std::to_string(client_started["quicPort"].get<int>()),
                                        client_started["key"], 1};
  const auto drag = protocol::encode(guessed_drag()).value();
  const std::vector<std::string> addresses = add_attacker_addresses(*lab_, 8);
  ASSERT_EQ(addresses.size(), 8u);
  test::TempDir attacker_dir;
  int followed = 0;
  long still_open = -1;
  ASSERT_TRUE(lab_->run_inside(kAttacker, [&] {
    std::vector<transport::QuicTransportHandle> attackers;
    for (const auto& address : addresses) {
      transport::TransportSettings settings;
      settings.bind_address = address;
      for (int i = 0; i < 8; ++i) {
        auto attacker = transport::start_quic_transport(0, attacker_dir.path(), {}, {}, settings);
        ASSERT_TRUE(attacker.ok()) << attacker.error();
        attackers.push_back(std::move(attacker).value());
      }
    }
    // Eight senders at once, one per address.
    std::vector<std::thread> senders;
    std::vector<std::string> answers(attackers.size());
    for (std::size_t a = 0; a < addresses.size(); ++a) {
      senders.emplace_back([&, a] {
        for (std::size_t i = 8 * a; i < 8 * a + 8; ++i) {
          const Status sent = transport::send_stream_payload(attackers[i], victim, drag);
          answers[i] = sent ? "ok" : sent.error();
        }
      });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(answers, std::vector<std::string>(attackers.size(), "ok"));
    const auto open_count = [&] {
      return std::count_if(attackers.begin(), attackers.end(),
                           [&](const auto& attacker) { return transport::has_open_connection(attacker, victim); });
    };
    ASSERT_EQ(open_count(), 64) << "the client closed a connection before its table was full";

    // The paired server (its key, address and port) connects again and moves the client's pointer.
    followed = moves_followed(*lab_, folder(0), server_started, client_started, server_layout, victim,
                              client_display.get(), 5);
    // Closed at the limit, counted from their opening.
    (void)test::eventually([&] { return open_count() == 0; }, std::chrono::milliseconds(kUnprovenMs) + 10s);
    still_open = static_cast<long>(open_count());
  }));
  EXPECT_EQ(followed, 5) << "the client followed " << followed << " of the paired server's 5 moves";
  EXPECT_EQ(still_open, 0) << "the client kept connections that never proved their peer";
  client->stop();
}

// Six pairing confirmations of 48 MiB at once, two rounds of them, from six connections of one
// address and then from six addresses: each is refused as it arrives, once it is past the pairing
// limit, so the client holds little of them together, and its pointer follows the paired server's
// moves meanwhile.
TEST_F(NetnsPairing, SixLargePairingConfirmationsAtOnceHoldLittleAndInputStillFollows) {
  test::Xvfb client_x(1920, 1080);
  if (!client_x.running()) VELTO_SKIP_WITHOUT_FIXTURE("no Xvfb for the client");
  const DisplayConnection client_display = open_display(client_x);
  ASSERT_NE(client_display, nullptr);
  layout::LayoutState server_layout;
  auto server = start(kServer, "server", lab_->address(kServer), &server_layout);
  auto client = start(kClient, "client", lab_->address(kClient), nullptr, {}, {"DISPLAY=" + client_x.display()});
  const auto server_started = server->next("started");
  const auto client_started = client->next("started");
  const std::string client_ip = lab_->address(kClient);
  ASSERT_NO_FATAL_FAILURE(pair_and_receive(*server, *client, client_ip));
  server->quit();  // its identity sends the moves from here on
  const transport::TransportPeer victim{client_ip + ":" + std::to_string(client_started["quicPort"].get<int>()),
                                        client_started["key"], 1};
  auto confirm = guessed_confirm();
  confirm.peer.name = std::string(transport::kMaxStreamPayload - 4096, 'n');
  const auto message = protocol::encode(confirm).value();
  ASSERT_LE(message.size(), transport::kMaxStreamPayload);
  const std::vector<std::string> addresses = add_attacker_addresses(*lab_, 6);
  ASSERT_EQ(addresses.size(), 6u);
  client->drain(300ms);
  test::TempDir attacker_dir;
  for (const bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "from six addresses" : "from one address");
    std::ofstream(("/proc/" + std::to_string(client->pid()) + "/clear_refs").c_str()) << "5";  // a new peak
    const double resident_before = resident_and_peak_mib(client->pid()).first;
    std::vector<std::string> answers(addresses.size());
    std::vector<int> sent(addresses.size(), 0);
    int followed = 0;
    ASSERT_TRUE(lab_->run_inside(kAttacker, [&] {
      std::vector<transport::QuicTransportHandle> attackers;
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        transport::TransportSettings settings;
        settings.bind_address = addresses[spread ? i : 0];
        settings.stream_send_timeout = 30s;
        settings.ack_timeout = 10s;
        auto attacker = transport::start_quic_transport(0, attacker_dir.path(), {}, {}, settings);
        ASSERT_TRUE(attacker.ok()) << attacker.error();
        attackers.push_back(std::move(attacker).value());
      }
      std::latch copied(static_cast<std::ptrdiff_t>(attackers.size() + 1));
      std::vector<std::thread> senders;
      for (std::size_t i = 0; i < attackers.size(); ++i) {
        senders.emplace_back([&, i] {
          transport::Payload copy = message;
          copied.arrive_and_wait();  // all six start together
          for (int round = 0; round < 2; ++round) {
            const Status answer = transport::send_stream_payload(attackers[i], victim, std::move(copy));
            if (sent[i]++ == 0) answers[i] = answer ? "ok" : answer.error();
            copy = message;
          }
        });
      }
      copied.arrive_and_wait();  // the moves start with the sends
      followed = moves_followed(*lab_, folder(0), server_started, client_started, server_layout, victim,
                                client_display.get(), 5);
      for (auto& sender : senders) sender.join();
    }));
    const auto [resident_after, peak_after] = resident_and_peak_mib(client->pid());
    std::printf("client memory (%s): %.1f MiB before, peak %.1f MiB, %.1f MiB after; %d, %d, %d, %d, %d, %d sent\n",
                spread ? "six addresses" : "one address", resident_before, peak_after, resident_after, sent[0], sent[1],
                sent[2], sent[3], sent[4], sent[5]);
    EXPECT_EQ(followed, 5) << "the client followed " << followed << " of the paired server's 5 moves";
    for (const auto& answer : answers) EXPECT_EQ(answer, "failed to read QUIC stream ack: stream reset by peer: error 1");
#if !defined(VELTO_ADDRESS_SANITIZER)  // the sanitizer's allocator pads and holds back what is freed
    EXPECT_LT(peak_after - resident_before, 64.0);
#endif
  }
  client->stop();
}

}  // namespace
}  // namespace velto
