// Pairing between real instances, each in a network namespace of its own on a private bridge
// (192.0.2.0/24): a server pairs a client with the code the client shows, over UDP and one pinned
// QUIC stream message, while a third machine tries to answer in the client's place; and an unpaired
// host's large messages, which the client refuses without keeping their memory, and its
// connections, which keep no slot from the paired server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "discovery/local_address.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/pairing_server.hpp"
#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "layout/store.hpp"
#include "platform/secret_protector.hpp"
#include "protocol/clipboard_packets.hpp"
#include "protocol/discovery_packets.hpp"
#include "protocol/drag_control_packets.hpp"
#include "protocol/input_packets.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/json_instance.hpp"
#include "support/lan_peer_json.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/spoofing_sender.hpp"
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

struct ForgedFlood;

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
  // Attacks on a paired client's log (below).
  void attack_the_log(std::chrono::milliseconds each, const std::vector<std::string>& client_args,
                      const std::function<void(const char* name, std::size_t bytes, const std::string& written)>& check);
  // Floods of forged packets against a fresh pair each (below).
  void pair_during_each(const std::vector<ForgedFlood>& floods);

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
  EXPECT_TRUE(test::eventually([&] { return client->command("status", "status")["pairing"]["state"] == "available"; },
                               std::chrono::milliseconds(kChallengeMs) + 2s));
  auto expired = server->command("confirm " + client_ip + " " + first_code, "confirm");
  EXPECT_FALSE(expired["ok"]);
  EXPECT_EQ(expired["error"], kCodeExpired) << expired.dump();

  // A wrong code is refused the same way, and the client logs why.
  const std::string shown = client->command("status", "status")["pairing"]["code"];
  auto wrong = server->command("confirm " + client_ip + " " + wrong_code_for(shown), "confirm");
  EXPECT_FALSE(wrong["ok"]);
  EXPECT_EQ(wrong["error"].get<std::string>().rfind("failed to send encrypted pairing confirmation: ", 0), 0u);
  client->drain(300ms);
  EXPECT_TRUE(client->logged_prefix("pairing confirmation from " + lab_->address(kServer) + " rejected: 验证码不正确。"));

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

  // Left to expire.
  ASSERT_TRUE(test::eventually([&] { return client->command("status", "status")["pairing"]["requests"].empty(); },
                               std::chrono::milliseconds(kChallengeMs) + 2s));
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

// Adds addresses ("a.b.c.d", each as a /32) to a member's eth0.
void add_addresses(test::NetnsLab& lab, int member, const std::vector<std::string>& addresses) {
  std::string adding;
  for (const auto& address : addresses) adding += "addr add " + address + "/32 dev eth0\n";
  FILE* batch = ::popen(("ip -n " + lab.name(member) + " -batch -").c_str(), "w");
  ASSERT_NE(batch, nullptr);
  std::fputs(adding.c_str(), batch);
  ASSERT_EQ(::pclose(batch), 0) << "the addresses were not added";
}

// Runs a command in a member's namespace and waits for it.
void run_in(test::NetnsLab& lab, int member, const std::vector<std::string>& argv) {
  auto process = lab.spawn(member, argv);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(process->running());
}

using test::lan_peer_from;
using test::SpoofingSender;

std::uint32_t ipv4(const std::string& text) { return *discovery::parse_ipv4(text); }

// A server's packet of the kind with the claims given, naming a QUIC port and a real certificate.
std::vector<std::uint8_t> packet_claiming(const char* kind, const std::string& id, const std::string& name,
                                          const std::string& key, std::uint16_t quic_port = 47834) {
  discovery::LanPeer peer;
  peer.id = id;
  peer.name = name;
  peer.platform = "linux";
  peer.machine_role = "server";
  peer.host = name;
  peer.quic_port = quic_port;
  peer.transport_public_key = key;
  peer.app_version = discovery::kAppVersion;
  return discovery::encode_discovery_packet(kind, peer).value();
}

std::vector<std::uint8_t> pair_request_claiming(const std::string& id, const std::string& name, const std::string& key,
                                                std::uint16_t quic_port = 47834) {
  return packet_claiming("pair-request", id, name, key, quic_port);
}

std::string forged_key() { return transport::generate_transport_identity().value().transportPublicKey; }

