#include "discovery/pairing_challenge.hpp"

#include <limits>

#include <spdlog/fmt/fmt.h>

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

void take_requester_details(PairingChallenge& challenge, const PairRequester& requester) {
  challenge.requester_address = requester.address;
  challenge.requester_host = requester.host;
  challenge.requester_transport_key = requester.transport_key;
  challenge.requester_protocol_version = requester.protocol_version;
}

// Ends a lockout whose time is up; true while one is still running.
bool still_locked(PairingState& state, Monotonic now) {
  if (!state.locked_until) return false;
  if (now < *state.locked_until) return true;
  state.locked_until.reset();
  return false;
}

std::string lockout_detail(Monotonic now, Monotonic until) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  return fmt::format("验证码错误次数过多，配对已暂停，请在 {} 秒后重新发起配对。", left);
}

}  // namespace

bool accepted(PairRequestOutcome outcome) {
  return outcome == PairRequestOutcome::opened || outcome == PairRequestOutcome::kept ||
         outcome == PairRequestOutcome::renewed;
}

PairRequestOutcome admit_pair_request(PairingState& state, const PairRequester& requester, Monotonic now,
                                      std::int64_t wall_ms, const PairingCodeSource& codes,
                                      const PairingSettings& settings) {
  if (still_locked(state, now)) return PairRequestOutcome::refused_locked;
  auto& challenge = state.challenge;
  const bool fresh_start = !challenge || !is_live(*challenge, now);
  if (!fresh_start && challenge->requester_id != requester.id) return PairRequestOutcome::refused_busy;
  // The id is public (the server announces it): a request from another address is someone else's.
  if (!fresh_start && challenge->requester_address != requester.address) return PairRequestOutcome::refused_busy;
  if (!fresh_start && !challenge->code_spent) {
    take_requester_details(*challenge, requester);
    return PairRequestOutcome::kept;
  }

  auto code = codes();
  if (!code) {
    log::get(log::kLib)->error("pairing challenge not opened: {}", code.error());
    return PairRequestOutcome::refused_no_code;
  }
  if (fresh_start) {
    challenge = PairingChallenge{};
    challenge->requester_id = requester.id;
    challenge->requester_name = requester.name;
  }
  // After a wrong code the same requester sees a new code, but the count goes on, so asking again
  // never buys more guesses. Asking again without a new wrong code keeps the code, as the server's
  // confirmation asks once more before it sends the typed code.
  challenge->code = std::move(code.value());
  challenge->code_spent = false;
  challenge->expires_at = now + settings.challenge_validity;
  challenge->expires_at_ms = shown_expiry_ms(wall_ms, settings);
  take_requester_details(*challenge, requester);
  return fresh_start ? PairRequestOutcome::opened : PairRequestOutcome::renewed;
}

CodeCheckResult check_pairing_code(PairingState& state, std::string_view peer_id, std::string_view peer_key,
                                   std::string_view peer_address, std::string_view trimmed_code, Monotonic now,
                                   const PairingSettings& settings) {
  auto& challenge = state.challenge;
  if (!challenge) return {CodeCheck::expired, std::nullopt};
  if (!is_live(*challenge, now)) {
    challenge.reset();
    return {CodeCheck::expired, std::nullopt};
  }
  const bool key_pinned = !is_blank(challenge->requester_transport_key);
  // Id and key are claims; the address is where the challenge was sent. Anything else is refused
  // without counting, so no other host can spend the requester's guesses.
  if (peer_id != challenge->requester_id || (key_pinned && peer_key != challenge->requester_transport_key) ||
      peer_address != challenge->requester_address)
    return {CodeCheck::source_mismatch, std::nullopt};
  if (trimmed_code != challenge->code) {
    if (challenge->wrong_codes < std::numeric_limits<std::uint8_t>::max()) ++challenge->wrong_codes;
    challenge->code_spent = true;
    if (challenge->wrong_codes >= settings.wrong_code_limit) {
      log::get(log::kLib)->warn(
          "pairing challenge ended after {} wrong codes requester={} address={}; refusing pair requests for {} s",
          challenge->wrong_codes, challenge->requester_id, challenge->requester_address,
          std::chrono::duration_cast<std::chrono::seconds>(settings.lockout).count());
      challenge.reset();
      state.locked_until = now + settings.lockout;
    }
    return {CodeCheck::wrong_code, std::nullopt};
  }
  CodeCheckResult result{CodeCheck::accepted, std::move(challenge)};
  challenge.reset();
  return result;
}

PairingStatus pairing_status(PairingState& state, PairingRole role, Monotonic now) {
  PairingStatus status;
  if (!role.is_client) {
    status.state = "idle";
    return status;
  }
  const bool locked = still_locked(state, now);
  if (role.has_controllers) {
    status.state = "paired";
    status.detail = locked ? lockout_detail(now, *state.locked_until) : kPairedDetail;
    return status;
  }
  if (state.challenge && is_live(*state.challenge, now)) {
    status.state = "requested";
    status.code = state.challenge->code;
    status.requester_name = state.challenge->requester_name;
    status.requester_ip = state.challenge->requester_address;
    status.expires_at_ms = state.challenge->expires_at_ms;
    status.detail = kRequestedDetail;
    return status;
  }
  state.challenge.reset();
  status.state = "available";
  status.detail = locked ? lockout_detail(now, *state.locked_until) : kAvailableDetail;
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
      log::get(log::kLib)->info("pair request refused while pairing is locked requester={} address={}",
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
  state_.update([](PairingState& state) { state.challenge.reset(); });
}

std::optional<PairingChallenge> PairingChallengeSlot::pending() const {
  return state_.read([](const PairingState& state) { return state.challenge; });
}

}  // namespace velto::discovery
