// The client's side of a pairing confirmation: a server's "pair-confirm", which arrives only as a
// QUIC stream message, is checked against the pending challenge; when the code matches, the server
// becomes this machine's only controller and its cluster id and pair secret become this machine's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/guarded.hpp"
#include "common/log_limiter.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/pairing_challenge.hpp"
#include "discovery/peer_table.hpp"
#include "layout/records.hpp"
#include "layout/store.hpp"
#include "platform/clock.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::runtime {

// What the check works with; every reference is shared with AppRuntime.
struct PairConfirmContext {
  Guarded<layout::LayoutState>& layout;
  layout::LayoutFile& layout_file;
  discovery::PairingChallengeSlot& challenge;
  discovery::PeerTable& peers;
  const platform::Clock& clock = platform::system_clock();
  // This machine's facts for its own peer id; empty: the system's.
  std::function<discovery::LocalFacts()> local_facts;
  // Keeps the rejection warnings of one sender and reason to one per period.
  std::shared_ptr<LogLimiter> rejections =
      std::make_shared<LogLimiter>(LogLimiter::Settings{.level = spdlog::level::warn});
};

enum class PairConfirmOutcome { accepted, rejected, own_packet };
struct PairConfirmResult {
  PairConfirmOutcome outcome = PairConfirmOutcome::rejected;
  std::string reason;  // why it was rejected; never sent to the server
  // For an accepted code: writes layout.json (a failure is logged; the live layout keeps the
  // pairing). The server waits for the answer, not for the disk: run it once the answer is sent.
  std::function<void()> store;
};

inline constexpr const char* kPairConfirmMissingFields = "配对请求缺少验证码或组信息。";
inline constexpr const char* kPairConfirmNotClient = "只有客户端可以接受服务端配对。";

// Checks a decoded "pair-confirm" from sender_ip against the challenge of that address and the key
// the message names and, when it passes, adopts the server's cluster id and pair secret, switches to
// "receive" and keeps the server as the only controller; `store` of the result writes layout.json.
PairConfirmResult accept_pair_confirm(PairConfirmContext& context, discovery::DiscoveryPacket packet,
                                      const std::string& sender_ip);

// The pairing confirmation of the stream dispatch: "ok" when the payload is a "pair-confirm" that
// was accepted (transport_packets then grows by one, and layout.json is written after the answer);
// "reject" otherwise. A rejection is logged as "pairing confirmation rejected: {}", at most once per
// sender and reason in a period.
transport::StreamAnswer dispatch_pair_confirm(PairConfirmContext& context, std::span<const std::uint8_t> payload,
                                              const std::string& sender_ip,
                                              std::atomic<std::uint64_t>& transport_packets);

}  // namespace velto::runtime