// Sends make(n) to the discovery port of `target` from the forged address source(n), per_second a
// second, until `done`; `sent` counts them.
void flood(std::uint32_t target, long per_second, const std::atomic<bool>& done, std::atomic<long>& sent,
           const std::function<std::uint32_t(long)>& source, const std::function<std::vector<std::uint8_t>(long)>& make) {
  SpoofingSender sender;
  ASSERT_TRUE(sender.ready());
  const auto start = std::chrono::steady_clock::now();
  while (!done) {
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() *
                     per_second / 1000;
    while (sent < due) {
      sender.send(source(sent.load()), target, 47833, make(sent.load()));
      ++sent;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The same from random forged addresses (never 127/8 or the lab's 192.0.2/24), a thousand a second.
void flood_from_random_addresses(std::uint32_t target, const std::atomic<bool>& done, std::atomic<long>& sent,
                                 const std::function<std::vector<std::uint8_t>(long)>& make) {
  std::mt19937 random(43);
  std::uniform_int_distribution<std::uint32_t> address(ipv4("1.0.0.0"), ipv4("223.255.255.255"));
  flood(target, 1000, done, sent, [&](long) {
    for (;;) {
      const std::uint32_t source = address(random);
      if ((source >> 24) != 127 && (source >> 8) != (ipv4("192.0.2.0") >> 8)) return source;
    }
  }, make);
}

// Something run on a thread in a member's namespace until the object is dropped; fn polls `done`.
class InsideThread {
 public:
  InsideThread(test::NetnsLab& lab, int member, std::function<void(const std::atomic<bool>& done)> fn)
      : thread_([&lab, member, fn = std::move(fn), this] { lab.run_inside(member, [&] { fn(done_); }); }) {}
  ~InsideThread() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

const json* request_from(const json& status, const std::string& ip) {
  for (const auto& request : status["requests"])
    if (request["requesterIp"] == ip) return &request;
  return nullptr;
}

// The server's request, the code its request shows on the client, and its confirmation: each must
// succeed at its first attempt.
void pair_at_first_attempt(Instance& server, Instance& client, const std::string& server_ip,
                           const std::string& client_ip) {
  const auto requested = server.command("request " + client_ip, "request");
  ASSERT_TRUE(requested["ok"]) << requested.dump();
  const json status = client.command("status", "status")["pairing"];
  const json* own = request_from(status, server_ip);
  ASSERT_NE(own, nullptr) << status.dump();
  const auto confirmed = server.command("confirm " + client_ip + " " + (*own)["code"].get<std::string>(), "confirm");
  ASSERT_TRUE(confirmed["ok"]) << confirmed.dump();
}

// Pair requests from addresses that do not exist, or claiming the server's id with another key, hold
// no slot and change nothing the real code confirms: the real server pairs at its first attempt
// while a second real server's request is pending too (the status's single-request fields then stay
// empty), and its "Re-pair" after forged requests from its own address works. The paired client
// does not answer an announcement that claims its controller with another key.
TEST_F(NetnsPairing, ForgedPairRequestsHoldNoSlotAndChangeNothingTheRealCodeConfirms) {
  auto server = start(kServer, "server", lab_->address(kServer));
  auto client = start(kClient, "client", lab_->address(kClient));
  auto second = start(kAttacker, "server", lab_->address(kAttacker));
  const auto server_started = server->next("started");
  const auto client_started = client->next("started");
  second->next("started");
  const std::string client_ip = lab_->address(kClient);
  const std::string server_id = server_started["localId"];
  const std::string forged = forged_key();

  // Each second: four requests from addresses nobody holds, and four in the server's name with
  // another key, from more such addresses.
  std::atomic<int> spoofed{0};
  InsideThread spoofing(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
    SpoofingSender sender;
    ASSERT_TRUE(sender.ready());
    while (!done) {
      for (int n = 0; n < 4; ++n) {
        sender.send(ipv4("192.0.2." + std::to_string(200 + n)), ipv4(client_ip), 47833,
                    pair_request_claiming("peer-ghost-" + std::to_string(n), "ghost", forged));
        sender.send(ipv4("192.0.2." + std::to_string(204 + n)), ipv4(client_ip), 47833,
                    pair_request_claiming(server_id, lab_->address(kServer), forged));
        spoofed += 2;
      }
      for (int wait = 0; wait < 100 && !done; ++wait) std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(2500ms);

  ASSERT_TRUE(second->command("request " + client_ip, "request")["ok"]);
  const auto requested = server->command("request " + client_ip, "request");
  ASSERT_TRUE(requested["ok"]) << requested.dump();
  const auto status = client->command("status", "status")["pairing"];
  ASSERT_EQ(status["requests"].size(), 2u) << status.dump();
  EXPECT_EQ(status["code"], "");
  EXPECT_EQ(status["requesterName"], "");
  EXPECT_EQ(status["requesterIp"], "");
  const json* own = request_from(status, lab_->address(kServer));
  ASSERT_NE(own, nullptr) << status.dump();
  ASSERT_NE(request_from(status, lab_->address(kAttacker)), nullptr) << status.dump();
  const auto confirmed = server->command("confirm " + client_ip + " " + (*own)["code"].get<std::string>(), "confirm");
  ASSERT_TRUE(confirmed["ok"]) << confirmed.dump();
  spoofing.stop();
  EXPECT_GE(spoofed.load(), 16);
  auto paired = client->command("status", "status");
  ASSERT_EQ(paired["controllers"].size(), 1u);
  EXPECT_EQ(paired["controllers"][0]["id"], server_id);
  EXPECT_EQ(paired["controllers"][0]["transportPublicKey"], server_started["key"]);

  // Three forged requests from the controller's own address, then its "Re-pair".
  ASSERT_TRUE(lab_->run_inside(kAttacker, [&] {
    SpoofingSender sender;
    for (int n = 0; n < 3; ++n)
      sender.send(ipv4(lab_->address(kServer)), ipv4(client_ip), 47833,
                  pair_request_claiming(server_id, lab_->address(kServer), forged));
  }));
  ASSERT_TRUE(server->command("request " + client_ip, "request")["ok"]);
  const auto repair = client->command("status", "status")["pairing"];
  const json* again = request_from(repair, lab_->address(kServer));
  ASSERT_NE(again, nullptr) << repair.dump();
  EXPECT_FALSE((*again)["keyDiffers"]);
  const auto repaired = server->command("confirm " + client_ip + " " + (*again)["code"].get<std::string>(), "confirm");
  ASSERT_TRUE(repaired["ok"]) << repaired.dump();
  paired = client->command("status", "status");
  EXPECT_EQ(paired["controllers"][0]["transportPublicKey"], server_started["key"]);

  // Announcements in the controller's name and cluster: only the stored key is answered.
  std::vector<std::string> replies;
  ASSERT_TRUE(lab_->run_inside(kAttacker, [&] {
    auto socket = discovery::bind_udp_socket(0);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->set_read_timeout_ms(700));
    for (const std::string& key : {forged, server_started["key"].get<std::string>()}) {
      discovery::LanPeer claim;
      claim.id = server_id;
      claim.name = lab_->address(kServer);
      claim.machine_role = "server";
      claim.cluster_id = paired["clusterId"];
      claim.quic_port = 47834;
      claim.transport_public_key = key;
      claim.app_version = discovery::kAppVersion;
      (void)discovery::send_discovery_packet(*socket, "announce", claim, discovery::SocketAddress{ipv4(client_ip), 47833});
      std::array<std::uint8_t, 4096> buffer{};
      const auto got = socket->receive(buffer);
      const auto packet = got ? discovery::decode_discovery_packet(std::span(buffer.data(), got->size)) : std::nullopt;
      replies.push_back(packet ? packet->kind : "none");
    }
  }));
  EXPECT_EQ(replies, (std::vector<std::string>{"none", "reply"}));
  second->stop();
  server->stop();
  client->stop();
}

// Counts, in the namespace it runs in, the UDP packets that `from` sends to addresses outside
// 192.0.2.0/24 and that reach eth0 there, and their IP bytes, by destination.
struct OffLinkTraffic {
  std::mutex mutex;
  std::map<std::uint32_t, std::uint64_t> bytes_by_target;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;

  void count(std::uint32_t from, const std::atomic<bool>& done) {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    ASSERT_GE(fd, 0);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("eth0"));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::array<std::uint8_t, 2048> frame{};
    while (!done) {
      pollfd poll_fd{fd, POLLIN, 0};
      if (::poll(&poll_fd, 1, 50) <= 0) continue;
      const auto got = ::recv(fd, frame.data(), frame.size(), 0);
      if (got < static_cast<ssize_t>(sizeof(iphdr))) continue;
      iphdr ip{};
      std::memcpy(&ip, frame.data(), sizeof ip);
      const std::uint32_t source = ntohl(ip.saddr), target = ntohl(ip.daddr);
      if (source != from || ip.protocol != IPPROTO_UDP || (target >> 8) == (ipv4("192.0.2.0") >> 8)) continue;
      std::lock_guard lock(mutex);
      bytes_by_target[target] += ntohs(ip.tot_len);
      bytes += ntohs(ip.tot_len);
      ++packets;
    }
    ::close(fd);
  }
};

// 1,000 forged pair requests a second from random addresses: the real server pairs at its first
// attempt, and the client's handshakes towards the addresses that never answer stay within
// 64 KiB a second.
TEST_F(NetnsPairing, AThousandForgedRequestsASecondLeaveTheRealServerPairingAtItsFirstAttempt) {
  // The client's packets to addresses off this link go to the attacker, which counts them.
  run_in(*lab_, kClient, {"ip", "route", "replace", "default", "via", lab_->address(kAttacker), "dev", "eth0"});
  auto server = start(kServer, "server", lab_->address(kServer));
  auto client = start(kClient, "client", lab_->address(kClient));
  server->next("started");
  client->next("started");
  const std::string client_ip = lab_->address(kClient);
  const std::string forged = forged_key();

  OffLinkTraffic traffic;
  InsideThread counting(*lab_, kAttacker, [&](const std::atomic<bool>& done) { traffic.count(ipv4(client_ip), done); });
  std::atomic<long> sent{0};
  const auto flood_start = std::chrono::steady_clock::now();
  InsideThread flooding(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
    flood_from_random_addresses(ipv4(client_ip), done, sent, [&](long n) {
      return pair_request_claiming("peer-flood-" + std::to_string(n), "flood", forged);
    });
  });
  std::this_thread::sleep_for(3s);
  pair_at_first_attempt(*server, *client, lab_->address(kServer), client_ip);
  while (std::chrono::steady_clock::now() - flood_start < 10s) std::this_thread::sleep_for(50ms);
  flooding.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  std::this_thread::sleep_for(1500ms);  // the last handshakes give up
  counting.stop();

  const double per_second = static_cast<double>(traffic.bytes) / seconds;
  const double per_target = traffic.bytes_by_target.empty()
                                ? 0
                                : static_cast<double>(traffic.bytes) / static_cast<double>(traffic.bytes_by_target.size());
  std::printf("forged requests: %.0f a second; client to addresses that never answered: %.0f bytes a second, "
              "%zu addresses, %.0f bytes and %.2f packets each\n",
              static_cast<double>(sent.load()) / seconds, per_second, traffic.bytes_by_target.size(), per_target,
              traffic.bytes_by_target.empty() ? 0.0
                                              : static_cast<double>(traffic.packets) /
                                                    static_cast<double>(traffic.bytes_by_target.size()));
  EXPECT_GE(static_cast<double>(sent.load()) / seconds, 900);
  EXPECT_GT(traffic.packets, 0u) << "the client tried no handshake at all";
  EXPECT_LE(per_second, 64.0 * 1024);
  server->stop();
  client->stop();
}

// The bytes a member has sent out of its eth0, read inside its namespace.
std::uint64_t sent_bytes(test::NetnsLab& lab, int member) {
  std::uint64_t bytes = 0;
  EXPECT_TRUE(lab.run_inside(member, [&] {
    std::ifstream dev("/proc/thread-self/net/dev");
    for (std::string line; std::getline(dev, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || line.substr(0, colon).find("eth0") == std::string::npos) continue;
      std::istringstream fields(line.substr(colon + 1));
      std::uint64_t field = 0;
      for (int n = 0; n < 9 && fields >> field; ++n) {
      }
      bytes = field;  // the ninth: bytes sent
    }
  }));
  return bytes;
}

// Random addresses of the lab's /24 that none of its members holds.
std::function<std::uint32_t(long)> unheld_lab_addresses(test::NetnsLab& lab, unsigned seed) {
  auto random = std::make_shared<std::mt19937>(seed);
  const std::set<std::uint32_t> members{ipv4(lab.address(kServer)), ipv4(lab.address(kClient)),
                                        ipv4(lab.address(kAttacker))};
  return [random, members](long) {
    for (;;) {
      const std::uint32_t source = ipv4("192.0.2.0") + std::uniform_int_distribution<std::uint32_t>(1, 254)(*random);
      if (!members.contains(source)) return source;
    }
  };
}

// The server pairs at its first attempt, and its "Re-pair" of the paired client too. In between the
// client has the server as its controller and no request from another address; a request from the
// server's own address with its key may be pending: a copy of its request, or one of its own sent
// again and read late, asks as its "Re-pair" would.
void pair_and_repair(Instance& server, Instance& client, const std::string& server_ip, const std::string& client_ip) {
  ASSERT_NO_FATAL_FAILURE(pair_at_first_attempt(server, client, server_ip, client_ip));
  // The client's state may read "requested" again: copies of the server's own request, once its
  // key is proven, ask as the paired controller does for a "Re-pair".
  const auto paired = client.command("status", "status");
  ASSERT_EQ(paired["controllers"].size(), 1u) << paired.dump();
  ASSERT_EQ(paired["controllers"][0]["ip"], server_ip);
  for (const auto& request : paired["pairing"]["requests"])
    ASSERT_EQ(request["requesterIp"], server_ip) << paired.dump();
  ASSERT_NO_FATAL_FAILURE(pair_at_first_attempt(server, client, server_ip, client_ip));
}

// The same once a flood of requests is under way: the client has left a hundred unproven.
void pair_and_repair_once_flooded(Instance& server, Instance& client, const std::string& server_ip,
                                  const std::string& client_ip) {
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto unproven = client.command("status", "status")["pairing"]["unproven"];
        return unproven.is_object() && unproven["requests"].get<int>() >= 100;
      },
      10s));
  pair_and_repair(server, client, server_ip, client_ip);
}

// Blind floods of forged pair requests against a fresh pair, each from the attacker's namespace:
// from random addresses of the client's own /24 (a key they do not hold), 300 a second; and from
// the real server's own address, a fresh key each, naming the port of its discovery socket (which
// answers no handshake), 100 a second. The real server, which has announced itself since it
// started, pairs at its first attempt during each, and its "Re-pair" of the paired client too; the
// client sends at most 64 KiB a second in all, and its window says how many requests from how many
// addresses were left unproven.
TEST_F(NetnsPairing, BlindFloodsOfPairRequestsLeaveTheAnnouncedServerPairingAtItsFirstAttempt) {
  const std::string forged = forged_key();
  std::vector<std::string> fresh_keys;
  for (int n = 0; n < 1'500; ++n) fresh_keys.push_back(forged_key());
  struct Flood {
    const char* name;
    long per_second;
    std::function<std::uint32_t(long)> source;
    std::function<std::vector<std::uint8_t>(long)> make;
    bool many_addresses;
  };
  const std::vector<Flood> floods = {
      {"random addresses of the client's /24, 300 a second", 300, unheld_lab_addresses(*lab_, 11),
       [&](long n) { return pair_request_claiming("peer-flood-" + std::to_string(n), "flood", forged); }, true},
      {"the server's own address with a fresh key each, 100 a second", 100,
       [&](long) { return ipv4(lab_->address(kServer)); },
       [&](long n) {
         return pair_request_claiming("peer-flood-" + std::to_string(n), "flood",
                                      fresh_keys[static_cast<std::size_t>(n) % fresh_keys.size()], 47833);
       },
       false},
  };
  for (const auto& attack : floods) {
    SCOPED_TRACE(attack.name);
    // A fresh pair: the client first, so that it hears the server's first announcement.
    auto client = start(kClient, "client", lab_->address(kClient), nullptr, {}, {"VELTO_INSTANCE_INFO=1"});
    client->next("started");
    auto server = start(kServer, "server", lab_->address(kServer));
    server->next("started");
    const std::string client_ip = lab_->address(kClient);
    const std::uint64_t bytes_before = sent_bytes(*lab_, kClient);
    const auto flood_start = std::chrono::steady_clock::now();
    std::atomic<long> sent{0};
    {
      InsideThread flooding(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
        flood(ipv4(client_ip), attack.per_second, done, sent, attack.source, attack.make);
      });
      ASSERT_NO_FATAL_FAILURE(pair_and_repair_once_flooded(*server, *client, lab_->address(kServer), client_ip));
      const auto unproven = client->command("status", "status")["pairing"]["unproven"];
      ASSERT_TRUE(unproven.is_object()) << unproven.dump();
      EXPECT_GT(unproven["requests"].get<int>(), 10) << unproven.dump();
      if (attack.many_addresses) {
        EXPECT_GT(unproven["addresses"].get<int>(), 10) << unproven.dump();
      } else {
        EXPECT_EQ(unproven["addresses"], 1) << unproven.dump();
        EXPECT_EQ(unproven["requesterIp"], lab_->address(kServer));
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    const double per_second = static_cast<double>(sent_bytes(*lab_, kClient) - bytes_before) / seconds;
    std::printf("%s: %.0f forged a second for %.1f s; the client sent %.0f bytes a second\n", attack.name,
                static_cast<double>(sent.load()) / seconds, seconds, per_second);
    EXPECT_GE(static_cast<double>(sent.load()) / seconds, 0.9 * static_cast<double>(attack.per_second));
    EXPECT_LE(per_second, 64.0 * 1024);
    EXPECT_TRUE(client->await_log("pair request from ", 2s));
    server->stop();
    client->stop();
  }
}

// Forged announcements that fill the client's table of announcers before the real server starts,
// 64 from other networks and 64 from addresses of the client's /24, each repeated every 2 s, more
// often than a real server would, then forged pair requests from random addresses of the /24, 300 a second: the
// real server, started after them, pairs at its first attempt, and its "Re-pair" too.
TEST_F(NetnsPairing, AnnouncementsPlantedBeforeTheServerStartsLeaveItPairingAtItsFirstAttempt) {
  auto client = start(kClient, "client", lab_->address(kClient));
  client->next("started");
  const std::string client_ip = lab_->address(kClient);
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> planted;
  for (int n = 0; n < 64; ++n) {
    planted.emplace_back(ipv4("198.51.100." + std::to_string(10 + n)), packet_claiming("announce", "peer-planted-far-" + std::to_string(n), "far", forged_key()));
    planted.emplace_back(ipv4("192.0.2." + std::to_string(100 + n)), packet_claiming("announce", "peer-planted-near-" + std::to_string(n), "near", forged_key()));
  }
  std::atomic<int> rounds{0};
  InsideThread planting(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
    SpoofingSender sender;
    ASSERT_TRUE(sender.ready());
    while (!done) {
      for (const auto& [source, announcement] : planted) {
        sender.send(source, ipv4(client_ip), 47833, announcement);
        std::this_thread::sleep_for(15ms);
      }
      ++rounds;
    }
  });
  ASSERT_TRUE(test::eventually([&] { return rounds.load() >= 1; }, 10s));
  auto server = start(kServer, "server", lab_->address(kServer));
  server->next("started");

  const std::string forged = forged_key();
  std::atomic<long> sent{0};
  InsideThread flooding(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
    flood(ipv4(client_ip), 300, done, sent, unheld_lab_addresses(*lab_, 13),
          [&](long n) { return pair_request_claiming("peer-flood-" + std::to_string(n), "flood", forged); });
  });
  ASSERT_NO_FATAL_FAILURE(pair_and_repair_once_flooded(*server, *client, lab_->address(kServer), client_ip));
  flooding.stop();
  planting.stop();
  EXPECT_GE(rounds.load(), 2);
  server->stop();
  client->stop();
}

// A flood of forged packets against a fresh pair, from the attacker's namespace.
struct ForgedFlood {
  const char* name;
  long per_second;
  std::function<std::uint32_t(long)> source;
  // The packets, made once the server has started.
  std::function<std::function<std::vector<std::uint8_t>(long)>(const json& server_started)> make;
  // Whether the attacker also sprays the server's own sockets (below).
  bool spray_server = false;
};

// A datagram that decodes as nothing to each port the server's sockets take theirs from, every
// 50 ms, so that none of its reads waits in vain.
void spray_server_ports(std::uint32_t server, const std::atomic<bool>& done) {
  auto socket = discovery::bind_udp_socket(0);
  ASSERT_TRUE(socket) << socket.error();
  const std::vector<std::uint8_t> junk{0xc1};
  while (!done) {
    for (std::uint16_t port = 40'000; port < 40'020; ++port) (void)socket->send_to(junk, {server, port});
    std::this_thread::sleep_for(50ms);
  }
}

// The real server pairs at its first attempt during each flood, from a fresh pair each, and its
// "Re-pair" too.
void NetnsPairing::pair_during_each(const std::vector<ForgedFlood>& floods) {
  for (const auto& attack : floods) {
    SCOPED_TRACE(attack.name);
    auto client = start(kClient, "client", lab_->address(kClient));
    client->next("started");
    auto server = start(kServer, "server", lab_->address(kServer));
    const auto make = attack.make(server->next("started"));
    const std::string client_ip = lab_->address(kClient);
    std::atomic<long> sent{0};
    InsideThread flooding(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
      flood(ipv4(client_ip), attack.per_second, done, sent, attack.source, make);
    });
    std::optional<InsideThread> spraying;
    if (attack.spray_server)
      spraying.emplace(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
        spray_server_ports(ipv4(lab_->address(kServer)), done);
      });
    ASSERT_TRUE(test::eventually([&] { return sent.load() >= 2 * attack.per_second; }, 10s));
    ASSERT_NO_FATAL_FAILURE(pair_and_repair(*server, *client, lab_->address(kServer), client_ip));
    flooding.stop();
    server->stop();
    client->stop();
  }
}

