// The discovery responder: the thread that announces this machine, answers its peers, keeps the
// peer table fresh and merges it into the layout.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/merge.hpp"
#include "discovery/pair_request_proofs.hpp"
#include "discovery/pairing_challenge.hpp"
#include "discovery/peer_table.hpp"
#include "discovery/settings.hpp"
#include "discovery/udp_socket.hpp"
#include "layout/records.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::discovery {

// Decides a "pair-request" whose requester proved its key at its address (layout copy, requesting
// peer, sender's address text); true answers it with a "pair-challenge".
using PairRequestHandler =
    std::function<bool(const layout::LayoutState& layout, const LanPeer& peer, const std::string& sender)>;

// What the responder shares with the rest of the program.
struct ResponderShared {
  Guarded<layout::LayoutState>& layout;
  PeerTable& peers;
  std::atomic<bool>& receive_only;
  std::atomic<bool>& upgrading;
  std::atomic<bool>& sharing;  // the runtime is started
  std::atomic<std::uint64_t>& transport_packets;
  PairRequestHandler handle_pair_request;  // empty: every request is refused
  std::function<void()> show_main_window;  // asks the main thread; must not wait
  const platform::Clock& clock;
  DiscoverySettings settings;
  // Proves pair requests; empty: the handshakes of the context's transport.
  std::shared_ptr<HandshakeProver> prover = {};
  // Told of each considered pair request left unproven; may be empty.
  std::function<void(const UnprovenPairRequest&)> note_unproven = {};
};

struct ResponderContext {
  UdpSocket socket;
  std::vector<std::string> broadcast_targets;
  transport::QuicTransportHandle transport;
  std::uint16_t desired_port = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  ResponderShared shared;
};

// The thread body; returns when the stop flag is set (the socket closes with the context).
void run_discovery_responder(ResponderContext context);

// Whether a "probe" or "announce" from the peer is answered with a "reply".
bool is_peer_authorized(const layout::LayoutState& layout, const LanPeer& peer);

// Whether a received peer goes into the peer table: one of our cluster, or one that asks a server
// to be paired.
bool is_peer_recorded(const layout::LayoutState& layout, const LanPeer& peer);

enum class PeerAdmission {
  refused,      // not recorded: not ours, or it claims a saved device's id with another key
  recorded,     // recorded, unless the table holds another key for its id
  recorded_keyed,  // recorded over whatever the table holds: it carries the stored key for its id
};
PeerAdmission admit_discovered_peer(const layout::LayoutState& layout, const LanPeer& peer);

// The saved device or controller whose stored (non-blank) key the peer carries.
struct KeyedEntry {
  std::string id;
  std::string key;
  bool at_stored_address = false;  // the peer announces the address the entry already has
  bool from_stored_ip = false;     // the peer's ip is the one the entry already has (ports aside)
};
std::optional<KeyedEntry> keyed_entry_for(const layout::LayoutState& layout, const LanPeer& peer);

// Whether the peer carries a saved device's or controller's key from another ip than the stored one
// while no connection pinned to that key has succeeded at its address (`proven`): such a record is
// any host's claim and is not recorded. The proving connection is the prewarm's.
bool unproven_move(const layout::LayoutState& layout, const LanPeer& peer, const AddressProof& proven);

// Whether to open a QUIC connection to the peer now: only to a saved device or controller with the
// key stored for it, when it carries input or when its announced address needs proving.
std::optional<KeyedEntry> prewarm_target(const layout::LayoutState& layout, const LanPeer& peer);

// An empty datagram to the peer's announced QUIC address pinned to the key, so its connection
// opens early (and proves the address).
void prewarm_peer_connection(const transport::QuicTransportHandle& handle, const LanPeer& peer, const std::string& key);

// A peer announced from the address and pinned to the key has answered a connection there.
bool peer_address_proven(const transport::QuicTransportHandle& handle, const LanPeer& peer, const std::string& key);
// peer_address_proven on the handle, as merges and unproven_move take it.
AddressProof address_proof(const transport::QuicTransportHandle& handle);

}  // namespace velto::discovery
