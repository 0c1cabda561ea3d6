#include "quic_transport/quic_transport.hpp"

#include <chrono>
#include <future>

#include "quic_transport/peer_health.hpp"
#include "quic_transport/service.hpp"

namespace velto::transport {
namespace {

// UTF-8 with every invalid sequence replaced by U+FFFD, as a lossy decoder would.
std::string lossy_utf8(const std::vector<std::uint8_t>& bytes) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = bytes[i];
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 1) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t valid = 1;
    if (len > 0) {
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (b < 0xC2 || b > 0xF4) len = 0;
      while (len > 0 && valid < len && i + valid < bytes.size()) {
        std::uint8_t c = bytes[i + valid];
        if (valid == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        ++valid;
      }
    }
    if (len > 0 && valid == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += kReplacement;
      i += valid;
    }
  }
  return out;
}

}  // namespace

std::string PeerSocketAddress::to_string() const {
  std::string port_text = std::to_string(port);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port_text;
  return ip + ":" + port_text;
}

QuicTransportHandle::QuicTransportHandle(std::string transport_public_key, std::uint16_t port,
                                         std::shared_ptr<PeerHealth> peer_health,
                                         std::shared_ptr<CommandSender> sender)
    : transport_public_key_(std::move(transport_public_key)),
      port_(port),
      peer_health_(std::move(peer_health)),
      sender_(std::move(sender)) {}

void QuicTransportHandle::shutdown() const {
  if (sender_) sender_->post_shutdown();
}

Status check_stream_ack(const std::vector<std::uint8_t>& answer) {
  if (answer.size() == 2 && answer[0] == 'o' && answer[1] == 'k') return success();
  return fail("QUIC stream receiver rejected payload: " + lossy_utf8(answer));
}

Status send_datagram_payload(const QuicTransportHandle& handle, TransportPeer peer, Payload payload) {
  if (payload.size() > kMaxDatagramPayload) {
    return fail("QUIC datagram is too large: " + std::to_string(payload.size()) + " bytes");
  }
  if (!handle.valid()) return fail("QUIC transport is stopped");
  if (handle.peer_health()->is_peer_muted(peer.address)) {
    return fail(handle.peer_health()->unreachable_message(peer.address));
  }
  if (!handle.sender()->post_datagram(std::move(peer), std::move(payload))) return fail("QUIC transport is stopped");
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
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  if (!handle.sender()->post_stream(std::move(peer), std::move(payload), std::move(reply))) {
    return fail("QUIC transport is stopped");
  }
  if (answer.wait_for(handle.sender()->settings().stream_send_timeout) != std::future_status::ready) {
    return fail("QUIC stream send timed out");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("QUIC stream send timed out");  // the service dropped the reply without answering
  }
}

}  // namespace velto::transport
