// The input sender: wraps each forwarded event in an InputPacket for the controlled client, adds
// the identifying fields when due (the first packet to an address and the first on each new
// connection to it, then again once 2 whole seconds have passed, and every packet while nothing
// was heard from the peer for a second), remaps modifier keys for macOS clients and queues one QUIC datagram. Runs on the
// capture thread: it never waits on the network, and a key event takes the layout lock only when
// it is free.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "input/edge_links.hpp"
#include "layout/store.hpp"
#include "platform/clock.hpp"
#include "protocol/input_packets.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::input {

// Where input datagrams go: the QUIC transport, or a recording fake in tests.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Queues one datagram; never waits for the network.
  virtual Status send_datagram(const transport::TransportPeer& peer, transport::Payload payload,
                               transport::DatagramTraits traits) = 0;
  // The connection datagrams to the peer go on now; 0 while none is open.
  virtual std::uint64_t open_connection(const transport::TransportPeer& peer) const = 0;
  // Whether the peer ended its connection, its port is closed, or nothing came from it for `silence`.
  virtual bool peer_gone(const transport::TransportPeer& peer, std::chrono::milliseconds silence) const = 0;
  virtual std::uint16_t bound_port() const = 0;
  virtual std::string transport_public_key() const = 0;
};

std::unique_ptr<DatagramSink> quic_datagram_sink(transport::QuicTransportHandle handle);

// When each address last received the identifying fields, and on which connection. One table per
// process.
class HeaderStamps {
 public:
  // Whether the packet to `address`, going on `connection` (0: none open yet), now carries the
  // identifying fields: on a connection not stamped yet always, else once 2 whole seconds have
  // passed. When it does, the stamp is renewed and stamps 20 whole seconds old or older are dropped.
  bool due(const std::string& address, platform::Clock::Monotonic now, std::uint64_t connection);
  // Whether the latest stamp to `address` went on `connection` (0: while none was open).
  bool stamped_on(const std::string& address, std::uint64_t connection) const;
  std::size_t size() const;

 private:
  struct Stamp {
    platform::Clock::Monotonic at;
    std::uint64_t connection = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Stamp> sent_at_;
};
HeaderStamps& process_header_stamps();

// The code a key goes out with to a peer of `platform`: for "macos" with modifierRemap on, Control,
// Alt and the Windows keys become the generic code that modifierMap names ("control" 17, "alt" 18,
// "meta" 91); every other case keeps the code.
std::uint16_t remap_modifier_key(std::uint16_t code, std::string_view platform, const layout::LayoutState& layout);

// The id this machine puts in its packets: the local peer record's id.
using LocalPeerId = std::function<std::string(const layout::LayoutState&)>;
LocalPeerId described_local_peer_id();

// What a datagram is to the ones around it, which the transport's queue heeds when it is full.
enum class Sending {
  event,   // an event of its own
  lead,    // it prepares the next one (a held modifier before a letter)
  repeat,  // it repeats what went before (a release's copy, a keep-alive): it may give way
};

class InputSender {
 public:
  InputSender(DatagramSink& sink, layout::SharedLayout live_layout, std::atomic<std::uint64_t>& input_events,
              const platform::Clock& clock, HeaderStamps& stamps = process_header_stamps(),
              LocalPeerId local_peer_id = described_local_peer_id());

  // Sends a move, button or scroll event with the link's values; true when it was queued.
  bool send(const EdgeLink& link, protocol::InputEvent event, Sending sending = Sending::event);
  // Sends a key event; the target, credentials and remapping come from the live layout when its lock
  // is free. A device the layout shows offline or not input-ready gets the key at the link's address,
  // as it gets the link's moves. `sent_code` given: the code goes out as it is (a release carries its
  // press's code), and a release reaches the link's address even when the device left the layout.
  // Answers the code that went out, or none when nothing was queued.
  std::optional<std::uint16_t> send_key(const EdgeLink& link, std::uint16_t key, bool down,
                                        std::optional<std::uint16_t> sent_code = std::nullopt,
                                        Sending sending = Sending::event);
  // Whether the link's peer looks gone (see DatagramSink::peer_gone).
  bool peer_gone(const EdgeLink& link, std::chrono::milliseconds silence) const;
  // Shows the first device with the id offline in the live layout (when it was online), as after
  // a failed send: edge links and keys skip it until discovery reports it again.
  void mark_offline(const std::string& device_id);

 private:
  struct Record {
    std::string origin_device_id;
    std::string cluster_id;
    std::string pair_secret;
    std::optional<transport::TransportPeer> target;
  };
  bool queue(const EdgeLink& link, const Record& record, protocol::InputEvent event, Sending sending);
  // Whether the transport took the packet; none when it could not be encoded.
  std::optional<bool> queue_packet(const transport::TransportPeer& target, const protocol::InputPacket& packet,
                                   transport::DatagramTraits traits);

  DatagramSink& sink_;
  layout::SharedLayout live_layout_;
  std::atomic<std::uint64_t>& input_events_;
  const platform::Clock& clock_;
  HeaderStamps& stamps_;
  LocalPeerId local_peer_id_;
};

}  // namespace velto::input
