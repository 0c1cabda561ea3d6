/*
 * Checks how raw bytes are sorted into packet types on each channel, and how the protocol and the
 * credentials are peeked at in an encoded record. The recognition tests feed hand-written
 * MessagePack to the UDP, QUIC datagram and stream recognizers and look at which variant
 * alternative comes back, with monostate for bytes that match nothing. The peek tests build their
 * input with the local record helper, which writes the same fields either as a map by name or as
 * an array by position. Both kinds of test include input that must be refused.
 */
#include <gtest/gtest.h>

#include "protocol/message_recognition.hpp"
#include "protocol/msgpack_writer.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::wire;

// In these strings 83 opens a map of three entries, a4 announces four bytes of text, 41 is the
// number 65 and c3 is true. The map serves as the value of an event key.
const Bytes kKey = wire({"83 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3"});
// The header 88 promises eight entries, so adding or removing a field here means changing it too.
const Bytes kPeer = wire({"88", "a2 'id", "a1 'p", "a4 'name", "a1 'n", "a8 'platform", "a7 'windows", "a4 'host",
                          "a1 'h", "a2 'ip", "a1 'i", "ab 'screenCount", "00", "aa 'appVersion", "a1 'v",
                          "aa 'lastSeenMs", "00"});

// The entries passed in must carry their own length byte, as in b2 for the 18 characters of
// velto.discovery.v1. The written part stops after the peer key, and kPeer supplies its value.
Bytes discovery(std::string_view protocol_entry, std::string_view kind_entry) {
  return concat({wire({"83 a8 'protocol", protocol_entry, "a4 'kind", kind_entry, "a4 'peer"}), kPeer});
}

// Only the protocol varies; the header 8b counts the eleven entries, and none of them is a data
// field.
Bytes file_transfer(std::string_view protocol_entry) {
  return wire({"8b a8 'protocol", protocol_entry, "a4 'kind", "a5 'start", "aa 'transferId", "a1 't", "a8 'originId", "a1 'a",
               "a8 'targetId", "a1 'b", "a9 'clusterId", "a1 'c", "aa 'pairSecret", "a1 's", "a8 'fileName", "a1 'f",
               "aa 'totalBytes", "00", "aa 'chunkIndex", "00", "a6 'offset", "00"});
}

TEST(MessageRecognition, UdpDatagramsHoldOnlyDiscovery) {
  EXPECT_TRUE(recognize_udp_datagram(discovery("b2 'velto.discovery.v1", "a8 'announce")));
  // One changed character in the version is enough for a refusal, although the rest of the record
  // is the same.
  EXPECT_FALSE(recognize_udp_datagram(discovery("b2 'velto.discovery.v2", "a8 'announce")));
  EXPECT_FALSE(recognize_udp_datagram({}));
}

TEST(MessageRecognition, QuicDatagramTrialOrder) {
  // The two ff bytes lie beyond the end of the map, so this also shows that trailing bytes do not
  // prevent recognition.
  const Bytes input = concat({wire({"82 a8 'protocol", "ae 'velto.input.v1", "a5 'event"}), kKey, wire({"ff ff"})});
  EXPECT_TRUE(std::holds_alternative<InputPacket>(recognize_quic_datagram(input)));

  const Bytes control = wire({"82 a8 'protocol", "b6 'velto.input-control.v1", "a7 'command", "af 'secureAttention"});
  EXPECT_TRUE(std::holds_alternative<InputControlPacket>(recognize_quic_datagram(control)));

  // An input packet on the control channel is dropped, without a second trial.
  const Bytes misnamed =
      concat({wire({"83 a8 'protocol", "b6 'velto.input-control.v1", "a7 'command", "af 'secureAttention",
                    "a5 'event"}),
              kKey});
  // The record carries a complete event as well as a command, yet its protocol name keeps it from
  // being taken as input.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_quic_datagram(misnamed)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_quic_datagram({})));
}

TEST(MessageRecognition, StreamTrialOrder) {
  // The second argument decides whether clipboard messages are accepted, as the last checks of
  // this test show.
  const auto confirm = recognize_stream_message(discovery("b2 'velto.discovery.v1", "ac 'pair-confirm"), true);
  // Must be an ASSERT: std::get on the next line would throw if another alternative were held.
  ASSERT_TRUE(std::holds_alternative<DiscoveryPacket>(confirm));
  EXPECT_EQ(std::get<DiscoveryPacket>(confirm).kind, "pair-confirm");

  // A file-transfer packet also reads as a drag-control packet; `protocol` decides.
  EXPECT_TRUE(std::holds_alternative<FileTransferPacket>(
      recognize_stream_message(file_transfer("b6 'velto.file-transfer.v1"), false)));
  EXPECT_TRUE(std::holds_alternative<DragControlPacket>(
      recognize_stream_message(file_transfer("b5 'velto.drag-control.v1"), false)));
  // Clipboard messages are allowed here, so it is not the flag that turns this record away.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      recognize_stream_message(file_transfer("b2 'velto.clipboard.v1"), true)));

  const Bytes clipboard = wire({"83 a8 'protocol", "b2 'velto.clipboard.v1", "a8 'originId", "a1 'a", "a8 'sequence",
                                "01"});
  // The same bytes are read twice, and only the flag changes the outcome.
  EXPECT_TRUE(std::holds_alternative<ClipboardPacket>(recognize_stream_message(clipboard, true)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_stream_message(clipboard, false)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_stream_message({}, true)));
}

