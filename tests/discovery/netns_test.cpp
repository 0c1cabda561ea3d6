// Discovery between real instances, each in a network namespace of its own on a private bridge
// (192.0.2.0/24): broadcasts, replies by role and cluster, prewarmed QUIC connections, pruning and a
// forged announcement. Nothing here sends from this machine's own namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <set>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include "discovery/local_peer.hpp"
#include "discovery/udp_socket.hpp"
#include "quic_transport/identity.hpp"
#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kAnnounceMs = 400;
constexpr int kTtlMs = 1500;
constexpr const char* kForgedKey = "Rk9SR0VE";
constexpr const char* kControllerKey = "Q09OVFJPTExFUg==";

struct Instance {
  std::string name;
  std::string role;
  bool receive = false;
  std::vector<layout::Device> devices;
  std::vector<layout::PairedController> controllers;
};

layout::Device saved_device(std::string id, std::string host) {
  layout::Device device;
  device.id = std::move(id);
  device.name = device.id;
  device.host = std::move(host);
  device.source = "detected";
  return device;
}

std::string peer_id_of(const std::string& name, const std::string& address) {
  return "peer-" + layout::make_slug(name + "-" + address);
}

class NetnsDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    lab_ = test::NetnsLab::create(4, &why_not);
    if (!lab_) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  }

  test::NetnsProcess& start(int member, const Instance& instance) {
    layout::LayoutState layout;
    layout.machineRole = instance.role;
    layout.clusterId = "cluster-a";
    layout::Device local;
    local.id = "local-device";
    local.role = "local";
    local.name = instance.name;
    local.screens.push_back(layout::Screen{"local-display-1", "local-device", "Main", 0, 0, 1920, 1080, 1.0, true});
    layout.devices.push_back(local);
    for (const auto& device : instance.devices) layout.devices.push_back(device);
    layout.pairedControllers = instance.controllers;
    auto folder = std::make_unique<test::TempDir>();
    std::ofstream(folder->path() / "layout.json") << layout::serialize_layout_state(layout).value();
    std::vector<std::string> argv = {VELTO_DISCOVERY_INSTANCE, "--config", folder->path().string(),
                                     "--announce-ms", std::to_string(kAnnounceMs), "--ttl-ms",
                                     std::to_string(kTtlMs), "--report-ms", "100"};
    if (instance.receive) argv.push_back("--receive");
    auto process = lab_->spawn(member, argv, {"COMPUTERNAME=" + instance.name});
    EXPECT_NE(process, nullptr);
    folders_.push_back(std::move(folder));
    processes_.push_back(std::move(process));
    auto started = next_event(*processes_.back(), "started", 10s);
    EXPECT_TRUE(started.has_value()) << instance.name << " did not start";
    if (started) keys_[member] = (*started)["key"];
    return *processes_.back();
  }

  // The next line of the given event; none when the process said nothing of it in time.
  static std::optional<json> next_event(test::NetnsProcess& process, const std::string& event,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = process.read_line(left);
      if (!line) return std::nullopt;
      auto parsed = json::parse(*line, nullptr, false);
      if (parsed.is_discarded()) continue;
      if (parsed["event"] == "error") ADD_FAILURE() << "instance error: " << parsed["message"];
      if (parsed["event"] == event) return parsed;
    }
    return std::nullopt;
  }

  // Waits for a state line that satisfies the predicate.
  static std::optional<json> wait_state(test::NetnsProcess& process, const std::function<bool(const json&)>& wanted,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto state = next_event(process, "state", left);
      if (state && wanted(*state)) return state;
      if (state) last_state_ = *state;
    }
    return std::nullopt;
  }

  static std::set<std::string> peer_ips(const json& state) {
    std::set<std::string> ips;
    for (const auto& peer : state["peers"]) ips.insert(peer["ip"].get<std::string>());
    return ips;
  }

  // Sends one packet from the member's namespace and collects who replied within the time.
  // The instances that answer `kind` packets sent to the discovery ports of `target` within 800 ms,
  // or until each of `awaited` answered (a busy instance answers late; the packets go again each
  // second), at most 10 s.
  std::set<std::string> probe_from(int member, const LanPeer& sender, const std::string& kind, const std::string& target,
                                   const std::set<std::string>& awaited = {}) {
    std::set<std::string> repliers;
    EXPECT_TRUE(lab_->run_inside(member, [&] {
      auto socket = bind_udp_socket(0);
      ASSERT_TRUE(socket.ok()) << socket.error();
      ASSERT_TRUE(socket->enable_broadcast().ok());
      ASSERT_TRUE(socket->set_read_timeout_ms(100).ok());
      auto send = [&] {
        for (std::uint16_t port : {47833, 47834, 47835, 47836}) {
          (void)send_discovery_packet(*socket, kind, sender, target + ":" + std::to_string(port));
        }
      };
      auto all_answered = [&] {
        return std::includes(repliers.begin(), repliers.end(), awaited.begin(), awaited.end());
      };
      const auto started = std::chrono::steady_clock::now();
      auto next_send = started;
      std::array<std::uint8_t, 4096> buffer{};
      for (auto now = started; now < started + 10s && (now < started + 800ms || !all_answered());
           now = std::chrono::steady_clock::now()) {
        if (now >= next_send) {
          send();
          next_send = now + 1s;
        }
        auto datagram = socket->receive(buffer);
        if (!datagram) continue;
        auto packet = decode_discovery_packet(std::span(buffer.data(), datagram->size));
        if (packet && packet->kind == "reply") repliers.insert(datagram->sender.ip_text());
      }
    }));
    return repliers;
  }

  // Expects exactly `expected` to answer.
  void expect_repliers(int member, const LanPeer& sender, const std::string& kind, const std::string& target,
                       const std::set<std::string>& expected) {
    EXPECT_EQ(probe_from(member, sender, kind, target, expected), expected) << kind << " from " << sender.id;
  }

  LanPeer forged_peer(std::string id, std::string role, std::string cluster, bool pairing_required,
                      std::string key = kForgedKey) {
    LanPeer peer;
    peer.id = std::move(id);
    peer.name = "mallory";
    peer.platform = "linux";
    peer.machine_role = std::move(role);
    peer.cluster_id = std::move(cluster);
    peer.pairing_required = pairing_required;
    peer.host = "mallory";
    peer.ip = lab_->address(3);
    peer.quic_port = 47834;
    peer.transport_public_key = std::move(key);
    peer.input_ready = true;
    peer.app_version = kAppVersion;
    return peer;
  }

  // Sends `count` packets from the member's namespace to the target, about `per_second` a second,
  // each made by `make` from its index, while the caller's `during` runs on this thread (for
  // reading an instance's output).
  void send_from(int member, const std::string& target, int count, int per_second,
                 const std::function<LanPeer(int)>& make, const std::function<void()>& during) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      lab_->run_inside(member, [&] {
        auto socket = bind_udp_socket(0);
        ASSERT_TRUE(socket.ok()) << socket.error();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
          (void)send_discovery_packet(*socket, "announce", make(i), target);
          const auto due = started + std::chrono::microseconds(1'000'000LL * (i + 1) / per_second);
          std::this_thread::sleep_until(due);
        }
      });
      done = true;
    });
    while (!done) during();
    sender.join();
  }

  static std::function<void()> drain(test::NetnsProcess& process) {
    return [&process] { (void)next_event(process, "state", 200ms); };
  }

  static inline json last_state_;
  std::unique_ptr<test::NetnsLab> lab_;
  std::vector<std::unique_ptr<test::TempDir>> folders_;
  std::vector<std::unique_ptr<test::NetnsProcess>> processes_;
  std::map<int, std::string> keys_;
};

