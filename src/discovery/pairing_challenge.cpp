/*
 * Opens one pairing code per requesting address, judges the codes typed back, and turns the result
 * into a status for display. The rules are free functions over a plain PairingState, with time and
 * settings passed in; PairingChallengeSlot reads the clock, copies the settings and runs a rule
 * inside one update of its shared state. A request goes through admit_pair_request, which opens or
 * keeps a challenge. A typed code then goes through check_pairing_code, which consumes the
 * challenge on a match or charges the miss to the requester's record, the challenge and a budget
 * shared by all requesters. Monotonic time decides what has expired; wall-clock values only fill
 * the reported times.
 */
#include "discovery/pairing_challenge.hpp"

#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "discovery/host_text.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {
namespace {

using Monotonic = platform::Clock::Monotonic;

constexpr const char* kPairedDetail = "客户端已配对，只对白名单服务端响应。";
constexpr const char* kRequestedDetail = "服务端正在请求配对，请在服务端输入此验证码。";
constexpr const char* kAvailableDetail = "客户端等待服务端发起配对。";
// A paired client shows the other servers that asked for this long.
constexpr std::size_t kIgnoredShown = 4;
// Requests left unproven are shown until a minute passes without one.
constexpr std::chrono::seconds kUnprovenShown{60};

// Clamps at both ends instead of wrapping: 1000 plus 500 ms gives 1500, 1000 plus -200 ms stays
// 1000, a negative wall clock counts as 0, and a sum past the maximum becomes the maximum.
std::uint64_t wall_after(std::int64_t wall_ms, std::chrono::milliseconds after) {
  const auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(after.count(), 0));
  if (wall_ms < 0) return span;
  const auto now = static_cast<std::uint64_t>(wall_ms);
  if (now > std::numeric_limits<std::uint64_t>::max() - span) return std::numeric_limits<std::uint64_t>::max();
  return now + span;
}

// The wall-clock time of a monotonic instant, seen at now.
std::uint64_t wall_at(Monotonic instant, Monotonic now, std::int64_t wall_ms) {
  // With the wall clock at 100000 ms, an instant 30 s ahead becomes 130000. An instant already
  // past gives the present wall time, since wall_after treats a negative span as zero.
  return wall_after(wall_ms, std::chrono::duration_cast<std::chrono::milliseconds>(instant - now));
}

// The end is exclusive: at exactly expires_at the challenge is over.
bool is_live(const PairingChallenge& challenge, Monotonic now) { return now < challenge.expires_at; }

// Drops expired challenges, ended lockouts with their counts, counts quiet for a whole lockout,
// wrong codes that left the budget's window, and ignored requests shown long enough.
void forget_old(PairingState& state, Monotonic now, const PairingSettings& settings) {
  std::erase_if(state.challenges, [&](const PairingChallenge& challenge) { return !is_live(challenge, now); });
  // A locked record goes only when its lockout ends, and takes its count with it, so the requester
  // then starts from zero. An unlocked one goes after a quiet stretch measured from its latest
  // wrong code, so each further miss restarts that wait.
  std::erase_if(state.requesters, [&](const RequesterRecord& record) {
    if (record.locked_until) return now >= *record.locked_until;
    return now - record.last_wrong >= settings.lockout;
  });
  // Entries are appended as codes are judged, so dropping from the front can stop at the first one
  // still inside the window.
  while (!state.budget_spent.empty() && now - state.budget_spent.front().at >= settings.budget_window)
    state.budget_spent.pop_front();
  std::erase_if(state.ignored,
                [&](const IgnoredRequest& ignored) { return now - ignored.seen >= settings.challenge_validity; });
}

bool budget_spent(const PairingState& state, const PairingSettings& settings) {
  return state.budget_spent.size() >= settings.wrong_code_budget;
}

// Address and key identify a record together, so another key at the same address has its own
// count. The pointer aims into state.requesters and must not be kept across an insertion or
// removal there.
RequesterRecord* find_record(PairingState& state, std::string_view address, std::string_view key) {
  const auto found = std::find_if(state.requesters.begin(), state.requesters.end(), [&](const RequesterRecord& r) {
    return r.address == address && r.transport_key == key;
  });
  return found == state.requesters.end() ? nullptr : &*found;
}

