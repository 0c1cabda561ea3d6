// The peer table: one LanPeer per peer id, at most 128, each dropped 90 s after it was last heard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "discovery/settings.hpp"
#include "platform/clock.hpp"
#include "protocol/discovery_packets.hpp"

namespace velto::discovery {

using protocol::LanPeer;
using PeerTable = Guarded<std::vector<LanPeer>>;

// now minus last_seen_ms, 0 when last_seen_ms lies in the future.
std::uint64_t peer_age_ms(const LanPeer& peer, std::uint64_t now);

// Logs and removes the stale entries of a list, keeping the order of the rest.
void remove_stale_peers(std::vector<LanPeer>& list, std::uint64_t now, const PeerTableSettings& settings = {});

// The entry as readers see it. A record that says the peer takes no input, asks to be paired,
// stopped sharing or speaks another protocol version than 1 (which takes its edges away) is a claim
// any host can forge, also from the peer's own address; such a word counts once no record has said
// otherwise for settings.flag_hold_ms (or none ever did), so a forger cannot hold it while the peer
// announces. The other way round counts at once.
LanPeer judged_peer(LanPeer entry, std::uint64_t now, const PeerTableSettings& settings = {});

// Whether an entry held for an id may be replaced by a peer announcing another key.
enum class HeldKey {
  kept,      // no: the first key heard for an id holds until the entry goes stale
  replaced,  // yes: the peer carries the key stored for that id in the layout
};

// Inserts or replaces a peer by id (stale entries go first; a full list loses its oldest entry not
// `saved`, else its oldest, whose slot the last entry fills), keeping when the entry's records last said each flag's other
// side, and keeping the entry's screens while its records keep saying them (settings.flag_hold_ms). Used for the shared table and for private reply lists.
void record_peer_seen(std::vector<LanPeer>& list, LanPeer peer, const platform::Clock& clock = platform::system_clock(),
                      const PeerTableSettings& settings = {}, HeldKey held = HeldKey::kept);

void record_discovered_peer(PeerTable& table, LanPeer peer, const platform::Clock& clock = platform::system_clock(),
                            const PeerTableSettings& settings = {}, HeldKey held = HeldKey::kept);
// Drops the entries heard from `ip`: what they told no longer stands, and the peer shows again
// once discovery hears it anew.
void forget_peers_at(PeerTable& table, const std::string& ip);
void prune_stale_peers(PeerTable& table, const platform::Clock& clock = platform::system_clock(),
                       const PeerTableSettings& settings = {});
// Judged copies (judged_peer) of the table's entries after pruning, in table order.
std::vector<LanPeer> current_lan_peers(PeerTable& table, const platform::Clock& clock = platform::system_clock(),
                                       const PeerTableSettings& settings = {});
// Judged copies of the entries other than the local id that are fresh at now; the caller holds the lock.
std::vector<LanPeer> fresh_discovered_peers(const std::vector<LanPeer>& entries, const std::string& local_id,
                                            std::uint64_t now, const PeerTableSettings& settings = {});

}  // namespace velto::discovery
