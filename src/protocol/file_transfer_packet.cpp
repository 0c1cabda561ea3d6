/*
 * Encodes and decodes file transfer packets, the bulk of which is the chunk in `data`. The field
 * table drives both ways of decoding: one returns a new packet, the other refills a packet the
 * caller keeps, so that its chunk buffer is used again. Encoding writes the same 14 keys in table
 * order after reserving room for the chunk.
 */
#include "protocol/file_transfer_packet.hpp"

#include "protocol/record_reader.hpp"

namespace velto::protocol {

Status read_value(MsgpackReader& reader, FileTransferPacket& out);

namespace {

using enum Presence;

// The last three keys may be missing: `data` is then empty and both flags are false.
constexpr Field<FileTransferPacket> kFields[] = {
    {"protocol", Required, &read_member<&FileTransferPacket::protocol>},
    {"kind", Required, &read_member<&FileTransferPacket::kind>},
    {"transferId", Required, &read_member<&FileTransferPacket::transfer_id>},
    {"originId", Required, &read_member<&FileTransferPacket::origin_id>},
    {"targetId", Required, &read_member<&FileTransferPacket::target_id>},
    {"clusterId", Required, &read_member<&FileTransferPacket::cluster_id>},
    {"pairSecret", Required, &read_member<&FileTransferPacket::pair_secret>},
    {"fileName", Required, &read_member<&FileTransferPacket::file_name>},
    {"totalBytes", Required, &read_member<&FileTransferPacket::total_bytes>},
    {"chunkIndex", Required, &read_member<&FileTransferPacket::chunk_index>},
    {"offset", Required, &read_member<&FileTransferPacket::offset>},
    {"data", Defaulted, &read_member<&FileTransferPacket::data>},
    {"dropToDesktop", Defaulted, &read_member<&FileTransferPacket::drop_to_desktop>},
    {"dragDrop", Defaulted, &read_member<&FileTransferPacket::drag_drop>},
};
constexpr RecordSpec<FileTransferPacket> kSpec{"struct FileTransferPacket",
                                               "struct FileTransferPacket with 14 elements", kFields};

void write_entry(MsgpackWriter& writer, std::string_view key, std::string_view value) {
  writer.string(key);
  writer.string(value);
}

}  // namespace

Status read_value(MsgpackReader& reader, FileTransferPacket& out) { return read_record(reader, kSpec, out); }

Status serialize_file_transfer_packet(const FileTransferPacket& packet, MsgpackWriter& writer) {
  return guarded_write([&] {
    writer.map_header(14);
    write_entry(writer, "protocol", packet.protocol);
    write_entry(writer, "kind", packet.kind);
    write_entry(writer, "transferId", packet.transfer_id);
    write_entry(writer, "originId", packet.origin_id);
    write_entry(writer, "targetId", packet.target_id);
    write_entry(writer, "clusterId", packet.cluster_id);
    write_entry(writer, "pairSecret", packet.pair_secret);
    write_entry(writer, "fileName", packet.file_name);
    writer.string("totalBytes");
    writer.unsigned_integer(packet.total_bytes);
    writer.string("chunkIndex");
    writer.unsigned_integer(packet.chunk_index);
    writer.string("offset");
    writer.unsigned_integer(packet.offset);
    writer.string("data");
    writer.byte_vector(packet.data);
    writer.string("dropToDesktop");
    writer.boolean(packet.drop_to_desktop);
    writer.string("dragDrop");
    writer.boolean(packet.drag_drop);
  });
}

Result<Bytes> encode(const FileTransferPacket& packet) {
  Bytes out;
  // In an array of integers a byte up to 127 takes one byte in MessagePack and a larger one takes
  // two, so twice the chunk covers the worst case. A chunk of 262144 bytes reserves 512 + 524288 =
  // 524800. This only saves regrowth and is no limit. The guard is here because reserve reports a
  // failed allocation by throwing.
  if (auto reserved = guarded_write([&] { out.reserve(512 + 2 * packet.data.size()); }); !reserved) {
    return reserved.failure();
  }
  MsgpackWriter writer(out);
  if (auto status = serialize_file_transfer_packet(packet, writer); !status) return status.failure();
  return out;
}

Result<FileTransferPacket> deserialize_file_transfer_packet(std::span<const std::uint8_t> bytes,
                                                            std::size_t depth_limit) {
  return decode_record<FileTransferPacket>(bytes, depth_limit);
}

Status deserialize_file_transfer_packet_into(std::span<const std::uint8_t> bytes, FileTransferPacket& out,
                                             std::size_t depth_limit) {
  // The buffer is taken out first because assigning a new packet to `out` would give it up.
  // Clearing keeps the capacity but drops the previous chunk, so a packet without `data` ends up
  // with none. `bytes` must not point into `out.data`, which is refilled while they are read.
  Bytes data = std::move(out.data);
  data.clear();
  out = FileTransferPacket{};
  out.data = std::move(data);
  MsgpackReader reader(bytes, depth_limit);
  return read_value(reader, out);
}

}  // namespace velto::protocol
