// Recognising discovered peers as devices and controllers of the layout, and carrying what the peer
// table knows into the live layout. The merge refreshes entries; it never adds, removes or re-keys one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "discovery/peer_table.hpp"
#include "layout/records.hpp"
#include "platform/clock.hpp"

namespace velto::discovery {

// By id, by the peer's device id, or by the peer's non-blank key.
bool controller_matches_peer(const layout::PairedController& controller, const LanPeer& peer);
// The peer carries the controller's non-blank stored key: the only match that refreshes a controller
// or counts it seen.
bool holds_controller_key(const layout::PairedController& controller, const LanPeer& peer);
// controller_matches_peer, else by name, by host segments either way, or by ip: a pair request that
// may be the controller's own (a re-pair with a new key) rather than a stranger's.
bool may_be_paired_controller(const layout::PairedController& controller, const LanPeer& peer);
// The layout id a discovered peer maps to.
std::string peer_device_id(const LanPeer& peer);

// Whether a connection pinned to the key has succeeded at the peer's announced address. Announcements
// are claims: the address of a keyed device or a controller moves only once this holds.
using AddressProof = std::function<bool(const LanPeer& peer, const std::string& key)>;

// The merge over a snapshot of peers; now_ms below 0 is an unreadable clock. Without a proof no
// keyed device or controller moves to another address; a device without a key is online only
// while a probe of this machine's is answered for it.
void merge_peers(layout::LayoutState& layout, const std::vector<LanPeer>& peers, std::int64_t now_ms,
                 const DiscoverySettings& settings = {}, const AddressProof& proven = {});

// Copies the pruned table, then updates the live layout under its lock (never both locks at once).
void merge_peers_into_layout(Guarded<layout::LayoutState>& live_layout, PeerTable& table,
                             const platform::Clock& clock = platform::system_clock(),
                             const DiscoverySettings& settings = {}, const AddressProof& proven = {});

// Whether the peer announces the address the device already has (host, discovery and QUIC port).
bool at_device_address(const layout::Device& device, const LanPeer& peer);
// The QUIC port a device gets from a peer's announcement.
std::uint16_t device_quic_port(const LanPeer& peer);

}  // namespace velto::discovery