// A record written field by field: as a map by name, or as an array by position.
Bytes record(bool by_position, const std::vector<std::pair<std::string, std::string>>& fields,
             std::size_t filler_before = 0) {
  Bytes out;
  MsgpackWriter writer(out);
  // The filler counts as one entry, however many bytes it holds.
  const std::uint32_t count = static_cast<std::uint32_t>(fields.size() + (filler_before > 0 ? 1 : 0));
  if (by_position) {
    writer.array_header(count);
  } else {
    writer.map_header(count);
  }
  // The filler goes first, so a reader has to get past it to reach the fields the test asks for.
  if (filler_before > 0) {
    if (!by_position) writer.string("data");
    // byte_vector writes an array with one number per byte, so a filler of 1 << 20 means over a
    // million elements to skip.
    writer.byte_vector(Bytes(filler_before, 7));
  }
  for (const auto& [name, value] : fields) {
    if (!by_position) writer.string(name);
    writer.string(value);
  }
  return out;
}

TEST(MessageRecognition, PeeksAtTheProtocolWithoutDecoding) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string_view> protocol;
  };
  // A map whose key is the number 0 instead of a name; the protocol is also found that way. The
  // cut-short case drops its last three bytes, leaving 15 of the 18 that the text header promises.
  Bytes indexed = wire({"81 00", "b2 'velto.clipboard.v1"});
  Bytes not_text = wire({"81 a8 'protocol", "07"});
  const std::vector<Case> cases = {
      {"map", record(false, {{"kind", "drop"}, {"protocol", "velto.drag-control.v1"}}), "velto.drag-control.v1"},
      {"array", record(true, {{"", "velto.file-transfer.v1"}, {"", "start"}}), "velto.file-transfer.v1"},
      {"by index", indexed, "velto.clipboard.v1"},
      {"behind a large field", record(false, {{"protocol", "velto.clipboard.v1"}}, 1 << 20), "velto.clipboard.v1"},
      {"not text", not_text, std::nullopt},
      {"absent", record(false, {{"kind", "drop"}}), std::nullopt},
      {"no record", wire({"a3 'abc"}), std::nullopt},
      {"empty", {}, std::nullopt},
      {"cut short", Bytes(indexed.begin(), indexed.end() - 3), std::nullopt},
  };
  // An absent result compares equal to nullopt, so one comparison serves both the found and the
  // refused cases.
  for (const auto& c : cases) EXPECT_EQ(peek_protocol(c.bytes), c.protocol) << c.name;
}

TEST(MessageRecognition, PeeksAtTheCredentialsOfContentMessages) {
  // By position the cluster id and the secret are the fifth and sixth fields of a drag-control
  // record.
  const auto drag = record(true, {{"", "velto.drag-control.v1"}, {"", "drop"}, {"", "a"}, {"", "b"}, {"", "c1"},
                                  {"", "s1"}});
  // By name the order is free: here the secret precedes the cluster id, and both follow a large
  // filler.
  const auto file = record(false, {{"protocol", "velto.file-transfer.v1"}, {"pairSecret", "s2"}, {"clusterId", "c2"}},
                           1 << 16);
  // A file transfer has one more field ahead of them, the transfer id, so the credentials move to
  // sixth and seventh place. The positions therefore depend on the protocol.
  const auto file_by_position = record(true, {{"", "velto.file-transfer.v1"}, {"", "start"}, {"", "t"}, {"", "a"},
                                              {"", "b"}, {"", "c3"}, {"", "s3"}});
  const auto no_secret = record(false, {{"protocol", "velto.clipboard.v1"}, {"clusterId", "c4"}});
  // Both credentials are present, but under the discovery protocol they are not returned.
  const auto pairing = record(false, {{"protocol", "velto.discovery.v1"}, {"clusterId", "c"}, {"pairSecret", "s"}});
  auto peeked = peek_credentials(drag);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->cluster_id, "c1");
  EXPECT_EQ(peeked->pair_secret, "s1");
  peeked = peek_credentials(file);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->cluster_id, "c2");
  EXPECT_EQ(peeked->pair_secret, "s2");
  peeked = peek_credentials(file_by_position);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->cluster_id, "c3");
  EXPECT_EQ(peeked->pair_secret, "s3");
  EXPECT_FALSE(peek_credentials(no_secret));
  EXPECT_FALSE(peek_credentials(pairing));
}

}  // namespace
}  // namespace velto::protocol
