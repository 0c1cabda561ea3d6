// LAN discovery. What it offers so far:
// - ports.hpp: bind_transport_port (the discovery port search), candidate_discovery_ports;
// - local_address.hpp: detect_local_address (cached 5 s), list_ipv4_interfaces, default_device_name;
// - host_text.hpp: host_candidates, split_host_and_port, same_ipv4_subnet, host_has_segment.
#pragma once

#include "discovery/host_text.hpp"
#include "discovery/local_address.hpp"
#include "discovery/ports.hpp"
#include "discovery/udp_socket.hpp"