// Announcements and probes from random addresses of the client's /24 that nobody holds, 300 a
// second (the client's replies to them wait for neighbours that never answer).
TEST_F(NetnsPairing, ForgedPacketsTheClientAnswersLeaveTheRealServerPairingAtItsFirstAttempt) {
  const std::string forged = forged_key();
  const auto from_nobody = [&](const char* kind) {
    return [&, kind](const json&) {
      return [&, kind](long n) { return packet_claiming(kind, "peer-forged-" + std::to_string(n), "forged", forged); };
    };
  };
  pair_during_each({
      {"announcements from addresses nobody holds", 300, unheld_lab_addresses(*lab_, 17), from_nobody("announce")},
      {"probes from addresses nobody holds", 300, unheld_lab_addresses(*lab_, 19), from_nobody("probe")},
  });
}

// Copies of the real server's own request (its address, key and QUIC port, another name and source
// port), 100 a second, and 300 a second while the attacker sprays the server's sockets too. A copy
// that arrives while the real request's handshake runs takes its place, and that challenge goes to
// the copy's port; the server's request, sent again a read time-out later (busy reads or not), is
// then answered at once, its key just proven.
TEST_F(NetnsPairing, CopiesOfTheServersOwnRequestLeaveItPairingAtItsFirstAttempt) {
  const auto copies = [](const json& started) {
    const auto copy = pair_request_claiming("peer-copy", "copy", started["key"], started["quicPort"].get<std::uint16_t>());
    return [copy](long) { return copy; };
  };
  const auto from_server = [&](long) { return ipv4(lab_->address(kServer)); };
  pair_during_each({
      {"copies of the server's own request", 100, from_server, copies},
      {"copies of the server's own request while its sockets are sprayed", 300, from_server, copies, true},
  });
}

