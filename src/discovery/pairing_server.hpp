// Pairing from the server: ask the client at a host for a challenge ("pair-request" over UDP), then
// send the code the user typed with this cluster's id and pair secret as one acknowledged QUIC
// stream message pinned to the key the client announced, and probe the client again.
//
// A challenge is taken only from an address of the host being paired, so a machine elsewhere on
// the network cannot answer in the client's place and be sent the pair secret. The challenge the
// code dialog was opened with is held: a code typed within its validity goes to that challenge's
// key and port, so the client's code stays the one the user reads, after a wrong code too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/probe_lan.hpp"
#include "layout/records.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::discovery {

// The acknowledged stream send (send_stream_payload on the running transport).
using PairConfirmSender = std::function<Status(const transport::TransportPeer& peer, std::vector<std::uint8_t> payload)>;

// The latest challenge a pair request brought back, for the confirmations that follow.
struct HeldChallenge {
  std::string host;  // the trimmed host text it was asked for
  LanPeer client;
  platform::Clock::Monotonic asked_at{};  // when its exchange sent the first request
};
using HeldChallengeSlot = Guarded<std::optional<HeldChallenge>>;

// The held challenge was too old: a new one was asked for, and the typed code was not sent.
inline constexpr const char* kPairingCodeExpired = "验证码已过期，客户端已显示新的验证码，请输入新验证码。";

// Why no challenge came, when the client answered the probe sent beside the request.
inline constexpr const char* kClientAnswersWithoutChallenge =
    "the client answers but sent no challenge: it may be refusing pair requests under a flood of forged ones "
    "(its window says so)";

// Sends "pair-request" (and a "probe") to the host's discovery ports, again after each read time-out,
// and waits for the first acceptable "pair-challenge" from one of the host's addresses; the
// challenging client as stamped,
// else "no pairing challenge received from {}; " and kClientAnswersWithoutChallenge when the host
// answered the probe, else "no pairing challenge received from {}; make sure the client is running
// and reachable".
Result<LanPeer> exchange_pair_request(const LanPeer& local, std::string_view host_text, std::uint16_t port,
                                      const ProbeEnvironment& env = {});

// The request command's checks and exchange on a copy of the layout; the challenge is held, failures
// are logged.
Result<LanPeer> request_pairing(const layout::LayoutState& layout, const LanPeer& local, std::string_view host_text,
                                HeldChallengeSlot& held, const ProbeEnvironment& env = {});

// The confirmation command on a copy of the layout. transport: the running QUIC transport, none when
// it is not running. Asks for a new challenge only when none is held for the host, or the held one is
// older than the held-challenge time (then it fails with kPairingCodeExpired without sending the code).
// Answers the client as the confirming probe saw it.
Result<LanPeer> confirm_pairing(const layout::LayoutState& layout, const std::optional<AdvertisedTransport>& transport,
                                std::string_view host_text, std::string_view code, const PairConfirmSender& send,
                                const LocalFacts& facts, HeldChallengeSlot& held, const ProbeEnvironment& env = {});

}  // namespace velto::discovery