// Each record holds a wrong code the budget's window still counts (or a lockout no longer than
// that window), so there are never more of them than the budget allows wrong codes.
RequesterRecord& record_for(PairingState& state, std::string_view address, std::string_view key) {
  if (auto* known = find_record(state, address, key)) return *known;
  // The count starts at zero and last_wrong is unset. The caller has to set last_wrong, because
  // forget_old measures the quiet time from it.
  return state.requesters.emplace_back(
      RequesterRecord{std::string(address), std::string(key), {}, 0, {}, std::nullopt});
}

// Takes no time argument: a lockout that is present counts as running. Call forget_old first, or
// an ended lockout would still refuse.
bool is_locked(PairingState& state, std::string_view address, std::string_view key) {
  const auto* record = find_record(state, address, key);
  return record != nullptr && record->locked_until.has_value();
}

// admit_pair_request keeps at most one challenge per address, so the first match is the only one.
// The pointer is void once a challenge is added or removed.
PairingChallenge* challenge_at(PairingState& state, std::string_view address) {
  const auto found = std::find_if(state.challenges.begin(), state.challenges.end(),
                                  [&](const PairingChallenge& c) { return c.requester_address == address; });
  return found == state.challenges.end() ? nullptr : &*found;
}

// Copies only what the requester says about itself. Code, key, address and expiry are left alone,
// so asking again neither changes the code nor prolongs it.
void take_claims(PairingChallenge& challenge, const PairRequester& requester) {
  challenge.requester_id = requester.id;
  challenge.requester_name = requester.name;
  challenge.requester_host = requester.host;
  challenge.requester_protocol_version = requester.protocol_version;
}

void remove_challenge_at(PairingState& state, std::string_view address) {
  std::erase_if(state.challenges, [&](const PairingChallenge& c) { return c.requester_address == address; });
}

PairingRequestView request_view(PairingState& state, const PairingChallenge& challenge,
                                const PairingSettings& settings) {
  PairingRequestView view;
  view.code = challenge.code;
  view.requester_id = challenge.requester_id;
  view.requester_name = challenge.requester_name;
  view.requester_ip = challenge.requester_address;
  view.requester_key = challenge.requester_transport_key;
  view.expires_at_ms = challenge.expires_at_ms;
  // The count comes from the requester's record, not from the challenge: the record carries over
  // to a later challenge and is what the limit is compared with.
  if (const auto* record = find_record(state, challenge.requester_address, challenge.requester_transport_key))
    view.wrong_codes = record->wrong_codes;
  view.wrong_code_limit = settings.wrong_code_limit;
  return view;
}

std::optional<PairingPauseView> pause_view(const PairingState& state, Monotonic now, std::int64_t wall_ms,
                                           const PairingSettings& settings) {
  if (!budget_spent(state, settings)) return std::nullopt;
  PairingPauseView pause;
  // The pause lasts until the oldest wrong code leaves the window, which frees one place. With a
  // budget of 3 and a window of 600 s, misses at 0, 100 and 200 s pause until 600 s; another miss
  // at 600 s pauses again until 700 s.
  pause.until_ms = wall_at(state.budget_spent.front().at + settings.budget_window, now, wall_ms);
  pause.wrong_codes = state.budget_spent.size();
  for (const auto& spent : state.budget_spent) {
    // Tallies by address in order of first appearance: misses from A, B, A give A 2 and B 1. The
    // insertion's returned iterator is used because the old one may no longer be valid.
    auto source = std::find_if(pause.sources.begin(), pause.sources.end(),
                               [&](const PairingPauseView::Source& s) { return s.requester_ip == spent.address; });
    if (source == pause.sources.end()) source = pause.sources.insert(pause.sources.end(), {spent.address, 0});
    ++source->wrong_codes;
  }
  return pause;
}

std::string pause_sources_text(const PairingPauseView& pause) {
  std::string text;
  for (const auto& source : pause.sources)
    text += (text.empty() ? "" : ", ") + source.requester_ip + " (" + std::to_string(source.wrong_codes) + ")";
  return text;
}

}  // namespace

// A repeated request that keeps its challenge counts as accepted, just like a newly opened one.
bool accepted(PairRequestOutcome outcome) {
  return outcome == PairRequestOutcome::opened || outcome == PairRequestOutcome::kept;
}