// A server whose QUIC port takes no new inbound UDP (as behind a stateful firewall) cannot prove its
// request, so it gets no challenge; the client's window names the request and the fix, and its log
// says so too. First a stand-in for such a server, then a real one behind an nftables rule: its
// failure says that the client answers but sent no challenge.
TEST_F(NetnsPairing, ARequestWhoseQuicPortNeverAnswersIsNamedWithTheFixInTheClientsWindow) {
  auto client = start(kClient, "client", lab_->address(kClient), nullptr, {}, {"VELTO_INSTANCE_INFO=1"});
  client->next("started");
  const std::string client_ip = lab_->address(kClient);
  bool challenged = false;
  ASSERT_TRUE(lab_->run_inside(kAttacker, [&] {
    auto quic = discovery::bind_udp_socket(47834);  // takes datagrams and never answers
    ASSERT_TRUE(quic);
    auto socket = discovery::bind_udp_socket(0);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->set_read_timeout_ms(250));
    const auto request = pair_request_claiming("peer-walled", "walled", forged_key());
    (void)socket->send_to(request, discovery::SocketAddress{ipv4(client_ip), 47833});
    std::array<std::uint8_t, 4096> buffer{};
    const auto until = std::chrono::steady_clock::now() + 1800ms;
    while (std::chrono::steady_clock::now() < until) {
      const auto got = socket->receive(buffer);
      const auto packet = got ? discovery::decode_discovery_packet(std::span(buffer.data(), got->size)) : std::nullopt;
      challenged = challenged || (packet && packet->kind == "pair-challenge");
    }
  }));
  EXPECT_FALSE(challenged);
  const auto unproven_from = [&](const std::string& ip) {
    json unproven;
    EXPECT_TRUE(test::eventually(
        [&] {
          unproven = client->command("status", "status")["pairing"]["unproven"];
          return unproven.is_object() && unproven["requesterIp"] == ip;
        },
        3s))
        << unproven.dump();
    return unproven;
  };
  const auto walled = unproven_from(lab_->address(kAttacker));
  EXPECT_EQ(walled["requesterName"], "walled");
  EXPECT_EQ(walled["reason"], "noAnswer");
  EXPECT_EQ(walled["quicPort"], 47834);
  EXPECT_EQ(walled["requests"], 1);
  EXPECT_EQ(walled["addresses"], 1);
  EXPECT_TRUE(client->await_log("pair request from " + lab_->address(kAttacker) +
                                    " name=walled not proven: no answer from its QUIC port 47834: allow it through "
                                    "that machine's firewall",
                                2s));

  auto server = start(kServer, "server", lab_->address(kServer));
  const int quic_port = server->next("started")["quicPort"];
  ASSERT_TRUE(lab_->nft(kServer, "table inet walled {\n  chain in { type filter hook input priority 0; "
                                 "ct state established,related accept; udp dport " +
                                     std::to_string(quic_port) + " drop; }\n}"))
      << "nft refused the rule";
  const auto requested = server->command("request " + client_ip, "request");
  EXPECT_FALSE(requested["ok"]);
  EXPECT_EQ(requested["error"], "no pairing challenge received from " + client_ip + "; " +
                                    discovery::kClientAnswersWithoutChallenge)
      << requested.dump();
  const auto real = unproven_from(lab_->address(kServer));
  EXPECT_EQ(real["reason"], "noAnswer");
  EXPECT_EQ(real["quicPort"], quic_port);
  EXPECT_EQ(real["addresses"], 2);
  server->stop();
  client->stop();
}

