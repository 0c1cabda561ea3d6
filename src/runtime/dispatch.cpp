#include "runtime/dispatch.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "discovery/local_peer.hpp"
#include "layout/ids.hpp"
#include "protocol/channels.hpp"
#include "protocol/message_recognition.hpp"

namespace velto::runtime {
namespace {

using layout::LayoutState;

// This machine's credentials are set and the message carries exactly them.
bool credentials_match(const LayoutState& layout, const std::string& cluster_id, const std::string& pair_secret) {
  if (layout::is_blank(layout.clusterId) || layout::is_blank(layout.pairSecret)) return false;
  return cluster_id == layout.clusterId && pair_secret == layout.pairSecret;
}

bool restricted_to_controllers(const LayoutState& layout) {
  return layout.machineRole == "client" && !layout.pairedControllers.empty();
}

bool origin_is_controller(const LayoutState& layout, const std::string& origin_id) {
  return std::any_of(layout.pairedControllers.begin(), layout.pairedControllers.end(),
                     [&](const layout::PairedController& c) { return c.id == origin_id; });
}

// A content target: blank, this machine's peer id, or the id of a device with the role "local".
bool targets_this_machine(const LayoutState& layout, const std::string& local_id, const std::string& target) {
  if (layout::is_blank(target) || target == local_id) return true;
  return std::any_of(layout.devices.begin(), layout.devices.end(),
                     [&](const layout::Device& d) { return d.role == "local" && d.id == target; });
}

}  // namespace

std::optional<std::pair<std::string, std::uint64_t>> clipboard_sequence_key(const protocol::ClipboardPacket& packet) {
  if (packet.formats.empty() || layout::is_blank(packet.origin_id)) return std::nullopt;
  return std::make_pair(packet.origin_id, packet.sequence);
}

bool clipboard_origin_allowed(const LayoutState& layout, const protocol::ClipboardPacket& packet) {
  const std::string key = layout::trim_text(packet.origin_transport_public_key);
  for (const auto& controller : layout.pairedControllers) {
    if (!key.empty() && controller.transportPublicKey == key) return true;
    if (controller.id == packet.origin_id) return true;
  }
  return layout.pairedControllers.size() == 1 && packet.origin_id == "local-device" && !key.empty();
}

void DatagramGate::note_connection(const transport::PeerSocketAddress& from) {
  if (links != nullptr) links->heard(from.ip, from.connection, layout::now_ms());
}

bool DatagramGate::on_input_datagram(std::span<const std::uint8_t> payload, const transport::PeerSocketAddress& from) {
  if (!receive_only.load()) return false;
  const auto handling = receiver.handle_input_payload(live_layout, default_layout, payload, from, input_events, focus);
  if (handling.handled) transport_packets.fetch_add(1);
  if (handling.accepted) note_connection(from);
  return handling.accepted;
}

transport::FastPathVerdict DatagramGate::on_input_datagram_inline(std::span<const std::uint8_t> payload,
                                                                  const transport::PeerSocketAddress& from) {
  if (!receive_only.load()) return transport::FastPathVerdict::refused;
  const auto handling =
      receiver.handle_input_payload(live_layout, default_layout, payload, from, input_events, focus, true);
  if (handling.deferred) return transport::FastPathVerdict::pass_on;
  if (handling.handled) transport_packets.fetch_add(1);
  if (handling.accepted) note_connection(from);
  return handling.accepted ? transport::FastPathVerdict::taken : transport::FastPathVerdict::refused;
}

bool StreamDispatch::dispatch_file_transfer(const protocol::FileTransferPacket& file, const LayoutState& layout,
                                            const std::string& local_id) {
  if (!content.resolve_transfer_folders || !content.resolve_transfer_folders()) return false;
  const bool passes = file.protocol == protocol::kFileTransferChannel && layout.fileTransferEnabled &&
                      credentials_match(layout, file.cluster_id, file.pair_secret) &&
                      (!restricted_to_controllers(layout) || origin_is_controller(layout, file.origin_id)) &&
                      targets_this_machine(layout, local_id, file.target_id);
  if (!passes) return false;
  if (file.origin_id != local_id && !(content.file_transfer && content.file_transfer(file))) return false;
  transport_packets.fetch_add(1);
  return true;
}

transport::StreamJudgement StreamDispatch::judge_stream(std::span<const std::uint8_t> first_bytes) const {
  using Verdict = transport::StreamJudgement::Verdict;
  const auto channel = protocol::peek_protocol(first_bytes);
  if (!channel) return {};  // not in the bytes so far
  const bool control = *channel == protocol::kDiscoveryChannel || *channel == protocol::kDragControlChannel;
  if (!control && *channel != protocol::kFileTransferChannel && *channel != protocol::kClipboardChannel)
    return {Verdict::refused, 0, "a message on no channel this machine takes"};
  const auto credentials = protocol::peek_credentials(first_bytes);
  const bool proven = credentials && pair_confirm.layout.read([&](const LayoutState& layout) {
    return credentials_match(layout, std::string(credentials->cluster_id), std::string(credentials->pair_secret));
  });
  if (control) return {proven ? Verdict::proven : Verdict::unproven, kMaxControlMessageBytes, {}};
  if (!credentials) return {};
  if (!proven) return {Verdict::refused, 0, "a content message without this machine's credentials"};
  return {Verdict::proven, transport::kMaxStreamPayload, {}};
}

transport::StreamAnswer StreamDispatch::dispatch_channel_stream(std::span<const std::uint8_t> payload,
                                                                const transport::PeerSocketAddress& from) {
  // The message is judged as its first bytes were: only the channel named in it is decoded, so a
  // large message is read once; a pairing or drag message, which are small, is refused unread when
  // it is large, and file and clipboard messages, which carry content up to the transport's limit,
  // are refused unread from a host without this machine's credentials.
  using Verdict = transport::StreamJudgement::Verdict;
  const transport::StreamJudgement judged = judge_stream(payload);
  if (judged.verdict == Verdict::undecided || judged.verdict == Verdict::refused) return false;
  const auto channel = protocol::peek_protocol(payload);
  if (payload.size() > judged.limit) {
    if (const auto pass = pair_confirm.rejections->admit(from.ip, "oversized control message",
                                                         pair_confirm.clock.monotonic()))
      log::get(log::kLib)->warn("stream message refused from {}: {} bytes on {}, above {}{}", from.ip,
                                payload.size(), *channel, judged.limit, pass->suffix());
    return false;
  }
  if (*channel == protocol::kDiscoveryChannel) return dispatch_pair_confirm(pair_confirm, payload, from.ip, transport_packets);

  const LayoutState layout = pair_confirm.layout.copy();
  const auto facts = pair_confirm.local_facts ? pair_confirm.local_facts()
                                              : discovery::system_local_facts(pair_confirm.clock);
  const std::string local_id = discovery::describe_local_peer(layout, facts).id;

  if (*channel == protocol::kDragControlChannel) {
    auto drag = protocol::deserialize_drag_control_packet(payload);
    if (!drag) return false;
    transport_packets.fetch_add(1);
    const bool proven = credentials_match(layout, drag->cluster_id, drag->pair_secret);
    const bool passes = layout.fileTransferEnabled && proven &&
                        (!restricted_to_controllers(layout) || origin_is_controller(layout, drag->origin_id)) &&
                        drag->target_id == local_id && drag->origin_id != local_id;
    if (passes && content.drag_control) content.drag_control(*drag);
    return {true, proven};
  }

  if (*channel == protocol::kFileTransferChannel) {
    // Chunk after chunk is read into one packet per worker thread, whose data buffer stays: a fresh
    // buffer per chunk costs more in page faults than reading the chunk.
    thread_local protocol::FileTransferPacket packet;
    const bool decoded = protocol::deserialize_file_transfer_packet_into(payload, packet).ok();
    const bool answer = decoded && dispatch_file_transfer(packet, layout, local_id);
    // A buffer larger than a chunk, which only a packet the receiver refuses can need, is let go.
    if (packet.data.capacity() > protocol::kMaxFileChunkBytes) packet.data = protocol::Bytes();
    return answer;
  }

  // With clipboard sync off here only a paired sender's message is read, to be taken and dropped:
  // a refusal would make a sender close the connection that its input goes on.
  const bool sync_off_here = !clipboard_active.load();
  if (sync_off_here && layout.clipboardSync) return false;
  auto clipboard = protocol::deserialize_clipboard_packet(payload);
  if (!clipboard) return false;
  const bool passes = credentials_match(layout, clipboard->cluster_id, clipboard->pair_secret) &&
                      (!restricted_to_controllers(layout) || clipboard_origin_allowed(layout, *clipboard)) &&
                      targets_this_machine(layout, local_id, clipboard->target_id);
  if (passes && sync_off_here) return true;
  if (!passes || !content.clipboard) return false;
  if (!content.clipboard(*clipboard, clipboard_sequence_key(*clipboard), local_id)) return false;
  transport_packets.fetch_add(1);
  clipboard_packets.fetch_add(1);
  return true;
}

}  // namespace velto::runtime
