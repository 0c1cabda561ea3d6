/*
 * Pins the MessagePack form of drag control packets and the rules for reading them. The golden
 * forms wrap kIdentity, the four fields that say who is dragging to whom, between the protocol and
 * kind in front and the file list behind. The reading cases reuse the same piece and then leave
 * out, repeat or add fields, both in the map form and in the positional one.
 */
#include <gtest/gtest.h>

#include "protocol/drag_control_packets.hpp"
#include "sample_records.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::hex;
using test::wire;

// Four pairs without a map header, so the bytes placed in front must count them: 87 is protocol
// and kind, these four, and files.
const Bytes kIdentity = wire({"a8 'originId", "a6 'peer-a", "a8 'targetId", "a6 'peer-b", "a9 'clusterId", "a2 'c1",
                              "aa 'pairSecret", "a2 's1"});

DragControlPacket packet_of(std::string_view kind) { return test::sample_drag_control_packet(std::string(kind)); }

TEST(DragControlPackets, PullAndStartGoldenForms) {
  // An empty file list is still written, as 90, although the reader accepts a packet without it.
  const Bytes pull = concat({wire({"87 a8 'protocol", "b5 'velto.drag-control.v1", "a4 'kind", "a4 'pull"}), kIdentity,
                             wire({"a5 'files", "90"})});
  EXPECT_EQ(hex(encode(packet_of("pull")).value()), hex(pull));

  DragControlPacket start = packet_of("start");
  // 70000 is 0x11170, too large for 16 bits, so the size is written as ce and four bytes. The name
  // with its leading dots checks that neither writer nor reader alters it.
  start.files = {{.transfer_id = "file-1-00", .name = "../notes.txt", .size = 70000}};
  const Bytes start_bytes =
      concat({wire({"87 a8 'protocol", "b5 'velto.drag-control.v1", "a4 'kind", "a5 'start"}), kIdentity,
              wire({"a5 'files", "91 83", "aa 'transferId", "a9 'file-1-00", "a4 'name", "ac '../notes.txt",
                    "a4 'size", "ce 00 01 11 70"})});
  EXPECT_EQ(hex(encode(start).value()), hex(start_bytes));
  // Names arrive exactly as sent; the receiving side makes them safe.
  EXPECT_EQ(deserialize_drag_control_packet(start_bytes).value(), start);
}

TEST(DragControlPackets, ReadingRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Only files may be missing: six keys or six elements are enough, and five are not. Unknown keys
  // are skipped, but a repeated one is refused. With kind and pairSecret both absent, the error
  // names kind. A file in array form needs exactly three elements, so two and four both fail, with
  // different messages.
  const std::vector<Case> cases = {
      {"no files", concat({wire({"86 a8 'protocol", "a0", "a4 'kind", "a4 'pull"}), kIdentity}), ""},
      {"extra key", concat({wire({"87 a8 'protocol", "a0", "a4 'kind", "a4 'pull"}), kIdentity, wire({"a1 'z", "01"})}),
       ""},
      {"no originId", wire({"86 a8 'protocol", "a0", "a4 'kind", "a0", "a8 'targetId", "a0", "a9 'clusterId", "a0",
                            "aa 'pairSecret", "a0", "a5 'files", "90"}),
       "missing field `originId`"},
      {"no kind nor pairSecret", wire({"84 a8 'protocol", "a0", "a8 'originId", "a0", "a8 'targetId", "a0",
                                       "a9 'clusterId", "a0"}),
       "missing field `kind`"},
      {"files twice", concat({wire({"88 a8 'protocol", "a0", "a4 'kind", "a0"}), kIdentity,
                              wire({"a5 'files", "90", "a5 'files", "90"})}),
       "duplicate field `files`"},
      {"six elements", wire({"96 a0 a0 a0 a0 a0 a0"}), ""},
      {"five elements", wire({"95 a0 a0 a0 a0 a0"}), "invalid length 5, expected struct DragControlPacket with 7 elements"},
      {"eight elements", wire({"98 a0 a0 a0 a0 a0 a0 90 90"}), "array had incorrect length, expected 7"},
      {"two-element file", wire({"97 a0 a0 a0 a0 a0 a0 91 92 a0 a0"}),
       "invalid length 2, expected struct DragControlFile with 3 elements"},
      {"four-element file", wire({"97 a0 a0 a0 a0 a0 a0 91 94 a0 a0 00 00"}), "array had incorrect length, expected 3"},
  };
  for (const auto& c : cases) {
    const auto packet = deserialize_drag_control_packet(c.bytes);
    // An empty error means the packet must be read. Each such case either omits files or sends an
    // empty list, so the result must hold none.
    if (c.error.empty()) {
      EXPECT_TRUE(packet) << c.name << ": " << packet.error();
      // The EXPECT above does not stop the test, so this guard keeps a failed read from being
      // dereferenced and lets the remaining cases run.
      if (packet) {
        EXPECT_TRUE(packet->files.empty()) << c.name;
      }
    } else {
      ASSERT_FALSE(packet) << c.name;
      EXPECT_EQ(packet.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace velto::protocol