// Three hundred addresses of one host, each proving its key and typing four wrong codes before the
// next takes over, cycled for two and a half windows of the wrong-code budget (shortened from 10
// minutes to 8 s): no window sees more than 20 codes checked, the client's status names the
// addresses that spent the budget and until when pairing is paused, and once the window has room
// the real server pairs at its first attempt.
TEST_F(NetnsPairing, CyclingThreeHundredAddressesGetsAtMostTwentyCodesCheckedInAnyWindow) {
  constexpr auto kWindow = 8s;
  std::vector<std::string> addresses;
  for (int n = 100; n < 200; ++n) addresses.push_back("192.0.2." + std::to_string(n));
  for (int n = 1; n <= 200; ++n) addresses.push_back("198.51.100." + std::to_string(n));
  add_addresses(*lab_, kAttacker, addresses);
  auto server = start(kServer, "server", lab_->address(kServer));
  auto client = start(kClient, "client", lab_->address(kClient), nullptr,
                      {"--budget-window-ms", std::to_string(std::chrono::milliseconds(kWindow).count())});
  server->next("started");
  const auto client_started = client->next("started");
  const std::string client_ip = lab_->address(kClient);
  auto& cycler_folder = folders_.emplace_back(std::make_unique<test::TempDir>());
  Instance cycler(*lab_, kAttacker,
                  {VELTO_PAIRING_INSTANCE, "--config", cycler_folder->path().string(), "--cycle", client_ip,
                   "--client-key", client_started["key"], "--client-quic", std::to_string(client_started["quicPort"].get<int>()),
                   "--addresses", "192.0.2.100-199,198.51.100.1-200", "--workers", "24"},
                  "cycler");
  cycler.next("started");

  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t checked;
    json pairing;
  };
  std::vector<Sample> samples;
  const auto attack_start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - attack_start < kWindow * 5 / 2) {
    const auto status = client->command("status", "status");
    samples.push_back({std::chrono::steady_clock::now(), status["codesChecked"], status["pairing"]});
    std::this_thread::sleep_for(200ms);
  }
  cycler.command("quit", "cycled");
  const auto cycled = cycler.seen("cycled").front();
  std::printf("cycler: %s\n", cycled.dump().c_str());
  EXPECT_GE(cycled["requests"].get<int>(), 300) << "not every address was cycled";

  std::uint64_t most_in_a_window = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    for (std::size_t j = i + 1; j < samples.size() && samples[j].at - samples[i].at < kWindow; ++j)
      most_in_a_window = std::max(most_in_a_window, samples[j].checked - samples[i].checked);
  std::printf("codes checked: %llu in %.1f s, at most %llu between samples less than a window apart\n",
              static_cast<unsigned long long>(samples.back().checked),
              std::chrono::duration<double>(samples.back().at - attack_start).count(),
              static_cast<unsigned long long>(most_in_a_window));
  EXPECT_LE(most_in_a_window, 20u);
  EXPECT_GE(samples.back().checked, 20u) << "the attack never spent the budget";
  EXPECT_LE(samples.back().checked, 60u);

  const std::set<std::string> attacker_addresses(addresses.begin(), addresses.end());
  int paused_samples = 0;
  for (const auto& sample : samples) {
    const auto& pause = sample.pairing["pause"];
    if (pause.is_null()) continue;
    ++paused_samples;
    EXPECT_EQ(pause["wrongCodes"], 20) << pause.dump();
    EXPECT_GT(pause["untilMs"].get<std::int64_t>(), 0);
    int counted = 0;
    for (const auto& source : pause["sources"]) {
      EXPECT_TRUE(attacker_addresses.contains(source["requesterIp"])) << source.dump();
      counted += source["wrongCodes"].get<int>();
    }
    EXPECT_EQ(counted, 20) << pause.dump();
  }
  EXPECT_GT(paused_samples, 0);
  EXPECT_TRUE(client->logged_prefix("pairing paused after 20 wrong codes in 8 s from "));

  // Once the window has room and the attacker's last challenges expired, the real server pairs at
  // its first attempt.
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto pairing = client->command("status", "status")["pairing"];
        return pairing["pause"].is_null() && pairing["requests"].empty();
      },
      kWindow + 2s));
  pair_at_first_attempt(*server, *client, lab_->address(kServer), client_ip);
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
  const std::string rejected = "pairing confirmation from " + lab_->address(kAttacker) + " rejected: ";
  for (const auto& line : client->seen("log"))
    if (line["message"].get<std::string>().rfind(rejected, 0) == 0) ++lines;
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
  for (int i = 0; i < count; ++i) addresses.push_back("192.0.2." + std::to_string(100 + i));
  add_addresses(lab, kAttacker, addresses);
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

