#include "discovery/pairing_request.hpp"

#include "common/log.hpp"
#include "discovery/merge.hpp"

namespace velto::discovery {

bool handle_pair_request(PairingChallengeSlot& slot, const layout::LayoutState& layout, const LanPeer& peer,
                         const std::string& sender_address) {
  if (layout.machineRole != "client" || peer.machine_role != "server") return false;
  if (!layout.pairedControllers.empty()) {
    bool known = false;
    for (const auto& controller : layout.pairedControllers) known = known || matches_paired_controller(controller, peer);
    if (!known) return false;
  }
  const PairRequester requester{peer.id, peer.name, peer.host, sender_address, peer.transport_public_key,
                                peer.protocol_version};
  const auto outcome = slot.admit_request(requester);
  log::get(log::kLib)->debug("pair request from {} id={} -> {}", sender_address, peer.id,
                             accepted(outcome) ? "challenge" : "refused");
  return accepted(outcome);
}

PairingRole pairing_role(const layout::LayoutState& layout) {
  return {layout.machineRole == "client", !layout.pairedControllers.empty()};
}

PairingStatus pairing_status(PairingChallengeSlot& slot, const layout::LayoutState& layout) {
  return slot.status(pairing_role(layout));
}

layout::Json pairing_status_json(const PairingStatus& status) {
  layout::Json json = layout::Json::object();
  json["state"] = status.state;
  json["code"] = status.code;
  json["requesterName"] = status.requester_name;
  json["requesterIp"] = status.requester_ip;
  json["expiresAtMs"] = status.expires_at_ms;
  json["detail"] = status.detail;
  return json;
}

}  // namespace velto::discovery
