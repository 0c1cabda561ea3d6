// The directed probe of saved hosts that every announcement pass sends from a socket of its own.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "discovery/local_peer.hpp"
#include "discovery/settings.hpp"

namespace velto::discovery {

// Whether a reply to one of our probes or scans counts: a peer of our cluster, or one that asks to
// be paired when we are a server. Its own packets are refused by stamp_received_peer before.
bool accepts_discovery_answer(const LanPeer& local, const LanPeer& peer);

// Sends "probe" to every target from a fresh socket, listens for the answers and returns the
// accepted peers, one per id; never fails. Listens no longer once `stop` (when given) is set: the
// responder's stop waits at most one read of the socket.
std::vector<LanPeer> probe_directed_targets(const LanPeer& local, const std::vector<std::string>& targets,
                                            const DiscoverySettings& settings = {},
                                            const platform::Clock& clock = platform::system_clock(),
                                            const std::atomic<bool>* stop = nullptr);

}  // namespace velto::discovery