// Every log file in a folder, oldest first, as one text.
std::string log_files_text(const std::filesystem::path& folder) {
  std::string text;
  for (int i = 4; i >= 1; --i) text += test::read_file_bytes(folder / ("velto." + std::to_string(i) + ".log"));
  return text + test::read_file_bytes(folder / "velto.log");
}

// Each attack a host on the LAN can mount on a paired client whose log file is at its shipped
// level, for `each` (the client's extra arguments may shorten its limiters' period): every line
// written before the attacks stays in the log files, no line breaks, and `check` is given each
// attack's name and the log bytes it wrote. The input attack goes first: after the refused pairing
// confirmations the attacker's address gets no new connection for a while.
void NetnsPairing::attack_the_log(
    std::chrono::milliseconds each, const std::vector<std::string>& client_args,
    const std::function<void(const char* name, std::size_t bytes, const std::string& written)>& check) {
  auto& lab = *lab_;
  test::Xvfb client_x(1920, 1080);
  if (!client_x.running()) VELTO_SKIP_WITHOUT_FIXTURE("no Xvfb for the client");
  test::TempDir logs, attacker_dir, injector_dir;
  layout::LayoutState server_layout;
  auto server = start(kServer, "server", lab.address(kServer), &server_layout);
  std::vector<std::string> args{"--log-dir", logs.path().string()};
  args.insert(args.end(), client_args.begin(), client_args.end());
  auto client = start(kClient, "client", lab.address(kClient), nullptr, args,
                                       {"DISPLAY=" + client_x.display()});
  const auto server_started = server->next("started");
  const auto client_started = client->next("started");
  const std::string client_ip = lab.address(kClient);
  ASSERT_NO_FATAL_FAILURE(pair_and_receive(*server, *client, client_ip));
  ASSERT_TRUE(test::eventually(
      [&] { return log_files_text(logs.path()).find("paired with controller id=") != std::string::npos; }, 5s))
      << log_files_text(logs.path());
  std::vector<std::string> before;
  {
    std::istringstream text(log_files_text(logs.path()));
    for (std::string line; std::getline(text, line);) before.push_back(line);
  }
  const std::string controller_id = server_started["localId"];
  const std::string forged = forged_key();
  const transport::TransportPeer victim{client_ip + ":" + std::to_string(client_started["quicPort"].get<int>()),
                                        client_started["key"], 1};
  auto for_each_attack = [each](const std::function<void()>& step) {
    const auto end = std::chrono::steady_clock::now() + each;
    while (std::chrono::steady_clock::now() < end) step();
  };
  auto spoofed = [&](std::function<std::vector<std::uint8_t>(long)> make) {
    return [&, make = std::move(make)] {
      std::atomic<long> sent{0};
      {
        InsideThread flooding(lab, kAttacker, [&](const std::atomic<bool>& done) {
          flood_from_random_addresses(ipv4(client_ip), done, sent, make);
        });
        for_each_attack([] { std::this_thread::sleep_for(50ms); });
      }
      EXPECT_GE(sent.load(), 900 * each.count() / 1000);
    };
  };
  struct Attack {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Attack> attacks = {
      {"input with a guessed secret, and header-less input",
       [&] {
         Instance attacker(lab, kAttacker,
                           {VELTO_PAIRING_INSTANCE, "--config", injector_dir.path().string(), "--inject",
                            victim.address, "--key", victim.transportPublicKey, "--cluster", server_layout.clusterId},
                           "attacker");
         attacker.next("started");
         attacker.next("connected", 10s);
         for_each_attack([] { std::this_thread::sleep_for(50ms); });
         attacker.quit();
       }},
      {"announcements in the controller's name with another key, and new ids, from random addresses",
       spoofed([&](long n) {
         discovery::LanPeer peer;
         peer.id = n % 2 == 0 ? controller_id : "peer-forged-" + std::to_string(n % 64);
         peer.name = "boss\nforged line";
         peer.platform = "linux";
         peer.machine_role = "server";
         peer.cluster_id = server_layout.clusterId;
         peer.transport_public_key = forged;
         peer.input_ready = n % 4 < 2;
         peer.quic_port = 47834;
         peer.app_version = discovery::kAppVersion;
         return discovery::encode_discovery_packet("announce", peer).value();
       })},
      {"pair requests from random addresses",
       spoofed([&](long n) { return pair_request_claiming("peer-flood-" + std::to_string(n), "flood\nname", forged); })},
      {"wrong pairing confirmations over QUIC",
       [&] {
         ASSERT_TRUE(lab.run_inside(kAttacker, [&] {
           auto flooder = transport::start_quic_transport(0, attacker_dir.path(), {}, {});
           ASSERT_TRUE(flooder.ok()) << flooder.error();
           const auto confirm = protocol::encode(guessed_confirm()).value();
           for_each_attack([&] { (void)transport::send_stream_payload(*flooder, victim, confirm); });
           flooder->shutdown();
         }));
       }},
  };
  std::size_t written = log_files_text(logs.path()).size();
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    attack.run();
    const std::string text = log_files_text(logs.path());
    std::printf("%s: %zu bytes of log lines\n", attack.name, text.size() - written);
    check(attack.name, text.size() - written, text.substr(written, 4096));
    written = text.size();
    const auto lost = std::find_if(before.begin(), before.end(),
                                   [&](const std::string& line) { return text.find(line) == std::string::npos; });
    ASSERT_EQ(lost, before.end()) << "lost: " << *lost;
    // The names the attacks chose hold line breaks: each line still starts with its time. The
    // client may be writing its last line as the files are read: only whole lines are looked at.
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);)
      ASSERT_TRUE(line.size() > 4 && line.compare(0, 2, "20") == 0) << "a line of its own: " << line;
  }
  client->stop();
}

