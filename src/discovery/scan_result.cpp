/*
 * Builds the status record of a scan and turns it into JSON for the front end. The record takes
 * over the peers it is given, and the JSON functions nest: the result writes each peer, and each
 * peer its screens. They only read their input and keep no state, so the key strings are the
 * contract with the reader.
 */
#include "discovery/scan_result.hpp"

#include <spdlog/fmt/fmt.h>

namespace velto::discovery {

LanScanResult build_lan_scan_result(const layout::LayoutState& layout, LanPeer local_peer,
                                    std::vector<LanPeer> fresh_peers, bool discovery_running) {
  LanScanResult result;
  result.state = discovery_running ? "ready" : "idle";
  // Formatted before fresh_peers is moved below, while its size still counts. With port 5000,
  // discovery running and two peers it reads "UDP 5000 is listening and broadcasting; 2 LAN
  // peer(s) detected."
  result.detail = fmt::format("UDP {} is {}; {} LAN peer(s) detected.", layout.transportPort,
                              discovery_running ? "listening and broadcasting" : "ready to scan", fresh_peers.size());
  result.port = layout.transportPort;
  result.local_peer = std::move(local_peer);
  result.peers = std::move(fresh_peers);
  return result;
}

layout::Json lan_peer_screen_json(const protocol::LanPeerScreen& screen) {
  layout::Json json = layout::Json::object();
  json["id"] = screen.id;
  json["name"] = screen.name;
  json["x"] = screen.x;
  json["y"] = screen.y;
  json["width"] = screen.width;
  json["height"] = screen.height;
  layout::serialize_scale_field(json, screen.scale);
  json["isPrimary"] = screen.is_primary;
  return json;
}

layout::Json lan_peer_json(const LanPeer& peer) {
  layout::Json json = layout::Json::object();
  json["id"] = peer.id;
  json["name"] = peer.name;
  json["platform"] = peer.platform;
  json["machineRole"] = peer.machine_role;
  json["clusterId"] = peer.cluster_id;
  json["pairingRequired"] = peer.pairing_required;
  json["host"] = peer.host;
  json["ip"] = peer.ip;
  json["transportPort"] = peer.transport_port;
  json["quicPort"] = peer.quic_port;
  json["transportPublicKey"] = peer.transport_public_key;
  json["protocolVersion"] = peer.protocol_version;
  json["screenCount"] = peer.screen_count;
  json["inputReady"] = peer.input_ready;
  json["upgrading"] = peer.upgrading;
  // Created as an array up front, so a peer without screens still gets an empty list.
  auto screens = layout::Json::array();
  for (const auto& screen : peer.screens) screens.push_back(lan_peer_screen_json(screen));
  json["screens"] = std::move(screens);
  json["appVersion"] = peer.app_version;
  json["lastSeenMs"] = peer.last_seen_ms;
  json["sharingStopped"] = peer.sharing_stopped;
  return json;
}

layout::Json lan_scan_result_json(const LanScanResult& result) {
  layout::Json json = layout::Json::object();
  json["state"] = result.state;
  json["detail"] = result.detail;
  json["port"] = result.port;
  json["localPeer"] = lan_peer_json(result.local_peer);
  // Keeps the order of result.peers, and stays an empty list when none were found.
  auto peers = layout::Json::array();
  for (const auto& peer : result.peers) peers.push_back(lan_peer_json(peer));
  json["peers"] = std::move(peers);
  return json;
}

}  // namespace velto::discovery
