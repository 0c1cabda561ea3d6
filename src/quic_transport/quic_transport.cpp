/*
 * Gives callers on any side of the transport plain functions that post work to the service through
 * the handle's sender and turn the result into a Status or a simple value. Both send functions
 * check size, then the handle, then whether the peer is muted, before they post anything. A
 * datagram send returns once the command is posted, while a stream send blocks for the receiver's
 * outcome. Questions about a connection are answered from the sender's link record for the peer.
 */
#include "quic_transport/quic_transport.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "common/utf8.hpp"
#include "quic_transport/net_address.hpp"
#include "quic_transport/peer_health.hpp"
#include "quic_transport/service.hpp"

namespace velto::transport {

namespace {
// Added to the stream timeout, so a 10 s timeout lets the caller block for up to about 11 s.
constexpr std::chrono::seconds kStreamAnswerGrace{1};
}  // namespace

std::string PeerSocketAddress::to_string() const {
  std::string port_text = std::to_string(port);
  // A colon in the address means IPv6; the brackets keep its colons apart from the one before the
  // port.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port_text;
  return ip + ":" + port_text;
}

QuicTransportHandle::QuicTransportHandle(std::string transport_public_key, std::uint16_t port,
                                         std::shared_ptr<PeerHealth> peer_health,
                                         std::shared_ptr<CommandSender> sender,
                                         std::shared_ptr<const TransportCounters> counters)
    : transport_public_key_(std::move(transport_public_key)),
      port_(port),
      peer_health_(std::move(peer_health)),
      sender_(std::move(sender)),
      counters_(std::move(counters)) {}

void QuicTransportHandle::shutdown() const {
  if (sender_) sender_->post_shutdown();
}

// Returns false only when the bound passes first. The promise is shared with the callback, so it
// is still valid if the shutdown is carried out after this function has given up. The future is
// only waited on, never read, so a dropped promise counts as done and throws nothing.
bool QuicTransportHandle::shutdown_and_wait(std::chrono::milliseconds bound) const {
  if (!sender_) return true;
  auto done = std::make_shared<std::promise<void>>();
  auto carried_out = done->get_future();
  sender_->post_shutdown([done] { done->set_value(); });
  // A command the stopped loop never runs drops its promise: the wait ends then too.
  return carried_out.wait_for(bound) == std::future_status::ready;
}

namespace {

// The peer's link record, for an IPv4 literal address; none otherwise or when never tried.
std::optional<ServiceCore::OutgoingLink> link_of(const QuicTransportHandle& handle, const TransportPeer& peer) {
  if (!handle.valid()) return std::nullopt;
  auto colon = peer.address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = std::strtoul(peer.address.c_str() + colon + 1, nullptr, 10);
  auto address = SockAddr::ipv4(peer.address.substr(0, colon), static_cast<std::uint16_t>(port));
  // The check uses the wide value because the cast above wraps: 65616 would become port 80. Text
  // without a leading number parses as 0 and is refused here too.
  if (!address || port == 0 || port > 65535) return std::nullopt;
  // The key is rebuilt from the parsed address, so a port written as 05000 is looked up as 5000.
  return handle.sender()->outgoing_link(peer.transportPublicKey, address->to_string());
}

}  // namespace

// An id of 0 stands for no open connection, which has_open_connection relies on.
std::uint64_t open_connection_id(const QuicTransportHandle& handle, const TransportPeer& peer) {
  auto link = link_of(handle, peer);
  return link ? link->open_id : 0;
}

bool peer_gone(const QuicTransportHandle& handle, const TransportPeer& peer, std::chrono::milliseconds silence) {
  auto link = link_of(handle, peer);
  // A peer without a link record is not reported as gone, since there is no silence to measure.
  // With a record, an end by the peer counts at once, whatever the silence.
  if (!link) return false;
  return link->ended_by_peer || std::chrono::steady_clock::now() - link->last_heard() >= silence;
}

bool has_open_connection(const QuicTransportHandle& handle, const TransportPeer& peer) {
  return open_connection_id(handle, peer) != 0;
}

std::uint64_t start_proof(const QuicTransportHandle& handle, const TransportPeer& peer,
                          std::chrono::milliseconds give_up) {
  return handle.valid() ? handle.sender()->post_proof(peer, give_up) : 0;
}

ProofState take_proof(const QuicTransportHandle& handle, std::uint64_t id) {
  // A stopped transport answers failed, so a caller that polls for the outcome gets a final state.
  return handle.valid() ? handle.sender()->take_proof(id) : ProofState::failed;
}

void abandon_proof(const QuicTransportHandle& handle, std::uint64_t id) {
  if (handle.valid()) handle.sender()->abandon_proof(id);
}

Status check_stream_ack(const std::vector<std::uint8_t>& answer) {
  // Exactly the two bytes "ok" mean acceptance; any other answer, even an empty one, becomes the
  // error text, made printable because it may not be valid UTF-8.
  if (answer.size() == 2 && answer[0] == 'o' && answer[1] == 'k') return success();
  return fail("QUIC stream receiver rejected payload: " + lossy_utf8(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size())));
}

Status send_datagram_payload(const QuicTransportHandle& handle, TransportPeer peer, Payload payload,
                             DatagramTraits traits) {
  if (payload.size() > kMaxDatagramPayload) {
    return fail("QUIC datagram is too large: " + std::to_string(payload.size()) + " bytes");
  }
  // This must come before the mute check, which dereferences the handle's peer health.
  if (!handle.valid()) return fail("QUIC transport is stopped");
  if (handle.peer_health()->is_peer_muted(peer.address)) {
    return fail(handle.peer_health()->unreachable_message(peer.address));
  }
  if (!handle.sender()->post_datagram(std::move(peer), std::move(payload), traits)) return fail("QUIC transport is stopped");
  // Success means that the datagram was handed over, not that it was sent; a later failure does
  // not reach this caller.
  return success();
}

Status send_stream_payload(const QuicTransportHandle& handle, TransportPeer peer, Payload payload) {
  if (payload.size() > kMaxStreamPayload) {
    return fail("QUIC stream payload is too large: " + std::to_string(payload.size()) + " bytes");
  }
  if (!handle.valid()) return fail("QUIC transport is stopped");
  if (handle.peer_health()->is_peer_muted(peer.address)) {
    return fail(handle.peer_health()->unreachable_message(peer.address));
  }
  // The reply is moved into the command and only the future stays here, so if the service lets go
  // of it unanswered, the wait ends at once with a broken promise.
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  if (!handle.sender()->post_stream(std::move(peer), std::move(payload), std::move(reply))) {
    return fail("QUIC transport is stopped");
  }
  // The service starts its own deadline when it takes the send, a little after this wait began.
  // Its answer, given at that deadline, frees the send's permit: wait for it briefly, so that a
  // send made right after this one returns does not find the permit still taken.
  if (answer.wait_for(handle.sender()->settings().stream_send_timeout) != std::future_status::ready &&
      answer.wait_for(kStreamAnswerGrace) != std::future_status::ready) {
    return fail("QUIC stream send timed out");
  }
  try {
    // Either the service's own Status comes back, or get throws for a broken promise, which is
    // reported like a timeout.
    return answer.get();
  } catch (const std::future_error&) {
    return fail("QUIC stream send timed out");  // the service dropped the reply without answering
  }
}

}  // namespace velto::transport