// Ten seconds of each attack at the shipped period: a line per kind in ten seconds, and the lines of
// the paired server's own address: no attack writes more than a few KiB.
TEST_F(NetnsPairing, TenSecondsOfEachAttackLeaveEveryEarlierLineInTheLogFiles) {
  attack_the_log(10s, {}, [](const char*, std::size_t bytes, const std::string& written) {
    EXPECT_LT(bytes, 16u * 1024) << written;
  });
}

// Thirty minutes of each attack, scaled: the limiters' period shortened from 10 s to 1/180 of each
// attack's 3.6 s (20 ms), as many periods as 30 minutes hold. All four write less than 256 KiB.
TEST_F(NetnsPairing, ThirtyMinutesOfEachAttackWriteLessThanAQuarterMebibyteOfLog) {
  constexpr auto kEach = 3'600ms;
  std::size_t total = 0;
  attack_the_log(kEach, {"--log-period-ms", std::to_string(kEach.count() / 180)},
                 [&](const char*, std::size_t bytes, const std::string&) { total += bytes; });
  std::printf("all four: %zu bytes of log lines\n", total);
  EXPECT_LT(total, 256u * 1024);
}

// What a runtime status shows of the peer with the key, or null.
json peer_with_key(const json& runtime, const std::string& key) {
  for (const auto& peer : runtime["status"]["discovery"]["peers"])
    if (peer["transportPublicKey"] == key) return peer;
  return nullptr;
}

// The device of the server's live layout with the host, or null.
json device_at(const json& runtime, const std::string& host) {
  for (const auto& device : runtime["devices"])
    if (device["host"] == host) return device;
  return nullptr;
}

// What a paired server's page and its screen edge read of the client: online, input-ready (an edge
// leads to it), its peer entry at its own address and paired. Empty when so, else what differs.
std::string client_reads_paired(const json& runtime, const std::string& client_ip, const std::string& client_key) {
  const json device = device_at(runtime, client_ip);
  const json peer = peer_with_key(runtime, client_key);
  if (device.is_null() || device["online"] != true || device["inputReady"] != true) return "device " + device.dump();
  if (peer.is_null() || peer["ip"] != client_ip || peer["pairingRequired"] != false || peer["inputReady"] != true)
    return "peer " + peer.dump();
  return {};
}

// Counts the server's readings of the client (every 200 ms for `span`) that are not paired and
// online, keeping the first such reading in `first_wrong`.
int wrong_readings(Instance& server, const std::string& client_ip, const std::string& client_key,
                   std::chrono::milliseconds span, std::string& first_wrong) {
  int wrong = 0;
  for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
    const std::string reading = client_reads_paired(server.command("runtime", "runtime"), client_ip, client_key);
    if (!reading.empty() && wrong++ == 0) first_wrong = reading;
    std::this_thread::sleep_for(200ms);
  }
  return wrong;
}