TEST_F(NetnsDiscovery, ThreeInstancesFindEachOtherAnswerByRoleAndPruneOneThatStops) {
  const std::string a = lab_->address(0), b = lab_->address(1), c = lab_->address(2);
  // Alpha has beta saved with its key, as pairing or the user's choice stores it.
  auto& beta = start(1, {"beta", "unset", true, {}, {}});
  auto saved_beta = saved_device(peer_id_of("beta", b), b);
  saved_beta.transportPublicKey = keys_[1];
  auto& alpha = start(0, {"alpha", "server", false, {saved_beta}, {}});
  layout::PairedController controller{"peer-boss", "boss", "", "192.0.2.200", kControllerKey, 1, "cluster-z", 1};
  auto& gamma = start(2, {"gamma", "client", false, {}, {controller}});

  // Broadcast alone: the first pass announces at once, so two passes are plenty.
  const auto two_passes = std::chrono::milliseconds(2 * kAnnounceMs + 600);
  for (auto* instance : {&alpha, &beta, &gamma}) {
    auto found = wait_state(*instance, [](const json& s) { return s["peers"].size() == 2; }, two_passes);
    ASSERT_TRUE(found.has_value()) << "an instance did not hear both others: " << last_state_.dump();
  }
  auto alpha_state = wait_state(alpha, [](const json&) { return true; }, 1s);
  ASSERT_TRUE(alpha_state);
  EXPECT_EQ(peer_ips(*alpha_state), (std::set<std::string>{b, c}));

  // The saved device of alpha is beta: online, with its stored key.
  auto beta_online = wait_state(alpha, [&](const json& s) {
    return s["devices"].size() == 2 && s["devices"][1]["online"] == true &&
           s["devices"][1]["transportPublicKey"] == keys_[1];
  }, 2s);
  ASSERT_TRUE(beta_online.has_value());

  // Beta receives input, so alpha, which has beta's key stored, prewarms a QUIC connection to it:
  // once the connection is open, the next empty datagram reaches beta's datagram handler.
  auto datagram = next_event(beta, "datagram", 5s);
  ASSERT_TRUE(datagram.has_value()) << "no prewarm datagram reached beta";
  EXPECT_EQ((*datagram)["size"], 0);

  // Reply rules, probing from the fourth namespace.
  const std::string broadcast = "192.0.2.255";
  expect_repliers(3, forged_peer("peer-same", "unset", "cluster-a", false), "probe", broadcast, {a, b, c});
  expect_repliers(3, forged_peer("peer-newbie", "client", "", true), "probe", broadcast, {a});
  expect_repliers(3, forged_peer("peer-stranger", "server", "cluster-x", false), "announce", broadcast, {});
  expect_repliers(3, forged_peer("peer-boss-new", "server", "cluster-z", false, kControllerKey), "probe", broadcast,
                  {c});

  // A forged announcement with beta's id and another key changes neither the key nor the address
  // alpha keeps for beta.
  const LanPeer forged = forged_peer(peer_id_of("beta", b), "unset", "cluster-a", false);
  probe_from(3, forged, "announce", broadcast);
  for (int i = 0; i < 5; ++i) {
    auto state = wait_state(alpha, [](const json&) { return true; }, 1s);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["devices"][1]["transportPublicKey"], keys_[1]);
    EXPECT_EQ((*state)["devices"][1]["host"], b);
  }

  // Gamma stops; alpha forgets it after the time-to-live.
  gamma.stop();
  auto pruned = wait_state(alpha, [&](const json& s) { return peer_ips(s).count(c) == 0; },
                           std::chrono::milliseconds(kTtlMs + 2000));
  ASSERT_TRUE(pruned.has_value()) << "gamma was not pruned";
  EXPECT_EQ(peer_ips(*pruned).count(b), 1u);
}

