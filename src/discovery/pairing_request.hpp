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

// Whether a client looks at a server's "pair-request" at all: only a client does, only servers ask.
bool considers_pair_request(const layout::LayoutState& layout, const LanPeer& peer);
// Whether a paired client takes no request from the peer: it matches none of the controllers.
bool is_foreign_pair_request(const layout::LayoutState& layout, const LanPeer& peer);

// For a request whose key was proven at sender_address: true when it opens or refreshes a
// challenge and is to be answered with a "pair-challenge". A paired client answers only servers
// that match one of its controllers (replacing that controller still needs the code); another
// server's request is noted for the status, which shows it, and not answered.
bool handle_pair_request(PairingChallengeSlot& slot, const layout::LayoutState& layout, const LanPeer& peer,
                         const std::string& sender_address, const ChallengeOpened& opened = {});

PairingRole pairing_role(const layout::LayoutState& layout);
// On a paired client each pending request names the controller it would replace, and whether its
// address or key differs from that controller's.
PairingStatus pairing_status(PairingChallengeSlot& slot, const layout::LayoutState& layout);

// {"state","code","requesterName","requesterIp","expiresAtMs","detail","requests","pause","lockouts",
// "ignoredRequests","unproven"}; each request {"code","requesterName","requesterIp","expiresAtMs",
// "controllerName","addressDiffers","keyDiffers","wrongCodes","wrongCodeLimit"}; "pause" null or {"untilMs","wrongCodes","sources":
// [{"requesterIp","wrongCodes"}]}; each lockout {"requesterIp","requesterName","untilMs"}; each
// ignored request {"requesterName","requesterIp","atMs"}; "unproven" null or {"requests","addresses",
// "requesterIp","requesterName","reason","quicPort","sinceMs","atMs"}.
layout::Json pairing_status_json(const PairingStatus& status);

}  // namespace velto::discovery
