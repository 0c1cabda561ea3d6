// The client's side of a server's "pair-request", and the pairing status of a layout.
#pragma once

#include <string>

#include "discovery/local_peer.hpp"
#include "discovery/pairing_challenge.hpp"
#include "layout/json.hpp"
#include "layout/records.hpp"

namespace velto::discovery {

// True when the request opens or refreshes the challenge and is to be answered with a
// "pair-challenge". Only a client answers, only servers ask; a paired client answers only servers
// that match one of its controllers, and replacing that controller still needs the code.
bool handle_pair_request(PairingChallengeSlot& slot, const layout::LayoutState& layout, const LanPeer& peer,
                         const std::string& sender_address);

PairingRole pairing_role(const layout::LayoutState& layout);
PairingStatus pairing_status(PairingChallengeSlot& slot, const layout::LayoutState& layout);

// {"state","code","requesterName","requesterIp","expiresAtMs","detail"}.
layout::Json pairing_status_json(const PairingStatus& status);

}  // namespace velto::discovery