PairRequestOutcome admit_pair_request(PairingState& state, const PairRequester& requester, Monotonic now,
                                      std::int64_t wall_ms, const PairingCodeSource& codes,
                                      const PairingSettings& settings) {
  forget_old(state, now, settings);
  // Comes before the challenge lookup, so a locked-out requester is refused whatever else is
  // pending at its address.
  if (is_locked(state, requester.address, requester.transport_key)) return PairRequestOutcome::refused_locked;
  // One challenge per address. Asking again with the proven key keeps the code and the count (so
  // the code typed on the server stays the one shown) and takes the newest claims.
  if (auto* live = challenge_at(state, requester.address)) {
    // The live challenge stays untouched, so a second key at the same address has to wait until
    // the first one's challenge is gone.
    if (live->requester_transport_key != requester.transport_key) return PairRequestOutcome::refused_busy;
    take_claims(*live, requester);
    return PairRequestOutcome::kept;
  }
  // Checked after the lookup above, so a requester that already has a challenge is still answered
  // when the list is full.
  if (state.challenges.size() >= settings.max_pending) return PairRequestOutcome::refused_busy;

  // The code is drawn after every refusal has been ruled out. If drawing fails, no challenge is
  // added and the requester may simply ask again.
  auto code = codes();
  if (!code) {
    log::get(log::kLib)->error("pairing challenge not opened: {}", code.error());
    return PairRequestOutcome::refused_no_code;
  }
  PairingChallenge challenge;
  challenge.code = std::move(code.value());
  challenge.requester_address = requester.address;
  challenge.requester_transport_key = requester.transport_key;
  // Both deadlines come from the same validity: the monotonic one decides expiry, the wall-clock
  // one is what gets shown.
  challenge.expires_at = now + settings.challenge_validity;
  challenge.expires_at_ms = wall_after(wall_ms, settings.challenge_validity);
  take_claims(challenge, requester);
  state.challenges.push_back(std::move(challenge));
  return PairRequestOutcome::opened;
}

CodeCheckResult check_pairing_code(PairingState& state, std::string_view peer_key, std::string_view peer_address,
                                   std::string_view trimmed_code, Monotonic now, const PairingSettings& settings) {
  forget_old(state, now, settings);
  auto* challenge = challenge_at(state, peer_address);
  // Also the answer when no challenge was ever opened for this address, and after a lockout, which
  // removes the challenge.
  if (!challenge) return {CodeCheck::expired, std::nullopt};
  // The key is a claim in the message, the address is where the challenge was sent: another key is
  // refused without counting, so no other host can spend the requester's guesses.
  if (peer_key != challenge->requester_transport_key) return {CodeCheck::source_mismatch, std::nullopt};
  if (is_locked(state, peer_address, peer_key)) return {CodeCheck::locked, std::nullopt};
  // During a pause even the right code is refused. Nothing is charged, so trying does not lengthen
  // the pause, and the challenge stays open until its own expiry.
  if (budget_spent(state, settings)) return {CodeCheck::paused, std::nullopt};
  // Counts only codes that are really compared; the refusals above do not reach it.
  ++state.codes_checked;
  if (trimmed_code == challenge->code) {
    // Copies the challenge into the result before removing it, since the pointer dangles
    // afterwards. Removal makes a code usable once.
    CodeCheckResult result{CodeCheck::accepted, *challenge};
    remove_challenge_at(state, peer_address);
    return result;
  }

  auto& record = record_for(state, peer_address, peer_key);
  // The name is kept in the record because a lockout is still listed in the status after its
  // challenge is gone.
  record.name = challenge->requester_name;
  // Stops at 255, because wrapping to 0 would hand the requester a fresh set of guesses.
  if (record.wrong_codes < std::numeric_limits<std::uint8_t>::max()) ++record.wrong_codes;
  record.last_wrong = now;
  if (challenge->wrong_codes < std::numeric_limits<std::uint8_t>::max()) ++challenge->wrong_codes;
  // This budget is shared by all addresses and keys, so spreading guesses over many requesters
  // still leads to a pause.
  state.budget_spent.push_back({now, std::string(peer_address)});
  // With a limit of 3, the third miss locks the requester, yet that call still returns wrong_code.
  // The log line has to precede the removal because it reads the challenge.
  if (record.wrong_codes >= settings.wrong_code_limit) {
    record.locked_until = now + settings.lockout;
    log::get(log::kLib)->warn(
        "pairing requester locked out after {} wrong codes requester={} address={}; refusing it for {} s",
        record.wrong_codes, escaped_text(challenge->requester_id), escaped_text(peer_address),
        std::chrono::duration_cast<std::chrono::seconds>(settings.lockout).count());
    remove_challenge_at(state, peer_address);
  }
  if (budget_spent(state, settings)) {
    // Wall time 0 is enough here: only the counts and sources are used, and the remaining seconds
    // below are worked out from monotonic time.
    const auto pause = pause_view(state, now, 0, settings);
    log::get(log::kLib)->warn("pairing paused after {} wrong codes in {} s from {}; refusing every code for {} s",
                              pause->wrong_codes,
                              std::chrono::duration_cast<std::chrono::seconds>(settings.budget_window).count(),
                              pause_sources_text(*pause),
                              std::chrono::duration_cast<std::chrono::seconds>(
                                  state.budget_spent.front().at + settings.budget_window - now)
                                  .count());
  }
  return {CodeCheck::wrong_code, std::nullopt};
}

