#include "discovery/merge.hpp"

#include <algorithm>
#include <climits>

#include "discovery/host_text.hpp"
#include "discovery/local_peer.hpp"
#include "layout/default_layout.hpp"
#include "layout/ids.hpp"
#include "layout/normalize.hpp"

namespace velto::discovery {
namespace {

bool key_is_blank(const std::string& key) { return layout::is_blank(key); }

// A stored key pins a device: a peer with another key is not that device, whatever it claims.
bool may_be_device(const layout::Device& device, const LanPeer& peer) {
  return key_is_blank(device.transportPublicKey) || device.transportPublicKey == peer.transport_public_key;
}

bool matches_device(const layout::Device& device, const LanPeer& peer, const std::string& cluster) {
  if (!may_be_device(device, peer)) return false;
  if (peer_device_id(peer) == device.id) return true;
  if (!key_is_blank(device.transportPublicKey) && device.transportPublicKey == peer.transport_public_key) return true;
  return !cluster.empty() && !peer.pairing_required && peer.cluster_id == cluster &&
         (host_has_segment(device.host, peer.host) || host_has_segment(device.host, peer.ip));
}

std::string normalized_platform(const std::string& platform) {
  if (equals_ignoring_ascii_case(platform, "macos")) return "macos";
  if (equals_ignoring_ascii_case(platform, "windows")) return "windows";
  // This program's own platform: a peer that keeps held input alive, and is told to.
  if (equals_ignoring_ascii_case(platform, kLocalPlatform)) return kLocalPlatform;
  return "unknown";
}

std::vector<layout::Screen> peer_screens(const LanPeer& peer, const layout::Device& device,
                                         const std::vector<layout::Screen>& others) {
  std::vector<layout::PeerScreen> announced;
  std::int32_t min_x = INT32_MAX;
  std::int32_t min_y = INT32_MAX;
  for (const auto& screen : peer.screens) {
    announced.push_back(layout::PeerScreen{screen.id, screen.name, screen.x, screen.y, screen.width, screen.height,
                                           screen.scale, screen.is_primary});
    min_x = std::min(min_x, screen.x);
    min_y = std::min(min_y, screen.y);
  }
  return layout::build_peer_screens(device.id, announced, device.screens, min_x, min_y, others);
}

bool proven_at(const AddressProof& proven, const LanPeer& peer, const std::string& key) {
  return proven && proven(peer, key);
}

void refresh_device(layout::Device& device, const LanPeer& peer, std::int64_t now_ms, const DiscoverySettings& settings,
                    const std::vector<layout::Screen>& others) {
  device.online = true;
  device.inputReady = peer.input_ready;
  device.host = !layout::is_blank(peer.ip) ? peer.ip : peer.host;
  device.transportPort = peer.transport_port;
  device.quicPort = device_quic_port(peer);
  // Discovery never stores a key: an announced one is a claim. A key is stored by the user's choice
  // or by pairing, and only a stored key lets pinned traffic (which carries the pair secret) go out.
  device.protocolVersion = peer.protocol_version;
  if (!layout::is_blank(peer.platform)) device.platform = normalized_platform(peer.platform);
  if (!layout::is_blank(peer.name) && device.source == "detected") device.name = peer.name;
  if (!peer.screens.empty()) device.screens = peer_screens(peer, device, others);
  if (peer.upgrading && !device.upgrading) {
    device.upgradingUntilMs = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)) + settings.upgrade_hold_ms;
  }
  device.upgrading = peer.upgrading;
}

void mark_offline(layout::Device& device, std::int64_t now_ms) {
  device.online = false;
  device.inputReady = false;
  if (device.upgrading && now_ms >= 0 && static_cast<std::uint64_t>(now_ms) > device.upgradingUntilMs) {
    device.upgrading = false;
  }
}