TEST_F(NetnsDiscovery, AFloodOfForgedAnnouncementsOpensNoConnectionAndLeavesProbesAnswered) {
  const std::string a = lab_->address(0);
  auto& alpha = start(0, {"alpha", "server", false, {}, {}});
  // 1,000 announcements a second for 10 s with our cluster id, each with a new id, key and port.
  send_from(3, a + ":47833", 10'000, 1'000, [&](int i) {
    LanPeer p = forged_peer("peer-forged-" + std::to_string(i), "unset", "cluster-a", false,
                            transport::encode_base64({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7}));
    p.quic_port = static_cast<std::uint16_t>(20'000 + i);
    return p;
  }, drain(alpha));
  auto state = wait_state(alpha, [](const json& s) { return s.contains("transport"); }, 2s);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["transport"]["connectAttempts"], 0) << state->dump();
  EXPECT_LE((*state)["transport"]["connectAttemptsPeak"].get<int>(), 16);
  // One source records at most four ids per announce interval, so few forged entries are alive.
  EXPECT_LE((*state)["peers"].size(), 4u * (kTtlMs / kAnnounceMs + 2));
  expect_repliers(3, forged_peer("peer-same", "unset", "cluster-a", false), "probe", a, {a});
}

TEST_F(NetnsDiscovery, ClaimsOnSavedDevicesLeaveThemAsStored) {
  const std::string a = lab_->address(0), b = lab_->address(1);
  auto& beta = start(1, {"beta", "unset", true, {}, {}});
  auto saved_beta = saved_device(peer_id_of("beta", b), b);
  saved_beta.transportPublicKey = keys_[1];
  auto& alpha = start(0, {"alpha", "server", false, {saved_beta, saved_device("peer-desk", "desk")}, {}});
  auto beta_as_stored = [&](const json& s) {
    return s["devices"].size() == 3 && s["devices"][1]["online"] == true && s["devices"][1]["host"] == b &&
           s["devices"][1]["transportPublicKey"] == keys_[1];
  };
  ASSERT_TRUE(wait_state(alpha, beta_as_stored, 5s).has_value()) << last_state_.dump();
  (void)beta;
  // Beta's id with another key, then with beta's own (public) key from the attacker's address, then
  // the blank-keyed desk's host with a key of the attacker's: 3 s of each at 100 a second.
  const std::vector<std::function<LanPeer(int)>> claims = {
      [&](int) { return forged_peer(peer_id_of("beta", b), "unset", "cluster-a", false); },
      [&](int) { return forged_peer(peer_id_of("beta", b), "unset", "cluster-a", false, keys_[1]); },
      [&](int) {
        LanPeer p = forged_peer("peer-mallory", "unset", "cluster-a", false);
        p.host = "desk";
        return p;
      },
  };
  for (const auto& make : claims) send_from(3, a + ":47833", 300, 100, make, drain(alpha));
  auto state = wait_state(alpha, [](const json&) { return true; }, 1s);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(beta_as_stored(*state)) << state->dump();
  EXPECT_EQ((*state)["devices"][2]["transportPublicKey"], "") << state->dump();
  expect_repliers(3, forged_peer("peer-same", "unset", "cluster-a", false), "probe", a, {a});
}

