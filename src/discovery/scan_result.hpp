// The discovery status record that a scan answers (and the runtime status carries), and the JSON
// forms of LanPeer and LanPeerScreen that the front end receives. A LanPeer carries no pair secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/local_peer.hpp"
#include "layout/json.hpp"
#include "layout/records.hpp"

namespace velto::discovery {

struct LanScanResult {
  std::string state;
  std::string detail;
  std::uint16_t port = 0;
  LanPeer local_peer;
  std::vector<LanPeer> peers;
};

// state "ready" while discovery runs, else "idle"; detail "UDP {} is {}; {} LAN peer(s) detected.";
// port the layout's transportPort.
LanScanResult build_lan_scan_result(const layout::LayoutState& layout, LanPeer local_peer,
                                    std::vector<LanPeer> fresh_peers, bool discovery_running);

layout::Json lan_peer_screen_json(const protocol::LanPeerScreen& screen);
layout::Json lan_peer_json(const LanPeer& peer);
layout::Json lan_scan_result_json(const LanScanResult& result);

}  // namespace velto::discovery
