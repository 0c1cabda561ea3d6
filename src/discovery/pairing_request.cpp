/*
 * Decides on the client what becomes of a server's pair request, and turns the pairing status into
 * what the front end reads. A request passes the role check, then the match against the stored
 * controllers, and only then reaches the challenge slot, which the caller owns and which keeps
 * codes, counts and expiry. The status starts from the slot's own view and adds the stored
 * controller each request would replace; the callback for a new challenge gets its view by the
 * same path. The layout is only read, never changed.
 */
#include "discovery/pairing_request.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "discovery/host_text.hpp"
#include "discovery/merge.hpp"

namespace velto::discovery {
namespace {

// The controller a request would replace: the one with its id, else the first.
const layout::PairedController& replaced_controller(const std::vector<layout::PairedController>& controllers,
                                                    const PairingRequestView& request) {
  // The list must not be empty, since front() is the fallback. With controllers A and B, a request
  // with id B gets B, and one with id C gets A.
  const auto same_id = std::find_if(controllers.begin(), controllers.end(),
                                    [&](const layout::PairedController& c) { return c.id == request.requester_id; });
  return same_id == controllers.end() ? controllers.front() : *same_id;
}

}  // namespace

bool considers_pair_request(const layout::LayoutState& layout, const LanPeer& peer) {
  return layout.machineRole == "client" && peer.machine_role == "server";
}

bool is_foreign_pair_request(const layout::LayoutState& layout, const LanPeer& peer) {
  // With no stored controller nothing is foreign, so an unpaired client lets every server through
  // to the slot. Otherwise a single matching controller is enough.
  return !layout.pairedControllers.empty() &&
         std::none_of(layout.pairedControllers.begin(), layout.pairedControllers.end(),
                      [&](const layout::PairedController& controller) {
                        return may_be_paired_controller(controller, peer);
                      });
}

bool handle_pair_request(PairingChallengeSlot& slot, const layout::LayoutState& layout, const LanPeer& peer,
                         const std::string& sender_address, const ChallengeOpened& opened) {
  if (!considers_pair_request(layout, peer)) return false;
  const PairRequester requester{peer.id, peer.name, peer.host, sender_address, peer.transport_public_key,
                                peer.protocol_version};
  // Decided before the slot admits anything, so a server this client does not take uses up none of
  // the few challenge places (4 by default).
  if (is_foreign_pair_request(layout, peer)) {
    slot.note_ignored(requester);
    return false;
  }
  const auto outcome = slot.admit_request(requester);
  log::get(log::kLib)->debug("pair request from {} id={} -> {}", sender_address, escaped_text(peer.id),
                             accepted(outcome) ? "challenge" : "refused");
  // A repeated request gives kept: it returns true below and so is answered again, but opened is
  // not called a second time.
  if (outcome == PairRequestOutcome::opened && opened) {
    // Read through the layout's overload so that the view carries the controller fields. The slot
    // holds one challenge per address, so the address finds it. The lookup can miss, because the
    // slot may change between the two calls; then the callback is skipped.
    const auto status = pairing_status(slot, layout);
    const auto shown = std::find_if(status.requests.begin(), status.requests.end(),
                                    [&](const PairingRequestView& r) { return r.requester_ip == sender_address; });
    if (shown != status.requests.end()) opened(*shown);
  }
  return accepted(outcome);
}

PairingRole pairing_role(const layout::LayoutState& layout) {
  return {layout.machineRole == "client", !layout.pairedControllers.empty()};
}

PairingStatus pairing_status(PairingChallengeSlot& slot, const layout::LayoutState& layout) {
  auto status = slot.status(pairing_role(layout));
  // An unpaired client has nothing to compare with: the controller name stays empty and both flags
  // stay false.
  if (layout.pairedControllers.empty()) return status;
  for (auto& request : status.requests) {
    const auto& controller = replaced_controller(layout.pairedControllers, request);
    request.controller_name = controller.name.empty() ? controller.id : controller.name;
    // Addresses are compared as text without regard to case, so an IPv6 address written in
    // capitals is no difference.
    request.address_differs = !same_text_ignoring_case(controller.ip, request.requester_ip);
    // A controller stored without a key never reports a difference. A blank stored key against K1
    // gives false, and K1 against K2 gives true.
    request.key_differs = !is_blank(controller.transportPublicKey) &&
                          trim(controller.transportPublicKey) != trim(request.requester_key);
  }
  return status;
}

// Copies the status under the front end's key names. A request's id and key are left out, so the
// reader sees only what was derived from them: the controller name and the flags.
layout::Json pairing_status_json(const PairingStatus& status) {
  layout::Json json = layout::Json::object();
  json["state"] = status.state;
  json["code"] = status.code;
  json["requesterName"] = status.requester_name;
  json["requesterIp"] = status.requester_ip;
  json["expiresAtMs"] = status.expires_at_ms;
  json["detail"] = status.detail;
  layout::Json requests = layout::Json::array();
  for (const auto& request : status.requests) {
    layout::Json entry = layout::Json::object();
    entry["code"] = request.code;
    entry["requesterName"] = request.requester_name;
    entry["requesterIp"] = request.requester_ip;
    entry["expiresAtMs"] = request.expires_at_ms;
    entry["controllerName"] = request.controller_name;
    entry["addressDiffers"] = request.address_differs;
    entry["keyDiffers"] = request.key_differs;
    entry["wrongCodes"] = request.wrong_codes;
    entry["wrongCodeLimit"] = request.wrong_code_limit;
    requests.push_back(std::move(entry));
  }
  json["requests"] = std::move(requests);
  // Without a pause the key is written as null rather than left out, so it is present either way;
  // unproven below follows the same rule.
  if (status.pause) {
    layout::Json sources = layout::Json::array();
    for (const auto& source : status.pause->sources)
      sources.push_back({{"requesterIp", source.requester_ip}, {"wrongCodes", source.wrong_codes}});
    json["pause"] = {{"untilMs", status.pause->until_ms},
                     {"wrongCodes", status.pause->wrong_codes},
                     {"sources", std::move(sources)}};
  } else {
    json["pause"] = nullptr;
  }
  // The lists are written even when empty, as empty arrays.
  layout::Json lockouts = layout::Json::array();
  for (const auto& lockout : status.lockouts)
    lockouts.push_back({{"requesterIp", lockout.requester_ip},
                        {"requesterName", lockout.requester_name},
                        {"untilMs", lockout.until_ms}});
  json["lockouts"] = std::move(lockouts);
  layout::Json ignored = layout::Json::array();
  for (const auto& request : status.ignored)
    ignored.push_back({{"requesterName", request.requester_name},
                       {"requesterIp", request.requester_ip},
                       {"atMs", request.at_ms}});
  json["ignoredRequests"] = std::move(ignored);
  if (const auto& unproven = status.unproven) {
    json["unproven"] = {{"requests", unproven->requests},         {"addresses", unproven->addresses},
                        {"requesterIp", unproven->requester_ip},   {"requesterName", unproven->requester_name},
                        {"reason", unproven->reason},              {"quicPort", unproven->quic_port},
                        {"sinceMs", unproven->since_ms},           {"atMs", unproven->at_ms}};
  } else {
    json["unproven"] = nullptr;
  }
  return json;
}

}  // namespace velto::discovery
