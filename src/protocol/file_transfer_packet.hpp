// File transfer messages ("velto.file-transfer.v1"): FileTransferPacket of kind "start", "chunk" or
// "finish", with its MessagePack writer and reader. `data` travels as an array of integers.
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

inline constexpr std::string_view kFileTransferStart = "start";
inline constexpr std::string_view kFileTransferChunk = "chunk";
inline constexpr std::string_view kFileTransferFinish = "finish";
inline constexpr std::size_t kMaxFileChunkBytes = 262'144;

// Every field is written on every write (14 entries).
struct FileTransferPacket {
  std::string protocol;
  std::string kind;
  std::string transfer_id;
  std::string origin_id;
  std::string target_id;
  std::string cluster_id;
  std::string pair_secret;
  std::string file_name;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunk_index = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
  bool drop_to_desktop = false;
  bool drag_drop = false;

  bool operator==(const FileTransferPacket&) const = default;
};

Status serialize_file_transfer_packet(const FileTransferPacket& packet, MsgpackWriter& writer);
Result<Bytes> encode(const FileTransferPacket& packet);

// `data` is read from an array of integers 0..255 or from a bin.
Result<FileTransferPacket> deserialize_file_transfer_packet(std::span<const std::uint8_t> bytes,
                                                            std::size_t depth_limit = kDefaultDepthLimit);
// The same into `out`, whose every field is replaced (also on failure) but whose `data` keeps its
// buffer: a receiver reading chunk after chunk into one packet allocates nothing per chunk.
Status deserialize_file_transfer_packet_into(std::span<const std::uint8_t> bytes, FileTransferPacket& out,
                                             std::size_t depth_limit = kDefaultDepthLimit);

}  // namespace velto::protocol