PairingStatus pairing_status(PairingState& state, PairingRole role, Monotonic now, std::int64_t wall_ms,
                             const PairingSettings& settings) {
  PairingStatus status;
  // Only a client shows codes, so another role gets an idle status with nothing else filled in,
  // and the state is left as it was.
  if (!role.is_client) {
    status.state = "idle";
    return status;
  }
  forget_old(state, now, settings);
  status.pause = pause_view(state, now, wall_ms, settings);
  // forget_old does not cover this tally, so its minute of quiet is checked here as well as in
  // note_unproven.
  if (state.unproven && now - state.unproven->last_at >= kUnprovenShown) state.unproven.reset();
  if (const auto& unproven = state.unproven)
    status.unproven = UnprovenRequestsView{unproven->requests,     unproven->addresses.size(), unproven->last.address,
                                           unproven->last.name,    unproven->last.reason,      unproven->last.quic_port,
                                           unproven->since_ms,     unproven->last_ms};
  for (const auto& record : state.requesters) {
    // Records without a lockout only carry a count, which appears with the request itself in
    // request_view.
    if (record.locked_until)
      status.lockouts.push_back({record.address, record.name, wall_at(*record.locked_until, now, wall_ms)});
  }
  if (role.has_controllers) {
    for (const auto& ignored : state.ignored)
      status.ignored.push_back({ignored.requester_name, ignored.requester_ip, ignored.seen_ms});
  }
  // A paired client shows a request as an unpaired one does: confirming it replaces the controller.
  if (!state.challenges.empty()) {
    status.state = "requested";
    status.detail = kRequestedDetail;
    for (const auto& challenge : state.challenges) status.requests.push_back(request_view(state, challenge, settings));
    // The single fields name a request only when it is the only one: with several, any host could
    // have put its own first.
    if (state.challenges.size() == 1) {
      const auto& only = state.challenges.front();
      status.code = only.code;
      status.requester_name = only.requester_name;
      status.requester_ip = only.requester_address;
      status.expires_at_ms = only.expires_at_ms;
    }
    return status;
  }
  status.state = role.has_controllers ? "paired" : "available";
  status.detail = role.has_controllers ? kPairedDetail : kAvailableDetail;
  return status;
}

PairingChallengeSlot::PairingChallengeSlot(PairingCodeSource codes, PairingSettings settings,
                                           const platform::Clock& clock)
    : codes_(std::move(codes)), settings_(settings), clock_(clock) {
  // An empty source falls back to random codes, so admit_pair_request can call it without a check.
  if (!codes_) codes_ = [] { return layout::random_pairing_code(); };
}

