// A peer's record read back from its JSON form, for tests that copy what a peer announces.
#pragma once

#include <nlohmann/json.hpp>

#include "protocol/discovery_packets.hpp"

namespace velto::test {

// A peer's record as the page and a forger see it (the JSON of a probe or of the runtime status).
inline protocol::LanPeer lan_peer_from(const nlohmann::json& record) {
  protocol::LanPeer peer;
  peer.id = record["id"];
  peer.name = record["name"];
  peer.platform = record["platform"];
  peer.machine_role = record["machineRole"];
  peer.cluster_id = record["clusterId"];
  peer.pairing_required = record["pairingRequired"];
  peer.host = record["host"];
  peer.transport_port = record["transportPort"];
  peer.quic_port = record["quicPort"];
  peer.transport_public_key = record["transportPublicKey"];
  peer.protocol_version = record["protocolVersion"];
  peer.input_ready = record["inputReady"];
  peer.sharing_stopped = record.value("sharingStopped", false);
  peer.app_version = record["appVersion"];
  return peer;
}

}  // namespace velto::test
