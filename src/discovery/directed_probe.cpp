/*
 * Asks a list of hosts directly whether they are there and gathers the peers whose answers count.
 * Each datagram read within the listening time is decoded, stamped against our own id, tested by
 * accepts_discovery_answer and only then recorded. With no targets or no socket the result is
 * empty.
 */
#include "discovery/directed_probe.hpp"

#include <array>

#include "discovery/peer_table.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {

bool accepts_discovery_answer(const LanPeer& local, const LanPeer& peer) {
  if (peer.pairing_required) return local.machine_role == "server";
  const std::string cluster = layout::trim_text(local.cluster_id);
  // A blank cluster id of ours matches nobody, so two machines without a cluster do not accept
  // each other here.
  return !cluster.empty() && cluster == peer.cluster_id;
}

std::vector<LanPeer> probe_directed_targets(const LanPeer& local, const std::vector<std::string>& targets,
                                            const DiscoverySettings& settings, const platform::Clock& clock,
                                            const std::atomic<bool>* stop) {
  std::vector<LanPeer> answers;
  if (targets.empty()) return answers;
  auto socket = bind_udp_socket(0);
  if (!socket) return answers;
  (void)socket->set_read_timeout_ms(settings.directed_probe_receive_timeout_ms);
  for (const auto& target : targets) (void)send_discovery_packet(*socket, "probe", local, target, clock);
  const auto sent_at = clock.monotonic();
  std::array<std::uint8_t, 4096> buffer{};
  // Time and stop are tested only between reads, so the last read may run past the deadline.
  while (clock.monotonic() - sent_at < std::chrono::milliseconds(settings.directed_probe_listen_ms) &&
         (stop == nullptr || !stop->load())) {
    auto datagram = socket->receive(buffer);
    if (!datagram) continue;
    auto packet = decode_discovery_packet(std::span(buffer.data(), datagram->size));
    if (!packet) continue;
    auto stamped = stamp_received_peer(std::move(*packet), datagram->sender.ip_text(), local.id, clock);
    if (!stamped || !accepts_discovery_answer(local, stamped->peer)) continue;
    // Set before the peer is moved into the table of answers.
    stamped->peer.answered_probe = true;
    record_peer_seen(answers, std::move(stamped->peer), clock, settings.peers);
  }
  return answers;
}

}  // namespace velto::discovery
