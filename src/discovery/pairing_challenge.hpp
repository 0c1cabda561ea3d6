// The client's pending pairing challenge: a six-digit code that a requesting server's user must type
// within its validity, with a limit on wrong codes, and the pairing status the front end shows.
//
// PairingChallengeSlot holds at most one challenge behind its own mutex. A server's "pair-request"
// opens or refreshes it (admit_request), a "pair-confirm" is checked against it (check_code), and
// status() tells the front end what to show. After too many wrong codes the challenge ends and every
// pair request is refused for a while, so a code cannot be guessed by asking again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"

namespace velto::discovery {

struct PairingSettings {
  std::chrono::milliseconds challenge_validity{60'000};
  // The wrong code that reaches this count ends the challenge and starts the lockout.
  std::uint8_t wrong_code_limit = 5;
  std::chrono::milliseconds lockout{60'000};
};

// The server that asks to pair, as its request datagram described it (address: the sender's IP).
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
  std::uint8_t wrong_codes = 0;
  // A wrong code was typed since this code was drawn: the next request draws a new one.
  bool code_spent = false;
};

struct PairingState {
  std::optional<PairingChallenge> challenge;
  // Pair requests are refused while now is before this instant.
  std::optional<platform::Clock::Monotonic> locked_until;
};

enum class PairRequestOutcome {
  opened,          // a new challenge with a new code
  kept,            // the same requester's live challenge, same code and expiry
  renewed,         // the same requester after a wrong code: new code and expiry, count kept
  refused_busy,    // another requester's challenge is live, or the requester asks from another address
  refused_locked,  // too many wrong codes a short while ago
  refused_no_code  // the random generator failed
};
bool accepted(PairRequestOutcome outcome);

enum class CodeCheck { expired, source_mismatch, wrong_code, accepted };
struct CodeCheckResult {
  CodeCheck outcome = CodeCheck::expired;
  std::optional<PairingChallenge> challenge;  // the removed challenge, when accepted
};

// Reasons a "pair-confirm" is refused, as the client logs them.
inline constexpr const char* kPairConfirmExpired = "验证码已过期，请重新发起配对。";
inline constexpr const char* kPairConfirmSourceMismatch = "配对请求来源不一致，请重新发起配对。";
inline constexpr const char* kPairConfirmWrongCode = "验证码不正确。";

struct PairingStatus {
  std::string state;
  std::string code;
  std::string requester_name;
  std::string requester_ip;
  std::uint64_t expires_at_ms = 0;
  std::string detail;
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
// trimmed_code: the typed code, already trimmed; peer_address: the IP the confirmation came from.
// Only a confirmation from the requester's address counts: a wrong code from there is counted, and
// the one that reaches the limit removes the challenge and starts the lockout.
CodeCheckResult check_pairing_code(PairingState& state, std::string_view peer_id, std::string_view peer_key,
                                   std::string_view peer_address, std::string_view trimmed_code,
                                   platform::Clock::Monotonic now, const PairingSettings& settings);
// May remove an expired challenge and an ended lockout.
PairingStatus pairing_status(PairingState& state, PairingRole role, platform::Clock::Monotonic now);

class PairingChallengeSlot {
 public:
  // Codes from random_pairing_code by default.
  explicit PairingChallengeSlot(PairingCodeSource codes = {}, PairingSettings settings = {},
                                const platform::Clock& clock = platform::system_clock());

  PairRequestOutcome admit_request(const PairRequester& requester);
  CodeCheckResult check_code(std::string_view peer_id, std::string_view peer_key, std::string_view peer_address,
                             std::string_view trimmed_code);
  PairingStatus status(PairingRole role);
  // Drops the pending challenge; a lockout stays.
  void clear();
  std::optional<PairingChallenge> pending() const;

  PairingSettings settings() const { return settings_.copy(); }
  // Before the first request; tests shorten the times here.
  void set_settings(PairingSettings settings) { settings_.set(settings); }
  const platform::Clock& clock() const { return clock_; }

 private:
  PairingCodeSource codes_;
  Guarded<PairingSettings> settings_;
  const platform::Clock& clock_;
  Guarded<PairingState> state_;
};

}  // namespace velto::discovery