PairRequestOutcome PairingChallengeSlot::admit_request(const PairRequester& requester) {
  const auto now = clock_.monotonic();
  const auto wall_ms = clock_.now_ms();
  // One copy of the settings serves the whole decision, so a change made meanwhile cannot mix old
  // and new limits within it.
  const auto settings = settings_.copy();
  const auto outcome = state_.update(
      [&](PairingState& state) { return admit_pair_request(state, requester, now, wall_ms, codes_, settings); });
  if (outcome == PairRequestOutcome::refused_locked) {
    if (const auto pass = refusals_.admit(requester.address, "locked-out request", now))
      log::get(log::kLib)->info("pair request refused while its requester is locked out requester={} address={}{}",
                                escaped_text(requester.id), requester.address, pass->suffix());
  }
  return outcome;
}

CodeCheckResult PairingChallengeSlot::check_code(std::string_view peer_key, std::string_view peer_address,
                                                 std::string_view trimmed_code) {
  const auto now = clock_.monotonic();
  const auto settings = settings_.copy();
  return state_.update([&](PairingState& state) {
    return check_pairing_code(state, peer_key, peer_address, trimmed_code, now, settings);
  });
}

void PairingChallengeSlot::note_ignored(const PairRequester& requester) {
  const auto now = clock_.monotonic();
  const auto wall_ms = clock_.now_ms();
  const auto settings = settings_.copy();
  state_.update([&](PairingState& state) {
    forget_old(state, now, settings);
    // Removing the address's old entry first keeps one entry per address and stops a repeated
    // asker from pushing out another. From A, B, C, D, a new request by A gives B, C, D, A; then E
    // drops B.
    std::erase_if(state.ignored, [&](const IgnoredRequest& r) { return r.requester_ip == requester.address; });
    if (state.ignored.size() >= kIgnoredShown) state.ignored.erase(state.ignored.begin());
    state.ignored.push_back({requester.name, requester.address, requester.transport_key, now,
                             static_cast<std::uint64_t>(std::max<std::int64_t>(wall_ms, 0))});
  });
}

void PairingChallengeSlot::note_unproven(const UnprovenPairRequest& request) {
  const auto now = clock_.monotonic();
  const auto wall_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(clock_.now_ms(), 0));
  state_.update([&](PairingState& state) {
    // Starts a new tally after a quiet minute even if no status call has cleared the old one.
    // Requests at 0 and 50 s share a tally; one at 110 s begins another.
    if (!state.unproven || now - state.unproven->last_at >= kUnprovenShown) {
      state.unproven.emplace();
      state.unproven->since_ms = wall_ms;
    }
    auto& record = *state.unproven;
    ++record.requests;
    // The address list stops growing at its cap while the request count goes on, so at the cap its
    // size is only a lower bound.
    if (record.addresses.size() < kUnprovenAddressesCounted &&
        std::find(record.addresses.begin(), record.addresses.end(), request.address) == record.addresses.end())
      record.addresses.push_back(request.address);
    record.last = request;
    record.last_at = now;
    record.last_ms = wall_ms;
  });
}

PairingStatus PairingChallengeSlot::status(PairingRole role) {
  const auto now = clock_.monotonic();
  const auto wall_ms = clock_.now_ms();
  const auto settings = settings_.copy();
  // Uses update rather than read because building the status also drops what has expired.
  return state_.update([&](PairingState& state) { return pairing_status(state, role, now, wall_ms, settings); });
}

void PairingChallengeSlot::clear() {
  // Drops only the challenges. Wrong-code counts, lockouts and the spent budget remain, so
  // clearing gives nobody new guesses.
  state_.update([](PairingState& state) { state.challenges.clear(); });
}

std::optional<PairingChallenge> PairingChallengeSlot::pending() const {
  // Gives the challenge opened first among those held. Nothing is forgotten here, so it may
  // already have expired; a caller that cares must compare expires_at.
  return state_.read([](const PairingState& state) -> std::optional<PairingChallenge> {
    if (state.challenges.empty()) return std::nullopt;
    return state.challenges.front();
  });
}

std::vector<PairingChallenge> PairingChallengeSlot::pending_all() const {
  return state_.read([](const PairingState& state) { return state.challenges; });
}

std::uint64_t PairingChallengeSlot::codes_checked() const {
  return state_.read([](const PairingState& state) { return state.codes_checked; });
}

std::size_t PairingChallengeSlot::remembered_requesters() const {
  // Counts records as they stand, including those whose time is up but which no later call has yet
  // dropped.
  return state_.read([](const PairingState& state) { return state.requesters.size(); });
}

}  // namespace velto::discovery
