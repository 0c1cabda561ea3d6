// The client's pending pairing challenges: six-digit codes that a requesting server's user must type
// within their validity, with limits on wrong codes, and the pairing status the front end shows.
//
// PairingChallengeSlot holds a few challenges, one per requesting address, behind its own mutex. A
// server's "pair-request" opens or refreshes its challenge (admit_request), a "pair-confirm" is
// checked against it (check_code), and status() tells the front end what to show. Wrong codes are
// counted per requester (its address and its key): one that typed too many is refused for a while,
// so a host guessing codes never keeps another host from pairing. When many wrong codes came in a
// short while from any hosts, only requesters without a wrong code are still checked, at one try
// each, so adding addresses buys a guesser at most one guess per address.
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
#include "common/result.hpp"
#include "platform/clock.hpp"

namespace velto::discovery {

struct PairingSettings {
  std::chrono::milliseconds challenge_validity{60'000};
  // The wrong code of one requester that reaches this count locks that requester out.
  std::uint8_t wrong_code_limit = 5;
  std::chrono::milliseconds lockout{600'000};
  std::size_t max_pending = 4;
  // Wrong codes of all requesters within the window after which only fresh requesters are checked.
  std::size_t flood_wrong_codes = 20;
  std::chrono::milliseconds flood_window{600'000};
  // Requesters whose wrong codes are remembered at most; the longest quiet ones go first.
  std::size_t max_requesters = 256;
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
  // Wrong codes typed into this challenge; the requester's own count decides its lockout.
  std::uint8_t wrong_codes = 0;
};

// The wrong codes of one requester (address and transport key).
struct RequesterRecord {
  std::string address;
  std::string transport_key;
  std::uint8_t wrong_codes = 0;
  platform::Clock::Monotonic last_wrong{};
  std::optional<platform::Clock::Monotonic> locked_until;
};

struct PairingState {
  std::vector<PairingChallenge> challenges;  // in the order they were opened
  std::vector<RequesterRecord> requesters;
  std::deque<platform::Clock::Monotonic> recent_wrong_codes;  // the latest flood_wrong_codes, oldest first
};

enum class PairRequestOutcome {
  opened,          // a new challenge with a new code
  kept,            // the same requester's live challenge, same code, expiry and count
  refused_busy,    // another id asks from that address, or every place is taken
  refused_locked,  // this requester typed too many wrong codes a short while ago
  refused_no_code  // the random generator failed
};
bool accepted(PairRequestOutcome outcome);

enum class CodeCheck { expired, source_mismatch, locked, wrong_code, accepted };
struct CodeCheckResult {
  CodeCheck outcome = CodeCheck::expired;
  std::optional<PairingChallenge> challenge;  // the removed challenge, when accepted
};

// Reasons a "pair-confirm" is refused, as the client logs them.
inline constexpr const char* kPairConfirmExpired = "验证码已过期，请重新发起配对。";
inline constexpr const char* kPairConfirmSourceMismatch = "配对请求来源不一致，请重新发起配对。";
inline constexpr const char* kPairConfirmWrongCode = "验证码不正确。";
inline constexpr const char* kPairConfirmLocked = "验证码错误次数过多，请稍后重新发起配对。";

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
  bool operator==(const PairingRequestView&) const = default;
};

struct PairingStatus {
  std::string state;
  // The first pending request, as the single-request fields have always shown it.
  std::string code;
  std::string requester_name;
  std::string requester_ip;
  std::uint64_t expires_at_ms = 0;
  std::string detail;
  std::vector<PairingRequestView> requests;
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
// Only a confirmation from a challenge's address, with its id and key, is checked; a locked-out
// requester is refused unchecked.
CodeCheckResult check_pairing_code(PairingState& state, std::string_view peer_id, std::string_view peer_key,
                                   std::string_view peer_address, std::string_view trimmed_code,
                                   platform::Clock::Monotonic now, const PairingSettings& settings);
// Removes expired challenges.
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
  // Drops the pending challenges; the requesters' counts and lockouts stay.
  void clear();
  // The first pending challenge, and all of them.
  std::optional<PairingChallenge> pending() const;
  std::vector<PairingChallenge> pending_all() const;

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