// A device saved without a key has nothing to tell its own announcements from a forger's: only the
// answers to this machine's probes of its host move it or keep it online.
TEST_F(NetnsDiscovery, AKeylessDeviceFollowsOnlyTheAnswersToThisMachinesProbes) {
  const std::string a = lab_->address(0), b = lab_->address(1), mallory = lab_->address(3);
  auto& beta = start(1, {"beta", "unset", true, {}, {}});
  auto& alpha = start(0, {"alpha", "server", false, {saved_device(peer_id_of("beta", b), b)}, {}});
  auto beta_device = [](const json& s) { return s["devices"].size() == 2 ? s["devices"][1] : json::object(); };
  ASSERT_TRUE(wait_state(alpha, [&](const json& s) { return beta_device(s)["online"] == true; }, 5s).has_value())
      << last_state_.dump();

  // Beta's id from the attacker's address with the attacker's key, 100 a second: while beta runs,
  // and after it stopped, for longer than a peer lives unheard.
  std::vector<json> states;
  auto record = [&] {
    if (auto state = next_event(alpha, "state", 200ms)) states.push_back(*state);
  };
  auto claim = [&](int) { return forged_peer(peer_id_of("beta", b), "unset", "cluster-a", false); };
  send_from(3, a + ":47833", 100, 100, claim, record);
  beta.stop();
  send_from(3, a + ":47833", 300, 100, claim, record);  // 3 s: twice the time-to-live
  ASSERT_FALSE(states.empty());
  for (const auto& state : states) {
    const json device = beta_device(state);
    ASSERT_EQ(device["host"], b) << "the page would show beta at " << device["host"] << ": " << state.dump();
    ASSERT_EQ(device["transportPublicKey"], "") << state.dump();
  }
  EXPECT_EQ(beta_device(states.back())["online"], false) << "the attacker keeps a stopped device online: "
                                                         << states.back().dump();
  EXPECT_NE(states.back().dump().find(mallory), std::string::npos) << "the attacker was not heard at all";
}

