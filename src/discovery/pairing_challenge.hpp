// The client's pending pairing challenges: six-digit codes that a requesting server's user must type
// within their validity, with limits on wrong codes, and the pairing status the front end shows.
//
// PairingChallengeSlot holds a few challenges, one per requesting address, behind its own mutex. A
// server's "pair-request", once its handshake proved that the request's key answers at its address,
// opens or refreshes the challenge of that address (admit_request); a "pair-confirm" is checked
// against the challenge of its address and key (check_code); status() tells the front end what to
// show. A requester is its address and key; its id and name are only what it claims.
//
// Two limits hold the guessing of codes:
// - one requester that typed 5 wrong codes (none 10 minutes apart) is refused for 10 minutes;
// - all requesters together get at most 20 wrong codes checked in any 10 minutes: past that every
//   confirmation is refused unchecked until the window has room again, and the status names the
//   addresses that spent the budget and until when pairing is paused.
// A requester's wrong codes are kept for as long as the budget's window counts them, so the table
// holds at most as many requesters as the budget has wrong codes: none is ever dropped for room.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/log_limiter.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"

namespace velto::discovery {

struct PairingSettings {
  std::chrono::milliseconds challenge_validity{60'000};
  // The wrong code of one requester that reaches this count, each within the lockout of the one
  // before, locks that requester out for the lockout.
  std::uint8_t wrong_code_limit = 5;
  std::chrono::milliseconds lockout{600'000};
  std::size_t max_pending = 4;
  // Wrong codes of all requesters checked in any window of budget_window, at most.
  std::size_t wrong_code_budget = 20;
  std::chrono::milliseconds budget_window{600'000};
};

// The server that asks to pair: the address its handshake came from and the key it proved there;
// id, name and host are its claims.
struct PairRequester {
  std::string id;
  std::string name;
  std::string host;
  std::string address;
  std::string transport_key;
  std::uint16_t protocol_version = 1;
};

struct PairingChallenge {
  std::string code;
  std::string requester_id;
  std::string requester_name;
  std::string requester_host;
  std::string requester_address;
  std::string requester_transport_key;
  std::uint16_t requester_protocol_version = 1;
  platform::Clock::Monotonic expires_at{};  // decides validity
  std::uint64_t expires_at_ms = 0;          // wall clock, only shown
  // Wrong codes typed into this challenge; the requester's own count decides its lockout.
  std::uint8_t wrong_codes = 0;
};

// The wrong codes of one requester (address and transport key).
struct RequesterRecord {
  std::string address;
  std::string transport_key;
  std::string name;  // as it last claimed, for the status
  std::uint8_t wrong_codes = 0;
  platform::Clock::Monotonic last_wrong{};
  std::optional<platform::Clock::Monotonic> locked_until;
};

// A wrong code that counts against the budget.
struct CheckedWrongCode {
  platform::Clock::Monotonic at{};
  std::string address;
};

// A paired client's record of another server that asked (proven, but not taken).
struct IgnoredRequest {
  std::string requester_name;
  std::string requester_ip;
  std::string requester_key;
  platform::Clock::Monotonic seen{};
  std::uint64_t seen_ms = 0;
};

// A request the client could not prove (discovery/pair_request_proofs.hpp): its address and claims,
// and why: "noAnswer" (its QUIC port did not answer with its key), "tooMany" (too many requests to
// prove at once) or "noKey" (it names no QUIC key and port).
struct UnprovenPairRequest {
  std::string address;
  std::string name;
  std::string reason;
  std::uint16_t quic_port = 0;
};

// The requests left unproven since the first after a quiet minute.
struct UnprovenRecord {
  std::uint64_t requests = 0;
  std::vector<std::string> addresses;  // distinct, at most kUnprovenAddressesCounted
  UnprovenPairRequest last;
  platform::Clock::Monotonic last_at{};
  std::uint64_t since_ms = 0;
  std::uint64_t last_ms = 0;
};
inline constexpr std::size_t kUnprovenAddressesCounted = 1024;

struct PairingState {
  std::vector<PairingChallenge> challenges;  // in the order they were opened
  std::vector<RequesterRecord> requesters;
  std::deque<CheckedWrongCode> budget_spent;  // within the budget's window, oldest first
  std::vector<IgnoredRequest> ignored;        // newest last, one per address
  std::uint64_t codes_checked = 0;            // compared with a challenge's code, ever
  std::optional<UnprovenRecord> unproven;     // while the last was less than a minute ago
};

enum class PairRequestOutcome {
  opened,          // a new challenge with a new code
  kept,            // the same requester's live challenge, same code, expiry and count
  refused_busy,    // another key asks from that address, or every place is taken
  refused_locked,  // this requester typed too many wrong codes a short while ago
  refused_no_code  // the random generator failed
};
bool accepted(PairRequestOutcome outcome);

enum class CodeCheck { expired, source_mismatch, locked, paused, wrong_code, accepted };
struct CodeCheckResult {
  CodeCheck outcome = CodeCheck::expired;
  std::optional<PairingChallenge> challenge;  // the removed challenge, when accepted
};

// Reasons a "pair-confirm" is refused, as the client logs them.
inline constexpr const char* kPairConfirmExpired = "验证码已过期，请重新发起配对。";
inline constexpr const char* kPairConfirmSourceMismatch = "配对请求来源不一致，请重新发起配对。";
inline constexpr const char* kPairConfirmWrongCode = "验证码不正确。";
inline constexpr const char* kPairConfirmLocked = "验证码错误次数过多，请稍后重新发起配对。";
inline constexpr const char* kPairConfirmPaused = "错误验证码过多，配对已暂停，请稍后重试。";

// One pending request as the client's dialog lists it. The controller fields are filled on a paired
// client: confirming this code replaces the stored controller.
struct PairingRequestView {
  std::string code;
  std::string requester_id;
  std::string requester_name;
  std::string requester_ip;
  std::string requester_key;
  std::uint64_t expires_at_ms = 0;
  std::string controller_name;  // empty on an unpaired client
  bool address_differs = false;
  bool key_differs = false;
  // The wrong codes its requester has typed that count towards its lockout, and the count that
  // locks it out, so the dialog can say at once that a code was refused.
  std::uint8_t wrong_codes = 0;
  std::uint8_t wrong_code_limit = 0;
  bool operator==(const PairingRequestView&) const = default;
};

// A requester that is refused for now (wall-clock end).
struct PairingLockoutView {
  std::string requester_ip;
  std::string requester_name;
  std::uint64_t until_ms = 0;
  bool operator==(const PairingLockoutView&) const = default;
};

// Why every code is refused for now: the wrong codes of the budget and where they came from.
struct PairingPauseView {
  std::uint64_t until_ms = 0;
  std::size_t wrong_codes = 0;
  struct Source {
    std::string requester_ip;
    std::size_t wrong_codes = 0;
    bool operator==(const Source&) const = default;
  };
  std::vector<Source> sources;  // in the order they first spent the budget
  bool operator==(const PairingPauseView&) const = default;
};

struct IgnoredRequestView {
  std::string requester_name;
  std::string requester_ip;
  std::uint64_t at_ms = 0;
  bool operator==(const IgnoredRequestView&) const = default;
};

// The requests left unproven lately: how many, from how many addresses (counted up to 1024), and the
// last one.
struct UnprovenRequestsView {
  std::uint64_t requests = 0;
  std::size_t addresses = 0;
  std::string requester_ip;
  std::string requester_name;
  std::string reason;
  std::uint16_t quic_port = 0;
  std::uint64_t since_ms = 0;
  std::uint64_t at_ms = 0;
  bool operator==(const UnprovenRequestsView&) const = default;
};

struct PairingStatus {
  std::string state;
  // The one pending request; empty while none or several are pending (the list shows them all).
  std::string code;
  std::string requester_name;
  std::string requester_ip;
  std::uint64_t expires_at_ms = 0;
  std::string detail;
  std::vector<PairingRequestView> requests;
  std::optional<PairingPauseView> pause;
  std::vector<PairingLockoutView> lockouts;
  std::vector<IgnoredRequestView> ignored;  // on a paired client only
  std::optional<UnprovenRequestsView> unproven;
  bool operator==(const PairingStatus&) const = default;
};

// What the status needs of the layout.
struct PairingRole {
  bool is_client = false;  // machineRole exactly "client"
  bool has_controllers = false;
};

// Six decimal digits, or why none could be drawn.
using PairingCodeSource = std::function<Result<std::string>()>;

// The pure decisions over a PairingState at the instant now (wall_ms: milliseconds since 1970).
PairRequestOutcome admit_pair_request(PairingState& state, const PairRequester& requester,
                                      platform::Clock::Monotonic now, std::int64_t wall_ms,
                                      const PairingCodeSource& codes, const PairingSettings& settings);
// trimmed_code: the typed code, already trimmed; peer_address: the IP the confirmation came from,
// peer_key the key it names. Only the challenge of that address and key is checked; a locked-out
// requester, and every requester while the budget is spent, is refused unchecked.
CodeCheckResult check_pairing_code(PairingState& state, std::string_view peer_key, std::string_view peer_address,
                                   std::string_view trimmed_code, platform::Clock::Monotonic now,
                                   const PairingSettings& settings);
// Removes expired challenges, and lockouts, wrong codes and ignored requests past their time.
PairingStatus pairing_status(PairingState& state, PairingRole role, platform::Clock::Monotonic now,
                             std::int64_t wall_ms, const PairingSettings& settings);

class PairingChallengeSlot {
 public:
  // Codes from random_pairing_code by default.
  explicit PairingChallengeSlot(PairingCodeSource codes = {}, PairingSettings settings = {},
                                const platform::Clock& clock = platform::system_clock());

  PairRequestOutcome admit_request(const PairRequester& requester);
  CodeCheckResult check_code(std::string_view peer_key, std::string_view peer_address, std::string_view trimmed_code);
  // A paired client's note of a proven request from a server it does not take.
  void note_ignored(const PairRequester& requester);
  // A request that could not be proven, for the status.
  void note_unproven(const UnprovenPairRequest& request);
  PairingStatus status(PairingRole role);
  // Drops the pending challenges; the requesters' counts, lockouts and the budget stay.
  void clear();
  // The first pending challenge, and all of them.
  std::optional<PairingChallenge> pending() const;
  std::vector<PairingChallenge> pending_all() const;
  // The requesters whose wrong codes are remembered, and the codes ever compared with a challenge's
  // (for tests of the bounds).
  std::size_t remembered_requesters() const;
  std::uint64_t codes_checked() const;

  PairingSettings settings() const { return settings_.copy(); }
  // Before the first request; tests shorten the times here.
  void set_settings(PairingSettings settings) { settings_.set(settings); }
  const platform::Clock& clock() const { return clock_; }

 private:
  PairingCodeSource codes_;
  Guarded<PairingSettings> settings_;
  const platform::Clock& clock_;
  Guarded<PairingState> state_;
  LogLimiter refusals_;  // the lines of refused requests and codes
};

}  // namespace velto::discovery
