// The tunables of discovery, the transport, the probes and the pairing challenge, with the
// product's values as defaults; tests shorten them before discovery starts.
#pragma once

#include "discovery/pairing_challenge.hpp"
#include "discovery/probe_lan.hpp"
#include "discovery/settings.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::runtime {

struct NetworkSettings {
  discovery::DiscoverySettings discovery;
  transport::TransportSettings transport;
  discovery::ProbeTimings probes;
};

}  // namespace velto::runtime
