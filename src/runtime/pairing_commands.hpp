// The front end's discovery and pairing commands on AppRuntime, each answering its JSON record or
// an error text: scan_lan_peers, probe_lan_peer, request_lan_pairing, confirm_lan_pairing (server),
// dismiss_pairing_request, reset_pairing (client). Every one but the last two first makes sure
// discovery and the transport run; the transport's stream handler takes the client's side of a
// pairing confirmation.
#pragma once

#include <string>

#include "common/result.hpp"
#include "discovery/scan_result.hpp"
#include "discovery/start.hpp"
#include "layout/json.hpp"
#include "runtime/app_runtime.hpp"

namespace velto::runtime {

// The discovery context over AppRuntime's parts, with the pairing handlers.
discovery::DiscoveryContext discovery_context(AppRuntime& app);
// start_discovery on AppRuntime; a call while discovery runs changes nothing.
Status ensure_discovery(AppRuntime& app);
// Stops the responder and the transport.
void stop_network(AppRuntime& app);

// The transport's handlers: the datagram gate in front of the receiving side of input, and the
// stream dispatch.
discovery::IncomingHandlers incoming_handlers(AppRuntime& app);

// LanScanResult JSON. Blocks for the scan's listening time (the command surface runs it as a task).
Result<layout::Json> scan_lan_peers(AppRuntime& app);
// The answering LanPeer's JSON.
Result<layout::Json> probe_lan_peer(AppRuntime& app, const std::string& host);
// The challenging client's LanPeer JSON.
Result<layout::Json> request_lan_pairing(AppRuntime& app, const std::string& host);
// The client's LanPeer JSON as the confirming probe saw it.
Result<layout::Json> confirm_lan_pairing(AppRuntime& app, const std::string& host, const std::string& code);
// Drops the pending challenge; answers the runtime status.
Result<layout::Json> dismiss_pairing_request(AppRuntime& app);
// Forgets every paired controller, writes layout.json, drops the challenge and restarts the
// runtime; answers the AppSnapshot.
Result<layout::Json> reset_pairing(AppRuntime& app);

// The discovery record of the runtime status: this machine with the running transport's key and
// port, and the fresh peers of the table.
discovery::LanScanResult discovery_status(AppRuntime& app, const layout::LayoutState& layout);

}  // namespace velto::runtime
