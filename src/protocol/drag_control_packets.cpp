/*
 * Encodes and decodes drag control packets and their file entries. Decoding goes through
 * read_value, which fills each record from its field table; encoding writes the same keys by hand
 * in the same order. The entries in `files` are records of their own, with a separate table and
 * writer. The writer does not tie `kind` to `files`, so filling them to match is up to the caller.
 */
#include "protocol/drag_control_packets.hpp"

#include "protocol/record_reader.hpp"

namespace velto::protocol {

Status read_value(MsgpackReader& reader, DragControlFile& out);
Status read_value(MsgpackReader& reader, DragControlPacket& out);

namespace {

using enum Presence;

constexpr Field<DragControlFile> kFileFields[] = {
    {"transferId", Required, &read_member<&DragControlFile::transfer_id>},
    {"name", Required, &read_member<&DragControlFile::name>},
    {"size", Required, &read_member<&DragControlFile::size>},
};
constexpr RecordSpec<DragControlFile> kFileSpec{"struct DragControlFile", "struct DragControlFile with 3 elements",
                                                kFileFields};

// Only `files` may be missing, and it then stays an empty vector; the other six keys must be
// present.
constexpr Field<DragControlPacket> kPacketFields[] = {
    {"protocol", Required, &read_member<&DragControlPacket::protocol>},
    {"kind", Required, &read_member<&DragControlPacket::kind>},
    {"originId", Required, &read_member<&DragControlPacket::origin_id>},
    {"targetId", Required, &read_member<&DragControlPacket::target_id>},
    {"clusterId", Required, &read_member<&DragControlPacket::cluster_id>},
    {"pairSecret", Required, &read_member<&DragControlPacket::pair_secret>},
    {"files", Defaulted, &read_member<&DragControlPacket::files>},
};
constexpr RecordSpec<DragControlPacket> kPacketSpec{"struct DragControlPacket",
                                                    "struct DragControlPacket with 7 elements", kPacketFields};

// Serves string values only; `size` and `files` write their key and value in separate calls. One
// call uses up one entry of the map header's count.
void write_entry(MsgpackWriter& writer, std::string_view key, std::string_view value) {
  writer.string(key);
  writer.string(value);
}

}  // namespace

Status read_value(MsgpackReader& reader, DragControlFile& out) { return read_record(reader, kFileSpec, out); }
Status read_value(MsgpackReader& reader, DragControlPacket& out) { return read_record(reader, kPacketSpec, out); }

void serialize_drag_control_file(const DragControlFile& file, MsgpackWriter& writer) {
  writer.map_header(3);
  write_entry(writer, "transferId", file.transfer_id);
  write_entry(writer, "name", file.name);
  writer.string("size");
  writer.unsigned_integer(file.size);
}

Status serialize_drag_control_packet(const DragControlPacket& packet, MsgpackWriter& writer) {
  return guarded_write([&] {
    writer.map_header(7);
    write_entry(writer, "protocol", packet.protocol);
    write_entry(writer, "kind", packet.kind);
    write_entry(writer, "originId", packet.origin_id);
    write_entry(writer, "targetId", packet.target_id);
    write_entry(writer, "clusterId", packet.cluster_id);
    write_entry(writer, "pairSecret", packet.pair_secret);
    writer.string("files");
    // Written even when there are no files: the map header promises 7 entries in every case, so an
    // empty list goes out as an array of length 0 instead of being left out.
    writer.array_header(static_cast<std::uint32_t>(packet.files.size()));
    for (const auto& file : packet.files) {
      serialize_drag_control_file(file, writer);
    }
  });
}

Result<Bytes> encode(const DragControlPacket& packet) {
  Bytes out;
  MsgpackWriter writer(out);
  if (auto status = serialize_drag_control_packet(packet, writer); !status) return status.failure();
  return out;
}

Result<DragControlPacket> deserialize_drag_control_packet(std::span<const std::uint8_t> bytes,
                                                          std::size_t depth_limit) {
  return decode_record<DragControlPacket>(bytes, depth_limit);
}

// Reads a single entry outside any packet, with the same table that serves the entries inside one.
Result<DragControlFile> deserialize_drag_control_file(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<DragControlFile>(bytes, depth_limit);
}

}  // namespace velto::protocol
