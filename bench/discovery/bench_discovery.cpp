// A server's discovery under a flood of forged announcements (1,000 a second for 10 s, our cluster
// id, a new id, key and QUIC port each) against the same server left alone: how much its memory
// grows, and how long a legitimate peer's stream send takes meanwhile. And what the bookkeeping of
// the pair requests' proofs costs a client for each forged request of a flood that keeps the queue
// full (64 places for each network), against a queue of 4 places each: it must not grow with the
// queue, since a client that falls behind drops what it receives, the real server's request too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/local_address.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/pair_request_proofs.hpp"
#include "discovery/udp_socket.hpp"
#include "layout/json.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Run {
  double rss_growth_mib = 0;
  double send_ms = 0;  // median
};

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

discovery::LanPeer forged(const test::NetnsLab& lab, int i) {
  discovery::LanPeer p;
  p.id = "peer-forged-" + std::to_string(i);
  p.name = "mallory";
  p.platform = "linux";
  p.machine_role = "unset";
  p.cluster_id = "cluster-a";
  p.ip = lab.address(2);
  p.transport_public_key =
      transport::encode_base64({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7});
  p.quic_port = static_cast<std::uint16_t>(20'000 + i);
  p.input_ready = true;
  p.app_version = discovery::kAppVersion;
  return p;
}

Run measure(test::NetnsLab& lab, bool flood) {
  layout::LayoutState layout;
  layout.machineRole = "server";
  layout.clusterId = "cluster-a";
  layout::Device local;
  local.id = "local-device";
  local.role = "local";
  local.name = "victim";
  layout.devices.push_back(local);
  test::TempDir folder;
  std::ofstream(folder.path() / "layout.json") << layout::serialize_layout_state(layout).value();
  auto victim = lab.spawn(0, {VELTO_DISCOVERY_INSTANCE, "--config", folder.path().string(), "--report-ms", "1000"},
                          {"COMPUTERNAME=victim"});
  std::string key;
  std::uint16_t quic_port = 0;
  for (int i = 0; i < 50 && key.empty(); ++i) {
    auto line = victim->read_line(200ms);
    if (!line || line->find("\"started\"") == std::string::npos) continue;
    auto at = [&](const std::string& name) {
      auto pos = line->find("\"" + name + "\":") + name.size() + 3;
      return line->substr(pos, line->find_first_of(",}", pos) - pos);
    };
    key = at("key");
    key = key.substr(1, key.size() - 2);
    quic_port = static_cast<std::uint16_t>(std::stoi(at("quicPort")));
  }
  // The legitimate peer's transport lives in its own namespace.
  test::TempDir peer_dir;
  transport::QuicTransportHandle peer;
  lab.run_inside(1, [&] {
    auto started = transport::start_quic_transport(0, peer_dir.path(), [](transport::Payload, const transport::PeerSocketAddress&) { return false; },
                                                   [](transport::Payload, const transport::PeerSocketAddress&) { return false; });
    if (started) peer = started.value();
  });
  const transport::TransportPeer target{lab.address(0) + ":" + std::to_string(quic_port), key, 1};
  (void)transport::send_stream_payload(peer, target, {1});  // opens the connection
  const double rss_before = rss_mib(victim->pid());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    lab.run_inside(2, [&] {
      auto socket = discovery::bind_udp_socket(0);
      const auto started = Clock::now();
      for (int i = 0; i < 10'000; ++i) {
        if (flood && socket) (void)discovery::send_discovery_packet(*socket, "announce", forged(lab, i), lab.address(0) + ":47833");
        std::this_thread::sleep_until(started + std::chrono::microseconds(1'000LL * (i + 1)));
      }
    });
    done = true;
  });
  std::vector<double> sends;
  while (!done) {
    const auto start = Clock::now();
    (void)transport::send_stream_payload(peer, target, {1, 2, 3});  // the victim answers "reject"
    sends.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    while (victim->read_line(1ms)) {
    }
    std::this_thread::sleep_for(100ms);
  }
  sender.join();
  Run run;
  run.rss_growth_mib = std::max(0.0, rss_mib(victim->pid()) - rss_before);
  std::sort(sends.begin(), sends.end());
  run.send_ms = sends.empty() ? 0 : sends[sends.size() / 2];
  victim->stop();
  return run;
}

// Handshakes that never end, as towards forged addresses.
class SilentProver final : public discovery::HandshakeProver {
 public:
  bool connection_open(const transport::TransportPeer&) override { return false; }
  std::uint64_t start(const transport::TransportPeer&, std::chrono::milliseconds) override { return ++last_; }
  transport::ProofState take(std::uint64_t) override { return transport::ProofState::pending; }
  void abandon(std::uint64_t) override {}

 private:
  std::uint64_t last_ = 0;
};

// Microseconds per forged request (an offer, then the pass that takes the proven ones), from
// addresses of the client's /24 and of another network in turn, a new key each, with the queue full.
double proof_bookkeeping_us(std::size_t places) {
  SilentProver prover;
  discovery::PairProofSettings settings;
  settings.max_waiting = places;
  discovery::PairRequestProofs proofs(prover, platform::system_clock(), settings);
  proofs.set_local_addresses({*discovery::parse_ipv4("192.0.2.11")});
  const std::string key(600, 'k');  // as long as a real certificate's text
  auto forged = [&](int n) {
    discovery::PairRequestToProve request;
    request.peer.ip = (n % 2 ? "192.0.2." : "198.51.100.") + std::to_string(1 + n % 250);
    request.peer.machine_role = "server";
    request.peer.quic_port = 47834;
    request.peer.transport_public_key = key + std::to_string(n);
    request.sender = {*discovery::parse_ipv4(request.peer.ip), 47833};
    return request;
  };
  int n = 0;
  while (proofs.waiting() < 2 * places) {
    (void)proofs.offer(forged(n++));
    (void)proofs.take_unproven();
  }
  constexpr int kRequests = 20'000;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    (void)proofs.offer(forged(n++));
    (void)proofs.take_proven();
    (void)proofs.take_unproven();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRequests;
}

void print_line(const char* name, double value, const char* unit, double baseline) {
  std::printf("bench: %s %.2f %s baseline %.2f ratio %.2f\n", name, value, unit, baseline,
              value / std::max(baseline, 0.01));
}

}  // namespace

int main() {
  const double small_queue_us = proof_bookkeeping_us(4);
  print_line("pair_request_proofs_full_queue_us", proof_bookkeeping_us(64), "us", small_queue_us);
  std::string why_not;
  auto lab = test::NetnsLab::create(3, &why_not);
  if (!lab) {
    std::printf("bench_discovery skipped: %s\n", why_not.c_str());
    return 0;
  }
  const Run quiet = measure(*lab, false);
  const Run flooded = measure(*lab, true);
  print_line("flood_rss_growth_mib", flooded.rss_growth_mib, "MiB", quiet.rss_growth_mib);
  print_line("flood_peer_send_ms", flooded.send_ms, "ms", quiet.send_ms);
  return 0;
}
