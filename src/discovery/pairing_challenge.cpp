#include "discovery/pairing_challenge.hpp"

#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "discovery/host_text.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {
namespace {

using Monotonic = platform::Clock::Monotonic;

constexpr const char* kPairedDetail = "客户端已配对，只对白名单服务端响应。";
constexpr const char* kRequestedDetail = "服务端正在请求配对，请在服务端输入此验证码。";
constexpr const char* kAvailableDetail = "客户端等待服务端发起配对。";

std::uint64_t shown_expiry_ms(std::int64_t wall_ms, const PairingSettings& settings) {
  const auto validity = static_cast<std::uint64_t>(settings.challenge_validity.count());
  if (wall_ms < 0) return validity;
  const auto now = static_cast<std::uint64_t>(wall_ms);
  if (now > std::numeric_limits<std::uint64_t>::max() - validity) return std::numeric_limits<std::uint64_t>::max();
  return now + validity;
}

bool is_live(const PairingChallenge& challenge, Monotonic now) { return now < challenge.expires_at; }

// Drops expired challenges, ended lockouts with their counts, counts quiet for a whole window, and
// wrong codes older than the window.
void forget_old(PairingState& state, Monotonic now, const PairingSettings& settings) {
  std::erase_if(state.challenges, [&](const PairingChallenge& challenge) { return !is_live(challenge, now); });
  std::erase_if(state.requesters, [&](const RequesterRecord& record) {
    if (record.locked_until) return now >= *record.locked_until;
    return now - record.last_wrong >= settings.flood_window;
  });
  while (!state.recent_wrong_codes.empty() && now - state.recent_wrong_codes.front() >= settings.flood_window)
    state.recent_wrong_codes.pop_front();
}

bool flooded(const PairingState& state, const PairingSettings& settings) {
  return state.recent_wrong_codes.size() >= settings.flood_wrong_codes;
}

RequesterRecord* find_record(PairingState& state, std::string_view address, std::string_view key) {
  const auto found = std::find_if(state.requesters.begin(), state.requesters.end(), [&](const RequesterRecord& r) {
    return r.address == address && r.transport_key == key;
  });
  return found == state.requesters.end() ? nullptr : &*found;
}

RequesterRecord& record_for(PairingState& state, std::string_view address, std::string_view key,
                            const PairingSettings& settings) {
  if (auto* known = find_record(state, address, key)) return *known;
  if (!state.requesters.empty() && state.requesters.size() >= settings.max_requesters) {
    // Quiet counts go before lockouts, and lockouts that end soonest before longer ones.
    const auto first_to_go = std::min_element(
        state.requesters.begin(), state.requesters.end(), [](const RequesterRecord& a, const RequesterRecord& b) {
          if (a.locked_until.has_value() != b.locked_until.has_value()) return !a.locked_until.has_value();
          return a.locked_until ? *a.locked_until < *b.locked_until : a.last_wrong < b.last_wrong;
        });
    state.requesters.erase(first_to_go);
  }
  return state.requesters.emplace_back(RequesterRecord{std::string(address), std::string(key), 0, {}, std::nullopt});
}

// A locked-out requester, or one with a wrong code while wrong codes flood in, is not checked.
bool is_refused(PairingState& state, std::string_view address, std::string_view key,
                const PairingSettings& settings) {
  if (const auto* record = find_record(state, address, key); record && record->locked_until) return true;
  if (!flooded(state, settings)) return false;
  return std::any_of(state.requesters.begin(), state.requesters.end(),
                     [&](const RequesterRecord& record) { return record.address == address; });
}

PairingChallenge* challenge_at(PairingState& state, std::string_view address) {
  const auto found = std::find_if(state.challenges.begin(), state.challenges.end(),
                                  [&](const PairingChallenge& c) { return c.requester_address == address; });
  return found == state.challenges.end() ? nullptr : &*found;
}

void take_requester_details(PairingChallenge& challenge, const PairRequester& requester) {
  challenge.requester_host = requester.host;
  challenge.requester_transport_key = requester.transport_key;
  challenge.requester_protocol_version = requester.protocol_version;
}

void remove_challenge_at(PairingState& state, std::string_view address) {
  std::erase_if(state.challenges, [&](const PairingChallenge& c) { return c.requester_address == address; });
}

PairingRequestView request_view(const PairingChallenge& challenge) {
  PairingRequestView view;
  view.code = challenge.code;
  view.requester_id = challenge.requester_id;
  view.requester_name = challenge.requester_name;
  view.requester_ip = challenge.requester_address;
  view.requester_key = challenge.requester_transport_key;
  view.expires_at_ms = challenge.expires_at_ms;
  return view;
}

}  // namespace

bool accepted(PairRequestOutcome outcome) {
  return outcome == PairRequestOutcome::opened || outcome == PairRequestOutcome::kept;
}

PairRequestOutcome admit_pair_request(PairingState& state, const PairRequester& requester, Monotonic now,
                                      std::int64_t wall_ms, const PairingCodeSource& codes,
                                      const PairingSettings& settings) {
  forget_old(state, now, settings);
  if (is_refused(state, requester.address, requester.transport_key, settings))
    return PairRequestOutcome::refused_locked;
  // The id is public (the server announces it), so the address tells requesters apart; asking again
  // keeps the code and the count, so the code typed on the server stays the one shown.
  if (auto* live = challenge_at(state, requester.address)) {
    if (live->requester_id != requester.id) return PairRequestOutcome::refused_busy;
    take_requester_details(*live, requester);
    return PairRequestOutcome::kept;
  }
  if (state.challenges.size() >= settings.max_pending) return PairRequestOutcome::refused_busy;

  auto code = codes();
  if (!code) {
    log::get(log::kLib)->error("pairing challenge not opened: {}", code.error());
    return PairRequestOutcome::refused_no_code;
  }
  PairingChallenge challenge;
  challenge.code = std::move(code.value());
  challenge.requester_id = requester.id;
  challenge.requester_name = requester.name;
  challenge.requester_address = requester.address;
  challenge.expires_at = now + settings.challenge_validity;
  challenge.expires_at_ms = shown_expiry_ms(wall_ms, settings);
  take_requester_details(challenge, requester);
  state.challenges.push_back(std::move(challenge));
  return PairRequestOutcome::opened;
}

