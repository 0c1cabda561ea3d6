// LAN discovery. What it offers:
// - start.hpp: start_discovery / stop_discovery over a DiscoveryContext (the parts of the running
//   program it uses), DiscoveryState, the firewall step;
// - responder.hpp: the responder thread, is_peer_authorized, prewarm_peer_connection;
// - peer_table.hpp: the peer table (record_peer_seen, prune_stale_peers, current_lan_peers);
// - merge.hpp: merge_peers_into_layout and the peer matching rules;
// - local_peer.hpp: describe_local_peer, discovery packets (encode, send, decode, stamp);
// - directed_probe.hpp: probe_directed_targets;
// - targets.hpp, ports.hpp: broadcast and directed targets, bind_transport_port, candidate ports;
// - local_address.hpp: detect_local_address (cached 5 s), list_ipv4_interfaces, default_device_name;
// - host_text.hpp: host_candidates, split_host_and_port, same_ipv4_subnet, host_has_segment.
#pragma once

#include "discovery/directed_probe.hpp"
#include "discovery/host_text.hpp"
#include "discovery/local_address.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/merge.hpp"
#include "discovery/peer_table.hpp"
#include "discovery/ports.hpp"
#include "discovery/responder.hpp"
#include "discovery/settings.hpp"
#include "discovery/start.hpp"
#include "discovery/targets.hpp"
#include "discovery/udp_socket.hpp"