// The peer carries the controller's key (matching is by key only); the key is public, so its claim
// refreshes the controller only from the controller's address, or once a pinned connection at the
// new address has succeeded.
void refresh_controller(layout::PairedController& controller, const LanPeer& peer, const AddressProof& proven) {
  if (!same_text_ignoring_case(controller.ip, peer.ip) && !proven_at(proven, peer, controller.transportPublicKey))
    return;
  std::string id = peer_device_id(peer);
  if (id != controller.id) controller.id = std::move(id);
  if (!layout::is_blank(peer.host)) controller.host = peer.host;
  if (!layout::is_blank(peer.ip)) controller.ip = peer.ip;
  if (!layout::is_blank(peer.name)) controller.name = peer.name;
  controller.protocolVersion = peer.protocol_version;
}

}  // namespace

std::string peer_device_id(const LanPeer& peer) { return layout::peer_device_id(peer.id, peer.name, peer.ip); }

std::uint16_t device_quic_port(const LanPeer& peer) {
  return layout::reachable_quic_port(peer.quic_port, peer.transport_port);
}

bool at_device_address(const layout::Device& device, const LanPeer& peer) {
  return !layout::is_blank(peer.ip) && trim(device.host) == peer.ip && device.transportPort == peer.transport_port &&
         device.quicPort == device_quic_port(peer);
}

bool controller_matches_peer(const layout::PairedController& controller, const LanPeer& peer) {
  if (!layout::is_blank(peer.id) && peer.id == controller.id) return true;
  if (controller.id == peer_device_id(peer)) return true;
  return !layout::is_blank(peer.transport_public_key) && peer.transport_public_key == controller.transportPublicKey;
}

bool holds_controller_key(const layout::PairedController& controller, const LanPeer& peer) {
  return !key_is_blank(controller.transportPublicKey) && peer.transport_public_key == controller.transportPublicKey;
}

bool may_be_paired_controller(const layout::PairedController& controller, const LanPeer& peer) {
  return controller_matches_peer(controller, peer) || same_text_ignoring_case(controller.name, peer.name) ||
         host_has_segment(controller.host, peer.host) || host_has_segment(peer.host, controller.host) ||
         same_text_ignoring_case(controller.ip, peer.ip);
}

void merge_peers(layout::LayoutState& layout, const std::vector<LanPeer>& peers, std::int64_t now_ms,
                 const DiscoverySettings& settings, const AddressProof& proven) {
  const std::string cluster = layout::trim_text(layout.clusterId);
  for (auto& device : layout.devices) {
    if (device.role == "local") {
      device.transportPort = layout.transportPort;
      device.quicPort = layout.quicPort;
      device.protocolVersion = 1;
      device.online = true;
      device.inputReady = false;
      continue;
    }
    auto match = std::find_if(peers.begin(), peers.end(),
                              [&](const LanPeer& peer) { return matches_device(device, peer, cluster); });
    if (match != peers.end()) {
      // A keyed device that is announced elsewhere stays as it is until the move is proven. A
      // device without a key has nothing to prove a move with: it follows only this machine's own
      // probes, never announcements, which any host can send in its name.
      const bool keyed = !key_is_blank(device.transportPublicKey);
      if (!keyed && !match->answered_probe) {
        mark_offline(device, now_ms);
      } else if (!keyed || at_device_address(device, *match) ||
                 proven_at(proven, *match, device.transportPublicKey)) {
        std::vector<layout::Screen> others;
        for (const auto& other : layout.devices) {
          if (&other != &device) others.insert(others.end(), other.screens.begin(), other.screens.end());
        }
        refresh_device(device, *match, now_ms, settings, others);
      }
    } else {
      mark_offline(device, now_ms);
    }
  }
  for (auto& controller : layout.pairedControllers) {
    auto match = std::find_if(peers.begin(), peers.end(),
                              [&](const LanPeer& peer) { return holds_controller_key(controller, peer); });
    if (match != peers.end()) refresh_controller(controller, *match, proven);
  }
}

void merge_peers_into_layout(Guarded<layout::LayoutState>& live_layout, PeerTable& table, const platform::Clock& clock,
                             const DiscoverySettings& settings, const AddressProof& proven) {
  const std::vector<LanPeer> snapshot = current_lan_peers(table, clock, settings.peers);
  const std::int64_t now = clock.now_ms();
  live_layout.update([&](layout::LayoutState& layout) { merge_peers(layout, snapshot, now, settings, proven); });
}

}  // namespace velto::discovery
