// Recognising discovered peers as devices and controllers of the layout, and carrying what the peer
// table knows into the live layout. The merge refreshes entries; it never adds, removes or re-keys one.
#pragma once

#include <cstdint>
#include <vector>

#include "common/guarded.hpp"
#include "discovery/peer_table.hpp"
#include "layout/records.hpp"
#include "platform/clock.hpp"

namespace velto::discovery {

// By id, by the peer's device id, or by the peer's non-blank key.
bool controller_matches_peer(const layout::PairedController& controller, const LanPeer& peer);
// controller_matches_peer, else by name, by host segments either way, or by ip.
bool matches_paired_controller(const layout::PairedController& controller, const LanPeer& peer);
// The layout id a discovered peer maps to.
std::string peer_device_id(const LanPeer& peer);

// The merge over a snapshot of peers; now_ms below 0 is an unreadable clock.
void merge_peers(layout::LayoutState& layout, const std::vector<LanPeer>& peers, std::int64_t now_ms,
                 const DiscoverySettings& settings = {});

// Copies the pruned table, then updates the live layout under its lock (never both locks at once).
void merge_peers_into_layout(Guarded<layout::LayoutState>& live_layout, PeerTable& table,
                             const platform::Clock& clock = platform::system_clock(),
                             const DiscoverySettings& settings = {});

}  // namespace velto::discovery
