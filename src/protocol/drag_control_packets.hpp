// Drag hand-off messages ("velto.drag-control.v1"): DragControlPacket of kind "pull", "start",
// "drop" or "cancel", with the DragControlFile entries of a "start".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace velto::protocol {

inline constexpr std::string_view kDragPull = "pull";
inline constexpr std::string_view kDragStart = "start";
inline constexpr std::string_view kDragDrop = "drop";
inline constexpr std::string_view kDragCancel = "cancel";

// `name` is decoded exactly as the peer sent it: a receiver must make it safe before it names
// anything on disk or in the shell.
struct DragControlFile {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;

  bool operator==(const DragControlFile&) const = default;
};

struct DragControlPacket {
  std::string protocol;
  std::string kind;
  std::string origin_id;
  std::string target_id;
  std::string cluster_id;
  std::string pair_secret;
  std::vector<DragControlFile> files;

  bool operator==(const DragControlPacket&) const = default;
};

Status serialize_drag_control_packet(const DragControlPacket& packet, MsgpackWriter& writer);
void serialize_drag_control_file(const DragControlFile& file, MsgpackWriter& writer);
Result<Bytes> encode(const DragControlPacket& packet);

Result<DragControlPacket> deserialize_drag_control_packet(std::span<const std::uint8_t> bytes,
                                                          std::size_t depth_limit = kDefaultDepthLimit);
Result<DragControlFile> deserialize_drag_control_file(std::span<const std::uint8_t> bytes,
                                                      std::size_t depth_limit = kDefaultDepthLimit);

}  // namespace velto::protocol
