// Sample records shared by the protocol tests and the interop bridge. Only the records live here:
// the bytes each test expects of them stay spelled out in that test.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "protocol/clipboard_packets.hpp"
#include "protocol/discovery_packets.hpp"
#include "protocol/drag_control_packets.hpp"
#include "protocol/file_transfer_packet.hpp"

namespace velto::protocol::test {

inline LanPeerScreen sample_screen() {
  return {.id = "display-1", .name = "Main", .x = -1920, .y = 0, .width = 1920, .height = 1080, .scale = 1.0,
          .is_primary = true};
}

// A one-screen server peer, every member set.
inline LanPeer sample_peer() {
  LanPeer peer;
  peer.id = "peer-office-pc-192-168-1-20";
  peer.name = "Office PC";
  peer.platform = "windows";
  peer.machine_role = "server";
  peer.cluster_id = "";
  peer.pairing_required = false;
  peer.host = "Office PC";
  peer.ip = "192.168.1.20";
  peer.transport_port = 47833;
  peer.quic_port = 47834;
  peer.transport_public_key = "key";
  peer.protocol_version = 1;
  peer.screen_count = 1;
  peer.input_ready = true;
  peer.upgrading = false;
  peer.screens = {sample_screen()};
  peer.app_version = "0.9.13-beta.99";
  peer.last_seen_ms = 1'700'000'000'000;
  return peer;
}

// From peer-a to peer-b in cluster c1; signature, formats, text and image are left to the caller.
inline ClipboardPacket sample_clipboard_packet() {
  ClipboardPacket packet;
  packet.protocol = "velto.clipboard.v1";
  packet.origin_id = "peer-a";
  packet.target_id = "peer-b";
  packet.cluster_id = "c1";
  packet.pair_secret = "s1";
  packet.sequence = 1'700'000'000'001;
  return packet;
}

inline FileTransferPacket sample_file_packet(std::string kind, std::uint64_t total_bytes) {
  FileTransferPacket packet;
  packet.protocol = "velto.file-transfer.v1";
  packet.kind = std::move(kind);
  packet.transfer_id = "file-1700000000000-0123456789abcdef";
  packet.origin_id = "peer-a";
  packet.target_id = "peer-b";
  packet.cluster_id = "c1";
  packet.pair_secret = "s1";
  packet.file_name = "notes.txt";
  packet.total_bytes = total_bytes;
  return packet;
}

inline DragControlPacket sample_drag_control_packet(std::string kind) {
  return {.protocol = "velto.drag-control.v1", .kind = std::move(kind), .origin_id = "peer-a",
          .target_id = "peer-b", .cluster_id = "c1", .pair_secret = "s1", .files = {}};
}

}  // namespace velto::protocol::test
