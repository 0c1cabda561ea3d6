#include "discovery/responder.hpp"

#include <array>
#include <chrono>

#include "common/log.hpp"
#include "discovery/directed_probe.hpp"
#include "discovery/merge.hpp"
#include "discovery/targets.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {
namespace {

const char* empty_or_set(const std::string& text) { return text.empty() ? "empty" : "set"; }

class Responder {
 public:
  explicit Responder(ResponderContext context)
      : context_(std::move(context)), shared_(context_.shared), clock_(shared_.clock) {}

  void run() {
    last_announce_ = clock_.monotonic() - std::chrono::seconds(10);
    seen_receive_only_ = shared_.receive_only.load();
    seen_upgrading_ = shared_.upgrading.load();
    while (!context_.stop->load()) pass();
  }

 private:
  LanPeer current_local_peer(const layout::LayoutState& layout) const {
    return advertised_local_peer(layout,
                                 AdvertisedTransport{context_.transport.transportPublicKey(), context_.transport.port()},
                                 shared_.receive_only.load(), shared_.upgrading.load(), system_local_facts(clock_));
  }

  void pass() {
    const bool receive_only = shared_.receive_only.load();
    const bool upgrading = shared_.upgrading.load();
    const auto since = clock_.monotonic() - last_announce_;
    if (since >= std::chrono::milliseconds(shared_.settings.announce_interval_ms) ||
        receive_only != seen_receive_only_ || upgrading != seen_upgrading_) {
      announce();
      last_announce_ = clock_.monotonic();
      seen_receive_only_ = receive_only;
      seen_upgrading_ = upgrading;
    }
    if (!receive_and_answer()) return;
    prune_stale_peers(shared_.peers, clock_, shared_.settings.peers);
    merge_peers_into_layout(shared_.layout, shared_.peers, clock_, shared_.settings);
  }

  void announce() {
    const layout::LayoutState layout = shared_.layout.copy();
    const LanPeer local = current_local_peer(layout);
    const auto directed = directed_targets(layout, context_.desired_port);
    for (const auto& target : context_.broadcast_targets) {
      (void)send_discovery_packet(context_.socket, "announce", local, target, clock_);
    }
    auto answers = probe_directed_targets(local, directed, shared_.settings, clock_);
    for (auto& peer : answers) {
      prewarm_peer_connection(context_.transport, peer);
      record_discovered_peer(shared_.peers, std::move(peer), clock_, shared_.settings.peers);
    }
    if (!answers.empty()) merge_peers_into_layout(shared_.layout, shared_.peers, clock_, shared_.settings);
  }

  // Handles one datagram; false when the pass ends without pruning and merging.
  bool receive_and_answer() {
    auto datagram = context_.socket.receive(buffer_);
    if (!datagram) return true;
    shared_.transport_packets.fetch_add(1);
    auto packet = decode_discovery_packet(std::span(buffer_.data(), datagram->size));
    if (!packet) return true;
    const layout::LayoutState layout = shared_.layout.copy();
    const LanPeer local = current_local_peer(layout);
    const std::string sender_ip = datagram->sender.ip_text();
    auto received = stamp_received_peer(std::move(*packet), sender_ip, local.id, clock_);
    if (!received) return true;
    if (received->kind == "pair-request") {
      answer_pair_request(layout, local, received->peer, datagram->sender);
      return false;
    }
    if (received->kind == "pair-confirm") return false;
    if (is_peer_recorded(layout, received->peer)) {
      record_discovered_peer(shared_.peers, received->peer, clock_, shared_.settings.peers);
      merge_peers_into_layout(shared_.layout, shared_.peers, clock_, shared_.settings);
      prewarm_peer_connection(context_.transport, received->peer);
    }
    if (received->kind == "probe" || received->kind == "announce") {
      const bool reply = is_peer_authorized(layout, received->peer);
      log::get(log::kLib)->debug("discovery {} from {} id={} key={} cluster={} pairing_required={} -> reply={}",
                                 received->kind, datagram->sender.text(), received->peer.id,
                                 empty_or_set(received->peer.transport_public_key),
                                 empty_or_set(received->peer.cluster_id), received->peer.pairing_required, reply);
      if (reply) (void)send_discovery_packet(context_.socket, "reply", local, datagram->sender, clock_);
    }
    return true;
  }

  void answer_pair_request(const layout::LayoutState& layout, const LanPeer& local, const LanPeer& peer,
                           const SocketAddress& sender) {
    if (!shared_.handle_pair_request || !shared_.handle_pair_request(layout, peer, sender.ip_text())) return;
    if (shared_.show_main_window) shared_.show_main_window();
    (void)send_discovery_packet(context_.socket, "pair-challenge", local, sender, clock_);
  }

  ResponderContext context_;
  ResponderShared& shared_;
  const platform::Clock& clock_;
  std::array<std::uint8_t, 4096> buffer_{};
  platform::Clock::Monotonic last_announce_{};
  bool seen_receive_only_ = false;
  bool seen_upgrading_ = false;
};

}  // namespace

void run_discovery_responder(ResponderContext context) { Responder(std::move(context)).run(); }

bool is_peer_recorded(const layout::LayoutState& layout, const LanPeer& peer) {
  if (peer.pairing_required) return layout.machineRole == "server";
  const std::string cluster = layout::trim_text(layout.clusterId);
  return !cluster.empty() && cluster == peer.cluster_id;
}

bool is_peer_authorized(const layout::LayoutState& layout, const LanPeer& peer) {
  if (peer.pairing_required && layout.machineRole == "server") return true;
  if (!peer.pairing_required) {
    const std::string cluster = layout::trim_text(layout.clusterId);
    if (!cluster.empty() && cluster == peer.cluster_id) return true;
  }
  if (layout.machineRole != "client") return false;
  if (layout.pairedControllers.empty()) return peer.machine_role == "server";
  for (const auto& controller : layout.pairedControllers) {
    if (controller_matches_peer(controller, peer)) return true;
  }
  return false;
}

void prewarm_peer_connection(const transport::QuicTransportHandle& handle, const LanPeer& peer) {
  if (!peer.input_ready || layout::is_blank(peer.transport_public_key) || peer.quic_port == 0) return;
  transport::TransportPeer target{peer.ip + ":" + std::to_string(peer.quic_port), peer.transport_public_key,
                                  peer.protocol_version};
  (void)transport::send_datagram_payload(handle, std::move(target), {});
}

}  // namespace velto::discovery
