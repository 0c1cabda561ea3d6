#include "input/input_sender.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "discovery/local_peer.hpp"
#include "input/focus_peer.hpp"
#include "protocol/channels.hpp"

namespace velto::input {
namespace {

using Seconds = std::chrono::seconds;

// Nothing heard from the peer for this long: the identifying fields sent meanwhile may all have
// been lost (a short outage), while the peer trusts a connection only for a few seconds after the
// last it read. Every packet carries them until the peer is heard again.
constexpr auto kQuietPeer = std::chrono::milliseconds(1'000);

// Whole seconds from `then` to `now`; 0 when now is earlier.
std::int64_t whole_seconds(platform::Clock::Monotonic then, platform::Clock::Monotonic now) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<Seconds>(now - then).count();
}

class QuicDatagramSink final : public DatagramSink {
 public:
  explicit QuicDatagramSink(transport::QuicTransportHandle handle) : handle_(std::move(handle)) {}
  Status send_datagram(const transport::TransportPeer& peer, transport::Payload payload,
                       transport::DatagramTraits traits) override {
    return transport::send_datagram_payload(handle_, peer, std::move(payload), traits);
  }
  std::uint64_t open_connection(const transport::TransportPeer& peer) const override {
    return transport::open_connection_id(handle_, peer);
  }
  bool peer_gone(const transport::TransportPeer& peer, std::chrono::milliseconds silence) const override {
    return transport::peer_gone(handle_, peer, silence);
  }
  std::uint16_t bound_port() const override { return handle_.port(); }
  std::string transport_public_key() const override { return handle_.transportPublicKey(); }

