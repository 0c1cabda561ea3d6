// The two handlers the transport calls on its worker threads: the datagram gate in front of the
// receiving side of input, and the stream dispatch, which takes a "pair-confirm", then drag-control,
// file-transfer and clipboard messages in that order, applying the checks all content messages
// share before it hands them to their handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/guarded.hpp"
#include "layout/records.hpp"
#include "protocol/clipboard_packets.hpp"
#include "protocol/drag_control_packets.hpp"
#include "protocol/file_transfer_packet.hpp"
#include "quic_transport/quic_transport.hpp"
#include "runtime/controller_links.hpp"
#include "runtime/pair_confirm.hpp"
#include "runtime/receiver.hpp"

namespace velto::runtime {

// What content sharing does with a message that passed the shared checks. An empty member is a
// feature that is not there: drag control is ignored, file transfer has no folders (the dispatch
// goes on to the clipboard), a clipboard message is refused.
struct ContentHandlers {
  std::function<void(const protocol::DragControlPacket&)> drag_control;
  // Whether received files have somewhere to go.
  std::function<bool()> resolve_transfer_folders;
  std::function<bool(const protocol::FileTransferPacket&)> file_transfer;
  // The packet, its (origin id, sequence) for the per-origin order check and this machine's peer id.
  std::function<bool(const protocol::ClipboardPacket&, std::optional<std::pair<std::string, std::uint64_t>>,
                     const std::string&)>
      clipboard;
};

// The origin id and sequence of a clipboard message that carries content and names its origin.
std::optional<std::pair<std::string, std::uint64_t>> clipboard_sequence_key(const protocol::ClipboardPacket& packet);

// Whether a clipboard message's origin is one of this machine's paired controllers.
bool clipboard_origin_allowed(const layout::LayoutState& layout, const protocol::ClipboardPacket& packet);

// A pairing or drag-control message longer than this is refused unread.
inline constexpr std::size_t kMaxControlMessageBytes = 256u << 10;

struct DatagramGate {
  std::atomic<bool>& receive_only;
  Guarded<layout::LayoutState>& live_layout;
  layout::LayoutState default_layout;  // a copy taken when the gate is built
  InputReceiver& receiver;
  std::atomic<std::uint64_t>& input_events;
  std::atomic<std::uint64_t>& transport_packets;
  input::FocusPeerSlot& focus;
  // Told of each connection that brought accepted input; none: nobody is told.
  ControllerLinks* links = nullptr;

  // Drops the datagram unless the input runtime runs in the "receive" input mode. True when it
  // came from an authorised controller and was meant for this machine.
  bool on_input_datagram(std::span<const std::uint8_t> payload, const transport::PeerSocketAddress& from);
  // The same on the network thread, as the datagram is read: an input event that the local
  // injector can take is injected at once; one that needs the input helper (or a control packet)
  // is passed on to on_input_datagram.
  transport::FastPathVerdict on_input_datagram_inline(std::span<const std::uint8_t> payload,
                                                      const transport::PeerSocketAddress& from);
  void note_connection(const transport::PeerSocketAddress& from);
};

struct StreamDispatch {
  PairConfirmContext pair_confirm;
  std::atomic<bool>& clipboard_active;
  std::atomic<std::uint64_t>& transport_packets;
  std::atomic<std::uint64_t>& clipboard_packets;
  ContentHandlers content;

  // Judges a message by its first bytes: on the network thread as they arrive, and a whole message
  // again before anything of it is decoded. Its `protocol` must name a channel this machine takes;
  // a pairing or drag-control message is at most kMaxControlMessageBytes, and counts as proven only
  // with this machine's credentials; a file-transfer or clipboard message is refused unless it
  // carries them, which it does early (the fields after its ids).
  transport::StreamJudgement judge_stream(std::span<const std::uint8_t> first_bytes) const;
  // The answer, and whether the message carried this machine's credentials or the right pairing
  // code: a drag-control message is answered "ok" whatever it carries, which proves nothing.
  transport::StreamAnswer dispatch_channel_stream(std::span<const std::uint8_t> payload,
                                                  const transport::PeerSocketAddress& from);
  // A decoded file-transfer message that passed the credentials check: true when it is taken.
  bool dispatch_file_transfer(const protocol::FileTransferPacket& file, const layout::LayoutState& layout,
                              const std::string& local_id);

};

}  // namespace velto::runtime
