#include <gtest/gtest.h>

#include "protocol/message_recognition.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::wire;

const Bytes kKey = wire({"83 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3"});
const Bytes kPeer = wire({"88", "a2 'id", "a1 'p", "a4 'name", "a1 'n", "a8 'platform", "a7 'windows", "a4 'host",
                          "a1 'h", "a2 'ip", "a1 'i", "ab 'screenCount", "00", "aa 'appVersion", "a1 'v",
                          "aa 'lastSeenMs", "00"});

Bytes discovery(std::string_view protocol_entry, std::string_view kind_entry) {
  return concat({wire({"83 a8 'protocol", protocol_entry, "a4 'kind", kind_entry, "a4 'peer"}), kPeer});
}

Bytes file_transfer(std::string_view protocol_entry) {
  return wire({"8b a8 'protocol", protocol_entry, "a4 'kind", "a5 'start", "aa 'transferId", "a1 't", "a8 'originId", "a1 'a",
               "a8 'targetId", "a1 'b", "a9 'clusterId", "a1 'c", "aa 'pairSecret", "a1 's", "a8 'fileName", "a1 'f",
               "aa 'totalBytes", "00", "aa 'chunkIndex", "00", "a6 'offset", "00"});
}

TEST(MessageRecognition, UdpDatagramsHoldOnlyDiscovery) {
  EXPECT_TRUE(recognize_udp_datagram(discovery("b2 'velto.discovery.v1", "a8 'announce")));
  EXPECT_FALSE(recognize_udp_datagram(discovery("b2 'velto.discovery.v2", "a8 'announce")));
  EXPECT_FALSE(recognize_udp_datagram({}));
}

TEST(MessageRecognition, QuicDatagramTrialOrder) {
  const Bytes input = concat({wire({"82 a8 'protocol", "ae 'velto.input.v1", "a5 'event"}), kKey, wire({"ff ff"})});
  EXPECT_TRUE(std::holds_alternative<InputPacket>(recognize_quic_datagram(input)));

  const Bytes control = wire({"82 a8 'protocol", "b6 'velto.input-control.v1", "a7 'command", "af 'secureAttention"});
  EXPECT_TRUE(std::holds_alternative<InputControlPacket>(recognize_quic_datagram(control)));

  // An input packet on the control channel is dropped, without a second trial.
  const Bytes misnamed =
      concat({wire({"83 a8 'protocol", "b6 'velto.input-control.v1", "a7 'command", "af 'secureAttention",
                    "a5 'event"}),
              kKey});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_quic_datagram(misnamed)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_quic_datagram({})));
}

TEST(MessageRecognition, StreamTrialOrder) {
  const auto confirm = recognize_stream_message(discovery("b2 'velto.discovery.v1", "ac 'pair-confirm"), true);
  ASSERT_TRUE(std::holds_alternative<DiscoveryPacket>(confirm));
  EXPECT_EQ(std::get<DiscoveryPacket>(confirm).kind, "pair-confirm");

  // A file-transfer packet also reads as a drag-control packet; `protocol` decides.
  EXPECT_TRUE(std::holds_alternative<FileTransferPacket>(
      recognize_stream_message(file_transfer("b6 'velto.file-transfer.v1"), false)));
  EXPECT_TRUE(std::holds_alternative<DragControlPacket>(
      recognize_stream_message(file_transfer("b5 'velto.drag-control.v1"), false)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      recognize_stream_message(file_transfer("b2 'velto.clipboard.v1"), true)));

  const Bytes clipboard = wire({"83 a8 'protocol", "b2 'velto.clipboard.v1", "a8 'originId", "a1 'a", "a8 'sequence",
                                "01"});
  EXPECT_TRUE(std::holds_alternative<ClipboardPacket>(recognize_stream_message(clipboard, true)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_stream_message(clipboard, false)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recognize_stream_message({}, true)));
}

}  // namespace
}  // namespace velto::protocol