 private:
  transport::QuicTransportHandle handle_;
};

}  // namespace

std::unique_ptr<DatagramSink> quic_datagram_sink(transport::QuicTransportHandle handle) {
  return std::make_unique<QuicDatagramSink>(std::move(handle));
}

bool HeaderStamps::due(const std::string& address, platform::Clock::Monotonic now, std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  auto found = sent_at_.find(address);
  // While no connection is open every packet is stamped: whichever opens the next one, the peer
  // reads the identity first (the transport puts it ahead of those waiting).
  const bool stamped_here = found != sent_at_.end() && connection != 0 && found->second.connection == connection;
  if (stamped_here && whole_seconds(found->second.at, now) <= 1) return false;
  std::erase_if(sent_at_, [&](const auto& entry) { return whole_seconds(entry.second.at, now) >= 20; });
  sent_at_[address] = Stamp{now, connection};
  return true;
}

bool HeaderStamps::stamped_on(const std::string& address, std::uint64_t connection) const {
  std::lock_guard lock(mutex_);
  auto found = sent_at_.find(address);
  return found != sent_at_.end() && found->second.connection == connection;
}

std::size_t HeaderStamps::size() const {
  std::lock_guard lock(mutex_);
  return sent_at_.size();
}

HeaderStamps& process_header_stamps() {
  static HeaderStamps stamps;
  return stamps;
}

std::uint16_t remap_modifier_key(std::uint16_t code, std::string_view platform, const layout::LayoutState& layout) {
  if (platform != "macos" || !layout.modifierRemap) return code;
  const std::string* entry = nullptr;
  switch (code) {
    case 17: case 162: case 163: entry = &layout.modifierMap.control; break;
    case 18: case 164: case 165: entry = &layout.modifierMap.alt; break;
    case 91: case 92: entry = &layout.modifierMap.meta; break;
    default: return code;
  }
  if (*entry == "control") return 17;
  if (*entry == "alt") return 18;
  if (*entry == "meta") return 91;
  return code;
}

LocalPeerId described_local_peer_id() {
  return [](const layout::LayoutState& layout) { return discovery::describe_local_peer(layout).id; };
}

InputSender::InputSender(DatagramSink& sink, layout::SharedLayout live_layout,
                         std::atomic<std::uint64_t>& input_events, const platform::Clock& clock,
                         HeaderStamps& stamps, LocalPeerId local_peer_id)
    : sink_(sink),
      live_layout_(std::move(live_layout)),
      input_events_(input_events),
      clock_(clock),
      stamps_(stamps),
      local_peer_id_(std::move(local_peer_id)) {}

bool InputSender::send(const EdgeLink& link, protocol::InputEvent event, Sending sending) {
  Record record{link.local_device_id, link.cluster_id, link.pair_secret,
                transport::TransportPeer{link.address, link.transport_public_key, link.protocol_version}};
  return queue(link, record, std::move(event), sending);
}

std::optional<std::uint16_t> InputSender::send_key(const EdgeLink& link, std::uint16_t key, bool down,
                                                   std::optional<std::uint16_t> sent_code, Sending sending) {
  Record record;
  std::uint16_t code = sent_code.value_or(key);
  const bool locked = live_layout_->try_read([&](const layout::LayoutState& layout) {
    record.origin_device_id = local_peer_id_(layout);
    record.cluster_id = layout.clusterId;
    record.pair_secret = layout.pairSecret;
    auto device = std::find_if(layout.devices.begin(), layout.devices.end(),
                               [&](const layout::Device& d) { return d.id == link.target_device_id; });
    if (device != layout.devices.end() && device->online && device->inputReady) {
      record.target = transport::TransportPeer{device_quic_address(*device), device->transportPublicKey,
                                               device->protocolVersion};
    } else if (device != layout.devices.end()) {
      // Shown offline or not input-ready for a while (a client that starts again announces itself
      // not ready at first; a failed send marks it offline): the keys follow the link's moves,
      // which still go out, rather than being lost while the pointer moves on.
      record.target = transport::TransportPeer{link.address, link.transport_public_key, link.protocol_version};
    }
    if (!sent_code) code = remap_modifier_key(key, link.platform, layout);
  });
  // A busy layout: the link's copy of the values serves, without remapping.
  if (!locked) {
    record = Record{link.local_device_id, link.cluster_id, link.pair_secret,
                    transport::TransportPeer{link.address, link.transport_public_key, link.protocol_version}};
  }
  // A release goes where its press went, even to a device the layout no longer shows online.
  if (!record.target && sent_code && !down) {
    record.target = transport::TransportPeer{link.address, link.transport_public_key, link.protocol_version};
  }
  if (!record.target) return std::nullopt;
  if (!queue(link, record, protocol::KeyEvent{code, down}, sending)) return std::nullopt;
  return code;
}

bool InputSender::peer_gone(const EdgeLink& link, std::chrono::milliseconds silence) const {
  return sink_.peer_gone(transport::TransportPeer{link.address, link.transport_public_key, link.protocol_version},
                         silence);
}

bool InputSender::queue(const EdgeLink& link, const Record& record, protocol::InputEvent event, Sending sending) {
  const transport::TransportPeer& target = *record.target;
  const std::uint64_t connection = sink_.open_connection(target);
  const bool new_connection = !stamps_.stamped_on(target.address, connection);
  const bool due = stamps_.due(target.address, clock_.monotonic(), connection);
  const bool identify = due || sink_.peer_gone(target, kQuietPeer);
  const bool is_move = std::holds_alternative<protocol::MouseMoveEvent>(event);
  protocol::InputPacket packet{
      .protocol = std::string(protocol::kInputChannel),
      .target_device_id = link.target_device_id,
      .origin_device_id = identify ? record.origin_device_id : std::string(),
      .origin_port = sink_.bound_port(),
      .origin_transport_public_key = identify ? sink_.transport_public_key() : std::string(),
      .origin_protocol_version = 1,
      .cluster_id = identify ? record.cluster_id : std::string(),
      .pair_secret = identify ? record.pair_secret : std::string(),
      .event = std::move(event),
      .refreshes_held_input = identify && refreshes_held_input(link),
  };
  // A move is superseded by the next one, a repeat already went; keys, buttons and wheel notches
  // are neither. Only a due stamp goes ahead of what waits; one for a quiet peer keeps its place.
  transport::DatagramTraits traits{.replaceable = is_move,
                                   .repeats = sending == Sending::repeat,
                                   .identifies = due,
                                   .leads = sending == Sending::lead};
  // The identity for a new connection goes ahead of the datagrams waiting for it. A key, button
  // or wheel notch must not go ahead of those sent before it (a release ahead of its own press
  // leaves the key down): the identity goes first on a wheel turn of no notches, and the event
  // follows in its order.
  if (due && new_connection && !is_move) {
    protocol::InputPacket lead = packet;
    lead.event = protocol::ScrollEvent{0, 0};
    const std::optional<bool> led = queue_packet(target, lead, {.replaceable = false, .identifies = true});
    if (!led) return false;
    if (!*led) {
      mark_offline(link.target_device_id);
      return false;
    }
    traits.identifies = false;
  }
  const std::optional<bool> queued = queue_packet(target, packet, traits);
  if (!queued) return false;
  if (*queued) {
    ++input_events_;
    return true;
  }
  mark_offline(link.target_device_id);
  return false;
}

std::optional<bool> InputSender::queue_packet(const transport::TransportPeer& target,
                                              const protocol::InputPacket& packet, transport::DatagramTraits traits) {
  Result<protocol::Bytes> payload = protocol::encode(packet);
  if (!payload) {
    log::get(log::kInput)->warn("input tx encode failed target={} error={}", target.address, payload.error());
    return std::nullopt;
  }
  return static_cast<bool>(sink_.send_datagram(target, std::move(*payload), traits));
}

void InputSender::mark_offline(const std::string& device_id) {
  live_layout_->update([&](layout::LayoutState& layout) {
    auto device = std::find_if(layout.devices.begin(), layout.devices.end(),
                               [&](const layout::Device& d) { return d.id == device_id; });
    if (device != layout.devices.end() && device->online) device->online = false;
  });
}

}  // namespace velto::input