TEST_F(NetnsDiscovery, AForgedServerNeitherRewritesTheControllerNorStallsDiscovery) {
  const std::string g = lab_->address(2);
  const layout::PairedController controller{"peer-boss", "boss", "boss / 192.0.2.200", "192.0.2.200",
                                            kControllerKey, 1, "cluster-z", 1};
  auto& gamma = start(2, {"gamma", "client", false, {}, {controller}});
  // A server with the controller's id and name, then with its (public) key, whose host text is a
  // dozen names that no resolver answers here.
  std::string slow_names;
  for (int i = 0; i < 12; ++i) slow_names += (i ? " / " : "") + std::string("slow-") + std::to_string(i) + ".invalid";
  for (const char* key : {kForgedKey, kControllerKey}) {
    send_from(3, g + ":47833", 100, 50, [&](int) {
      LanPeer p = forged_peer("peer-boss", "server", "cluster-z", false, key);
      p.name = "boss";
      p.host = slow_names;
      return p;
    }, drain(gamma));
  }
  auto state = wait_state(gamma, [](const json&) { return true; }, 1s);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["controllers"][0]["ip"], "192.0.2.200") << state->dump();
  EXPECT_EQ((*state)["controllers"][0]["host"], "boss / 192.0.2.200") << state->dump();
  expect_repliers(3, forged_peer("peer-boss-new", "server", "cluster-z", false, kControllerKey), "probe", g, {g});
  // Only the controller's stored key is answered: a probe in its name with another key gets nothing.
  expect_repliers(3, forged_peer("peer-boss", "server", "cluster-z", false, kForgedKey), "probe", g, {});
  expect_repliers(3, forged_peer("peer-boss", "server", "cluster-z", false, kControllerKey), "probe", g, {g});
  const auto stopping = std::chrono::steady_clock::now();
  const int status = gamma.stop(2s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gamma did not end on SIGTERM within 2 s";
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST(NetnsLab, MembersReachEachOtherAndNotThisMachine) {
  std::string why_not;
  auto lab = test::NetnsLab::create(2, &why_not);
  if (!lab) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  auto process = lab->spawn(1, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"});
  ASSERT_NE(process, nullptr);
  auto line = process->read_line(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("192.0.2.11/24"), std::string::npos) << *line;
  // This machine listens on the same port; the member's broadcast must not reach it.
  auto here = bind_udp_socket(47999);
  ASSERT_TRUE(here.ok()) << here.error();
  ASSERT_TRUE(here->set_read_timeout_ms(300).ok());
  std::string received;
  std::promise<bool> bound;
  std::future<bool> listening = bound.get_future();
  std::thread listener([&] {
    bool inside = lab->run_inside(1, [&] {
      auto socket = bind_udp_socket(47999);
      bool ok = socket.ok() && socket->set_read_timeout_ms(5000).ok();
      bound.set_value(ok);
      if (!ok) return;
      std::array<std::uint8_t, 64> buffer{};
      if (auto datagram = socket->receive(buffer)) received = datagram->sender.ip_text();
    });
    if (!inside) bound.set_value(false);
  });
  ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
  if (!listening.get()) {
    listener.join();
    FAIL() << "the member's listener could not bind";
  }
  lab->run_inside(0, [&] {
    auto socket = bind_udp_socket(0);
    ASSERT_TRUE(socket.ok());
    ASSERT_TRUE(socket->enable_broadcast().ok());
    const std::vector<std::uint8_t> hello = {1, 2, 3};
    EXPECT_TRUE(socket->send_to(hello, SocketAddress{0xFFFFFFFFu, 47999}).ok());
  });
  listener.join();
  EXPECT_EQ(received, lab->address(0));
  std::array<std::uint8_t, 64> buffer{};
  auto leaked = here->receive(buffer);
  EXPECT_FALSE(leaked.ok()) << "this machine received a member's broadcast from " << leaked->sender.text();
}

}  // namespace
}  // namespace velto::discovery