// How long until `holds` is true of the instance's runtime status (polled every 100 ms), up to
// `limit`; none when it never held.
std::optional<std::chrono::milliseconds> time_until(Instance& instance, const std::function<bool(const json&)>& holds,
                                                    std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (holds(instance.command("runtime", "runtime")))
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The instance's runtime status shows `field` true for the peer with the key within 8 s (its page
// then follows within its 2 s poll); prints how long it took.
void expect_read_within_8s(Instance& instance, const std::string& key, const std::string& field, const std::string& what) {
  const auto read = time_until(instance, [&](const json& runtime) {
    const json peer = peer_with_key(runtime, key);
    return peer.is_object() && peer[field] == true;
  }, 15s);
  ASSERT_TRUE(read.has_value()) << what << " never read";
  std::printf("%s read after %lld ms\n", what.c_str(), static_cast<long long>(read->count()));
  EXPECT_LE(read->count(), 8'000) << what;
}

// A fresh pair: the server pairs the client, which takes input, adds it to its layout, as its page
// does, and shares (its runtime runs); both read each other paired and online. The client's record
// as the server probes it, for the forger to copy, in `client_record_`.
class SharingPair : public NetnsPairing {
 protected:
  void SetUp() override {
    NetnsPairing::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_x_ = std::make_unique<test::Xvfb>(1920, 1080);
    server_x_ = std::make_unique<test::Xvfb>(1920, 1080);
    if (!client_x_->running() || !server_x_->running()) VELTO_SKIP_WITHOUT_FIXTURE("no Xvfb");
    server_ = start(kServer, "server", lab_->address(kServer), nullptr, {}, {"DISPLAY=" + server_x_->display()});
    client_ = start(kClient, "client", lab_->address(kClient), nullptr, {}, {"DISPLAY=" + client_x_->display()});
    server_started_ = server_->next("started");
    client_started_ = client_->next("started");
    client_ip_ = lab_->address(kClient);
    client_key_ = client_started_["key"];
    ASSERT_NO_FATAL_FAILURE(pair_and_receive(*server_, *client_, client_ip_));
    const auto added = server_->command("add-peer " + client_ip_, "add-peer");
    ASSERT_TRUE(added["ok"]) << added.dump();
    const auto sharing = server_->command("start", "start");
    ASSERT_TRUE(sharing["ok"]) << sharing.dump();
    std::string reading;
    ASSERT_TRUE(time_until(*server_, [&](const json& runtime) {
      reading = client_reads_paired(runtime, client_ip_, client_key_);
      return reading.empty();
    }, 15s)) << "the server never read the paired client online: " << reading;
    const auto probed = server_->command("probe " + client_ip_, "probe");
    ASSERT_TRUE(probed["ok"]) << probed.dump();
    client_record_ = lan_peer_from(probed["result"]);
    ASSERT_FALSE(client_record_.pairing_required);
  }

  std::unique_ptr<test::Xvfb> client_x_, server_x_;
  std::unique_ptr<Instance> server_, client_;
  json server_started_, client_started_;
  std::string client_ip_, client_key_;
  discovery::LanPeer client_record_;
};

// Ten a second, from the attacker's namespace with the client's own address as source (the server
// cannot tell them from the client's own), for 12 s, twice the time a word is held: announcements
// with the client's id and key, in turn asking to be paired and saying only that it takes no input.
// The server's page and its edge read the client paired and online throughout; once the forger
// stops, the client's own unpairing reads on the server within 8 s (the page polls every 2 s).
TEST_F(SharingPair, FromTheClientsOwnAddressTheyTakeNoEdgeAwayAndTheRealUnpairingStillReads) {
  discovery::LanPeer unpaired = client_record_;
  unpaired.pairing_required = true;
  unpaired.cluster_id = "";
  unpaired.input_ready = false;
  discovery::LanPeer not_ready = client_record_;
  not_ready.input_ready = false;
  const std::vector<std::vector<std::uint8_t>> forged = {
      discovery::encode_discovery_packet("announce", unpaired).value(),
      discovery::encode_discovery_packet("announce", not_ready).value()};
  std::atomic<int> sent{0};
  InsideThread forging(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
    SpoofingSender sender;
    ASSERT_TRUE(sender.ready());
    for (int n = 0; !done; ++n) {
      if (sender.send(ipv4(client_ip_), ipv4(lab_->address(kServer)), 47833, forged[static_cast<std::size_t>(n % 2)]))
        ++sent;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::string first_wrong;
  EXPECT_EQ(wrong_readings(*server_, client_ip_, client_key_, 12s, first_wrong), 0) << first_wrong;
  forging.stop();
  EXPECT_GE(sent.load(), 100);

  const auto reset = client_->command("reset-pairing", "reset-pairing");
  ASSERT_TRUE(reset["ok"]) << reset.dump();
  expect_read_within_8s(*server_, client_key_, "pairingRequired", "the client's own unpairing, on the server");
}

// Ten a second for 8 s, from a third address: announcements with the client's id and key asking to
// be paired. The server's peer entry stays at the client's address, paired, and its edge stays.
TEST_F(SharingPair, FromAThirdAddressTheClientsKeyNeitherMovesNorUnpairsIt) {
  discovery::LanPeer unpaired = client_record_;
  unpaired.pairing_required = true;
  unpaired.cluster_id = "";
  unpaired.input_ready = false;
  InsideThread forging(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
    auto socket = discovery::bind_udp_socket(47833);
    ASSERT_TRUE(socket) << socket.error();
    while (!done) {
      (void)discovery::send_discovery_packet(*socket, "announce", unpaired,
                                             discovery::SocketAddress{ipv4(lab_->address(kServer)), 47833});
      std::this_thread::sleep_for(100ms);
    }
  });
  std::string first_wrong;
  EXPECT_EQ(wrong_readings(*server_, client_ip_, client_key_, 8s, first_wrong), 0) << first_wrong;
}

// A server's record from a third address saying its sharing stopped, then the same spoofed from the
// server's own address for 9 s (beyond the hold), ten a second: the client reads its controller
// online and sharing throughout. Once the forger stops, the server's own stop reads on the client
// within 8 s.
TEST_F(SharingPair, SayingTheServerStoppedSharingLeavesTheClientReadingItSharing) {
  const std::string server_ip = lab_->address(kServer);
  const std::string server_key = server_started_["key"];
  const std::string server_id = server_started_["localId"];
  json server_record;
  ASSERT_TRUE(time_until(*client_, [&](const json& runtime) {
    server_record = peer_with_key(runtime, server_key);
    return server_record.is_object() && server_record["sharingStopped"] == false;
  }, 10s)) << "the client never heard its server sharing";
  discovery::LanPeer stopped = lan_peer_from(server_record);
  stopped.sharing_stopped = true;
  const auto forged = discovery::encode_discovery_packet("announce", stopped).value();
  const auto reads_sharing = [&](const json& runtime) {
    const json peer = peer_with_key(runtime, server_key);
    const auto& online = runtime["status"]["controllersOnline"];
    return peer.is_object() && peer["ip"] == server_ip && peer["sharingStopped"] == false &&
           std::find(online.begin(), online.end(), server_id) != online.end();
  };
  for (const bool spoofed : {false, true}) {
    SCOPED_TRACE(spoofed ? "from the server's own address" : "from a third address");
    InsideThread forging(*lab_, kAttacker, [&](const std::atomic<bool>& done) {
      SpoofingSender sender;
      ASSERT_TRUE(sender.ready());
      const auto source = ipv4(spoofed ? server_ip : lab_->address(kAttacker));
      while (!done) {
        sender.send(source, ipv4(client_ip_), 47833, forged);
        std::this_thread::sleep_for(100ms);
      }
    });
    int wrong = 0;
    json first_wrong;
    for (const auto end = std::chrono::steady_clock::now() + (spoofed ? 9s : 6s); std::chrono::steady_clock::now() < end;) {
      const json runtime = client_->command("runtime", "runtime");
      if (!reads_sharing(runtime) && wrong++ == 0) first_wrong = runtime["status"];
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(wrong, 0) << first_wrong.dump();
  }

  ASSERT_TRUE(server_->command("stop", "stop")["ok"]);
  expect_read_within_8s(*client_, server_key, "sharingStopped", "the server's own stop, on the client");
}

// The client's address changes, as a DHCP lease may change it: the server takes the new one once its
// connection there, pinned to the client's key, has succeeded, and reads the client paired and
// online at it.
TEST_F(SharingPair, AClientsNewAddressIsTakenOnceAConnectionThereProvesItsKey) {
  const std::string moved = "192.0.2.50";
  ASSERT_NO_FATAL_FAILURE(run_in(*lab_, kClient, {"sh", "-c",
      "sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1 && ip addr add " + moved +
          "/24 broadcast 192.0.2.255 dev eth0 && ip addr del " + client_ip_ + "/24 dev eth0 && "
          "ip route replace default dev eth0"}));
  std::string reading;
  const auto taken = time_until(*server_, [&](const json& runtime) {
    reading = client_reads_paired(runtime, moved, client_key_);
    return reading.empty();
  }, 20s);
  ASSERT_TRUE(taken.has_value()) << "the server never read the client at its new address: " << reading;
  std::printf("the client's new address taken after %lld ms\n", static_cast<long long>(taken->count()));
}

}  // namespace
}  // namespace velto