CodeCheckResult check_pairing_code(PairingState& state, std::string_view peer_id, std::string_view peer_key,
                                   std::string_view peer_address, std::string_view trimmed_code, Monotonic now,
                                   const PairingSettings& settings) {
  forget_old(state, now, settings);
  auto* challenge = challenge_at(state, peer_address);
  if (!challenge) return {CodeCheck::expired, std::nullopt};
  const bool key_pinned = !is_blank(challenge->requester_transport_key);
  // Id and key are claims; the address is where the challenge was sent. Anything else is refused
  // without counting, so no other host can spend the requester's guesses.
  if (peer_id != challenge->requester_id || (key_pinned && peer_key != challenge->requester_transport_key))
    return {CodeCheck::source_mismatch, std::nullopt};
  if (is_refused(state, peer_address, peer_key, settings)) return {CodeCheck::locked, std::nullopt};
  if (trimmed_code == challenge->code) {
    CodeCheckResult result{CodeCheck::accepted, *challenge};
    remove_challenge_at(state, peer_address);
    return result;
  }

  const bool flood = flooded(state, settings);
  auto& record = record_for(state, peer_address, peer_key, settings);
  if (record.wrong_codes < std::numeric_limits<std::uint8_t>::max()) ++record.wrong_codes;
  record.last_wrong = now;
  if (challenge->wrong_codes < std::numeric_limits<std::uint8_t>::max()) ++challenge->wrong_codes;
  state.recent_wrong_codes.push_back(now);
  while (state.recent_wrong_codes.size() > settings.flood_wrong_codes) state.recent_wrong_codes.pop_front();
  if (flood || record.wrong_codes >= settings.wrong_code_limit) {
    record.locked_until = now + settings.lockout;
    log::get(log::kLib)->warn(
        "pairing requester locked out after {} wrong codes{} requester={} address={}; refusing it for {} s",
        record.wrong_codes, flood ? " while wrong codes flood in" : "", peer_id, peer_address,
        std::chrono::duration_cast<std::chrono::seconds>(settings.lockout).count());
    remove_challenge_at(state, peer_address);
  }
  return {CodeCheck::wrong_code, std::nullopt};
}

PairingStatus pairing_status(PairingState& state, PairingRole role, Monotonic now) {
  PairingStatus status;
  if (!role.is_client) {
    status.state = "idle";
    return status;
  }
  std::erase_if(state.challenges, [&](const PairingChallenge& challenge) { return !is_live(challenge, now); });
  // A paired client shows a request as an unpaired one does: confirming it replaces the controller.
  if (!state.challenges.empty()) {
    const auto& first = state.challenges.front();
    status.state = "requested";
    status.code = first.code;
    status.requester_name = first.requester_name;
    status.requester_ip = first.requester_address;
    status.expires_at_ms = first.expires_at_ms;
    status.detail = kRequestedDetail;
    for (const auto& challenge : state.challenges) status.requests.push_back(request_view(challenge));
    return status;
  }
  status.state = role.has_controllers ? "paired" : "available";
  status.detail = role.has_controllers ? kPairedDetail : kAvailableDetail;
  return status;
}

PairingChallengeSlot::PairingChallengeSlot(PairingCodeSource codes, PairingSettings settings,
                                           const platform::Clock& clock)
    : codes_(std::move(codes)), settings_(settings), clock_(clock) {
  if (!codes_) codes_ = [] { return layout::random_pairing_code(); };
}

PairRequestOutcome PairingChallengeSlot::admit_request(const PairRequester& requester) {
  const auto now = clock_.monotonic();
  const auto wall_ms = clock_.now_ms();
  const auto settings = settings_.copy();
  return state_.update([&](PairingState& state) {
    const auto outcome = admit_pair_request(state, requester, now, wall_ms, codes_, settings);
    if (outcome == PairRequestOutcome::refused_locked)
      log::get(log::kLib)->info("pair request refused while its requester is locked out requester={} address={}",
                                requester.id, requester.address);
    return outcome;
  });
}

CodeCheckResult PairingChallengeSlot::check_code(std::string_view peer_id, std::string_view peer_key,
                                                 std::string_view peer_address, std::string_view trimmed_code) {
  const auto now = clock_.monotonic();
  const auto settings = settings_.copy();
  return state_.update([&](PairingState& state) {
    return check_pairing_code(state, peer_id, peer_key, peer_address, trimmed_code, now, settings);
  });
}

PairingStatus PairingChallengeSlot::status(PairingRole role) {
  const auto now = clock_.monotonic();
  return state_.update([&](PairingState& state) { return pairing_status(state, role, now); });
}

void PairingChallengeSlot::clear() {
  state_.update([](PairingState& state) { state.challenges.clear(); });
}

std::optional<PairingChallenge> PairingChallengeSlot::pending() const {
  return state_.read([](const PairingState& state) -> std::optional<PairingChallenge> {
    if (state.challenges.empty()) return std::nullopt;
    return state.challenges.front();
  });
}

std::vector<PairingChallenge> PairingChallengeSlot::pending_all() const {
  return state_.read([](const PairingState& state) { return state.challenges; });
}

}  // namespace velto::discovery
