// The client's side of a server's "pair-request", and the pairing status of a layout.
#pragma once

#include <functional>
#include <string>

#include "discovery/local_peer.hpp"
#include "discovery/pairing_challenge.hpp"
#include "layout/json.hpp"
#include "layout/records.hpp"

namespace velto::discovery {

// Told of a challenge just opened (not of a refreshed one), with the code it shows.
using ChallengeOpened = std::function<void(const PairingRequestView& request)>;

// True when the request opens or refreshes a challenge and is to be answered with a
// "pair-challenge". Only a client answers, only servers ask; a paired client answers only servers
// that match one of its controllers, and replacing that controller still needs the code.
bool handle_pair_request(PairingChallengeSlot& slot, const layout::LayoutState& layout, const LanPeer& peer,
                         const std::string& sender_address, const ChallengeOpened& opened = {});

PairingRole pairing_role(const layout::LayoutState& layout);
// On a paired client each pending request names the controller it would replace, and whether its
// address or key differs from that controller's.
PairingStatus pairing_status(PairingChallengeSlot& slot, const layout::LayoutState& layout);

// {"state","code","requesterName","requesterIp","expiresAtMs","detail","requests"}; each request
// {"code","requesterName","requesterIp","expiresAtMs","controllerName","addressDiffers","keyDiffers"}.
layout::Json pairing_status_json(const PairingStatus& status);

}  // namespace velto::discovery
