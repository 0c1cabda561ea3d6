/*
 * Takes a server's pairing confirmation from raw stream bytes to an adopted pairing.
 * dispatch_pair_confirm decodes the payload, accept_pair_confirm stamps the sender, checks the
 * code against the pending challenge and changes the live layout, and the outcome decides the
 * answer. The disk write is not done on the way: it travels back as `store` and becomes the
 * answer's `then` step. The layout and the peer table are shared with the rest of the runtime, so
 * the changes show there at once.
 */
#include "runtime/pair_confirm.hpp"

#include <optional>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "discovery/merge.hpp"
#include "layout/ids.hpp"

namespace velto::runtime {
namespace {

using discovery::CodeCheck;

bool is_filled(const std::optional<std::string>& text) { return text && !layout::is_blank(*text); }

PairConfirmResult rejected(std::string reason) { return {PairConfirmOutcome::rejected, std::move(reason), {}}; }

// The facts are gathered before the layout is locked, so looking them up does not hold up other
// users of the layout.
std::string local_peer_id(PairConfirmContext& context) {
  const auto facts = context.local_facts ? context.local_facts() : discovery::system_local_facts(context.clock);
  return context.layout.read([&](const layout::LayoutState& layout) {
    return discovery::describe_local_peer(layout, facts).id;
  });
}

// The cluster id is passed in because it comes from the confirmation's own field, already trimmed,
// and not from the peer record.
layout::PairedController controller_from(const discovery::LanPeer& peer, const std::string& cluster_id,
                                         std::uint64_t paired_at_ms) {
  layout::PairedController controller;
  controller.id = peer.id;
  controller.name = peer.name;
  controller.host = peer.host;
  controller.ip = peer.ip;
  controller.transportPublicKey = peer.transport_public_key;
  controller.protocolVersion = peer.protocol_version;
  controller.clusterId = cluster_id;
  controller.pairedAtMs = paired_at_ms;
  return controller;
}

}  // namespace

PairConfirmResult accept_pair_confirm(PairConfirmContext& context, discovery::DiscoveryPacket packet,
                                      const std::string& sender_ip) {
  // An empty result means the packet is this machine's own; it ends as own_packet with no reason,
  // which the dispatch neither counts nor logs.
  auto received = discovery::stamp_received_peer(std::move(packet), sender_ip, local_peer_id(context), context.clock);
  if (!received) return {PairConfirmOutcome::own_packet, {}, {}};
  if (!is_filled(received->pairing_code) || !is_filled(received->pair_cluster_id) || !is_filled(received->pair_secret))
    return rejected(kPairConfirmMissingFields);

  const auto& server = received->peer;
  // The code is trimmed first, so " 1234 " is checked as "1234". Key and address go along because
  // a right code from another source is still refused.
  const auto checked = context.challenge.check_code(server.transport_public_key, server.ip,
                                                    layout::trim_text(*received->pairing_code));
  switch (checked.outcome) {
    case CodeCheck::expired: return rejected(discovery::kPairConfirmExpired);
    case CodeCheck::source_mismatch: return rejected(discovery::kPairConfirmSourceMismatch);
    case CodeCheck::locked: return rejected(discovery::kPairConfirmLocked);
    case CodeCheck::paused: return rejected(discovery::kPairConfirmPaused);
    case CodeCheck::wrong_code: return rejected(discovery::kPairConfirmWrongCode);
    case CodeCheck::accepted: break;
  }

  const auto cluster_id = layout::trim_text(*received->pair_cluster_id);
  const auto pair_secret = layout::trim_text(*received->pair_secret);
  const auto paired_at_ms = layout::now_ms(context.clock);
  // The role is tested inside the update, so it cannot change between the test and the writes.
  // Returning nullopt happens before the first assignment and leaves the layout as it was.
  auto changed = context.layout.update([&](layout::LayoutState& layout) -> std::optional<layout::LayoutSnapshot> {
    if (layout.machineRole != "client") return std::nullopt;
    layout.clusterId = cluster_id;
    layout.pairSecret = pair_secret;
    layout.inputMode = "receive";
    // Replaces the list instead of adding to it. authorize_controller has a case that applies only
    // while a client has exactly one controller.
    layout.pairedControllers = {controller_from(server, cluster_id, paired_at_ms)};
    // Taken under the same lock as the change, so the later write stores exactly this state.
    return context.layout_file.snapshot(layout);
  });
  if (!changed) return rejected(kPairConfirmNotClient);

  // The table is filled first because the merge reads the server from it.
  discovery::record_discovered_peer(context.peers, server, context.clock);
  discovery::merge_peers_into_layout(context.layout, context.peers, context.clock);
  log::get(log::kLib)->info("paired with controller id={} ip={}", escaped_text(server.id), server.ip);
  PairConfirmResult result{PairConfirmOutcome::accepted, {}, {}};
  // Runs after this function has returned, so it owns the snapshot and the id. The layout file is
  // held by reference and must outlive the result.
  result.store = [&file = context.layout_file, snapshot = std::move(*changed), id = escaped_text(server.id)] {
    if (auto written = layout::write_layout_file(file, snapshot); !written)
      log::get(log::kLib)->error("paired with controller id={}, but layout.json was not written: {}", id,
                                 written.error());
  };
  return result;
}

transport::StreamAnswer dispatch_pair_confirm(PairConfirmContext& context, std::span<const std::uint8_t> payload,
                                              const std::string& sender_ip,
                                              std::atomic<std::uint64_t>& transport_packets) {
  auto packet = discovery::decode_discovery_packet(payload);
  // Undecodable payloads and other kinds are refused without a log line.
  if (!packet || packet->kind != "pair-confirm") return false;
  auto result = accept_pair_confirm(context, std::move(*packet), sender_ip);
  if (result.outcome == PairConfirmOutcome::accepted) {
    transport_packets.fetch_add(1);
    transport::StreamAnswer answer(true);
    answer.then = std::move(result.store);
    return answer;
  }
  if (result.outcome != PairConfirmOutcome::rejected) return false;
  // The limiter goes by sender and reason; without a pass the rejection stays unlogged, but the
  // answer is still false.
  if (const auto pass = context.rejections->admit(sender_ip, result.reason, context.clock.monotonic()))
    log::get(log::kLib)->warn("pairing confirmation from {} rejected: {}{}", sender_ip, result.reason, pass->suffix());
  return false;
}

}  // namespace velto::runtime
