// The drag messages the drag tests send: from "peer-a", to `target` with the pair's credentials.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "protocol/channels.hpp"
#include "protocol/drag_control_packets.hpp"
#include "protocol/file_transfer_packet.hpp"

namespace velto::test {

// The braces fill the packet by position: channel, kind, origin, target, cluster, secret, files.
// Target, cluster and secret are all plain strings, so swapping two of them compiles and shows up
// only as a packet that is not accepted.
inline protocol::DragControlPacket drag_control(std::string kind, std::vector<protocol::DragControlFile> files,
                                                std::string target, std::string cluster, std::string secret) {
  return {std::string(protocol::kDragControlChannel), std::move(kind), "peer-a", std::move(target), std::move(cluster),
          std::move(secret), std::move(files)};
}

// A dragDrop transfer message carrying `data`.
inline protocol::FileTransferPacket drag_transfer(std::string kind, std::string id, const std::string& data,
                                                  std::string target, std::string cluster, std::string secret) {
  // Fields are set by name here; the file name and the total size keep their defaults, and a test
  // that needs them sets them afterwards.
  protocol::FileTransferPacket packet;
  packet.protocol = std::string(protocol::kFileTransferChannel);
  packet.kind = std::move(kind);
  packet.transfer_id = std::move(id);
  packet.origin_id = "peer-a";
  packet.target_id = std::move(target);
  packet.cluster_id = std::move(cluster);
  packet.pair_secret = std::move(secret);
  packet.drag_drop = true;
  // Copies the text byte by byte, so embedded zero bytes survive; an empty string gives a packet
  // without data.
  packet.data.assign(data.begin(), data.end());
  return packet;
}

}  // namespace velto::test
