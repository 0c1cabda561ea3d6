/*
 * Pins the MessagePack form of file transfer packets byte for byte and checks what the reader
 * accepts beyond that form. Golden messages are put together from a shared head plus the entries
 * under test, then compared with the encoder's output and decoded back. The data field gets the
 * closest look: it is written as an array of integers, so its elements take one or two bytes, and
 * separate tests vary length, placement, element form and truncation. The same arrays also go
 * through MsgpackReader::skip_value, which has to find their end without decoding them into a
 * packet. The last test reuses one packet object to show that no old field values survive a read.
 */
#include <gtest/gtest.h>

#include "protocol/file_transfer_packet.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "sample_records.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::hex;
using test::wire;

FileTransferPacket packet_of(std::string_view kind) { return test::sample_file_packet(std::string(kind), 5); }

// Writes the map marker 8e, which promises 14 entries, and the first eight of them. The caller has
// to append the other six, totalBytes to dragDrop, in that order. The values must match those of
// sample_file_packet. The transfer id has 35 characters, more than the 31 that a one-byte string
// marker can hold, hence d9 followed by the length 0x23.
Bytes head_of(std::string_view kind_entry) {
  return wire({"8e a8 'protocol", "b6 'velto.file-transfer.v1", "a4 'kind", kind_entry, "aa 'transferId", "d9 23",
               "'file-1700000000000-0123456789abcdef", "a8 'originId", "a6 'peer-a", "a8 'targetId", "a6 'peer-b",
               "a9 'clusterId", "a2 'c1", "aa 'pairSecret", "a2 's1", "a8 'fileName", "a9 'notes.txt"});
}

TEST(FileTransferPacket, StartChunkAndFinishGoldenForms) {
  // A start packet has no data, yet the entry is still written, as the empty array 90. The same
  // goes for zero numbers and false flags, so the entry count stays at 14 for each kind tested
  // here.
  const FileTransferPacket start = packet_of("start");
  const Bytes start_bytes = concat({head_of("a5 'start"), wire({"aa 'totalBytes", "05", "aa 'chunkIndex", "00",
                                                                "a6 'offset", "00", "a4 'data", "90",
                                                                "ad 'dropToDesktop", "c2", "a8 'dragDrop", "c2"})});
  EXPECT_EQ(hex(encode(start).value()), hex(start_bytes));
  EXPECT_EQ(deserialize_file_transfer_packet(start_bytes).value(), start);

  FileTransferPacket chunk = packet_of("chunk");
  chunk.total_bytes = 4;
  // The four bytes lie on both sides of the one-byte integer limit: 00 and 7f stand for
  // themselves, while 80 and ff need the marker cc in front. Four elements therefore take six
  // bytes after the array marker 94.
  chunk.data = {0x00, 0x7f, 0x80, 0xff};
  const Bytes chunk_bytes = concat({head_of("a5 'chunk"), wire({"aa 'totalBytes", "04", "aa 'chunkIndex", "00",
                                                                "a6 'offset", "00", "a4 'data", "94 00 7f cc 80 cc ff",
                                                                "ad 'dropToDesktop", "c2", "a8 'dragDrop", "c2"})});
  EXPECT_EQ(hex(encode(chunk).value()), hex(chunk_bytes));
  EXPECT_EQ(deserialize_file_transfer_packet(chunk_bytes).value(), chunk);

  FileTransferPacket finish = packet_of("finish");
  finish.chunk_index = 1;
  finish.offset = 5;
  finish.drag_drop = true;
  const Bytes finish_bytes = concat({head_of("a6 'finish"), wire({"aa 'totalBytes", "05", "aa 'chunkIndex", "01",
                                                                  "a6 'offset", "05", "a4 'data", "90",
                                                                  "ad 'dropToDesktop", "c2", "a8 'dragDrop", "c3"})});
  EXPECT_EQ(hex(encode(finish).value()), hex(finish_bytes));
  EXPECT_EQ(deserialize_file_transfer_packet(finish_bytes).value(), finish);
}

TEST(FileTransferPacket, FullChunkIsAnArray32OfIntegers) {
  FileTransferPacket chunk = packet_of("chunk");
  chunk.total_bytes = 600'000;
  chunk.chunk_index = 1;
  chunk.offset = 262'144;
  // 262,144 elements are too many for a 16-bit count, so the array starts with dd and the count 00
  // 04 00 00. One byte is then set to ff so that the long array is not made of one-byte elements
  // alone.
  chunk.data.assign(262'144, 0x01);
  chunk.data[1] = 0xff;
  Bytes data_bytes = wire({"a4 'data", "dd 00 04 00 00", "01 cc ff"});
  // The text above already holds two elements, 01 and cc ff, so 262,142 more complete the
  // announced count.
  data_bytes.insert(data_bytes.end(), 262'142, 0x01);
  const Bytes expected = concat({head_of("a5 'chunk"),
                                 wire({"aa 'totalBytes", "ce 00 09 27 c0", "aa 'chunkIndex", "01", "a6 'offset",
                                       "ce 00 04 00 00"}),
                                 data_bytes, wire({"ad 'dropToDesktop", "c2", "a8 'dragDrop", "c2"})});
  const Bytes encoded = encode(chunk).value();
  // Sizes are compared first, so a wrong length shows up as two plain numbers before the contents
  // are looked at.
  ASSERT_EQ(encoded.size(), expected.size());
  EXPECT_TRUE(encoded == expected);
  EXPECT_EQ(deserialize_file_transfer_packet(encoded).value(), chunk);
}

TEST(FileTransferPacket, ReadingRules) {
  // In the array form fields go by position: eight strings, then three integers. Data and the two
  // flags come last and may be left off, so 11 elements are enough. Ten lack the offset and are
  // refused, and so is a fifteenth element. The empty protocol string passes, so this reader does
  // not check its value.
  const Bytes eleven = wire({"9b a0 a0 a0 a0 a0 a0 a0 a0 00 00 00"});
  const auto positional = deserialize_file_transfer_packet(eleven);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_TRUE(positional->data.empty());
  EXPECT_FALSE(positional->drop_to_desktop);
  EXPECT_EQ(deserialize_file_transfer_packet(wire({"9a a0 a0 a0 a0 a0 a0 a0 a0 00 00"})).error(),
            "invalid length 10, expected struct FileTransferPacket with 14 elements");
  EXPECT_EQ(deserialize_file_transfer_packet(wire({"9f a0 a0 a0 a0 a0 a0 a0 a0 00 00 00 90 c2 c2 c2"})).error(),
            "array had incorrect length, expected 14");

  // Makes an array of 12 in which the given text is the last element, data; both flags are left to
  // their defaults.
  const auto with_data = [](std::string_view data) {
    return wire({"9c a0 a0 a0 a0 a0 a0 a0 a0 00 00 00", data});
  };
  // The reader also takes data as a MessagePack bin value, c4 with a length byte, although the
  // writer uses the array form.
  EXPECT_EQ(deserialize_file_transfer_packet(with_data("c4 03 01 02 03")).value().data, Bytes({1, 2, 3}));
  EXPECT_EQ(deserialize_file_transfer_packet(with_data("92 01 cd 01 00")).error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(deserialize_file_transfer_packet(with_data("91 ff")).error(), "invalid value: integer `-1`, expected u8");
  // The count promises 262,144 elements but two follow, so the read fails at the marker of the
  // third.
  EXPECT_EQ(deserialize_file_transfer_packet(with_data("dd 00 04 00 00 01 02")).error(),
            "IO error while reading marker: failed to fill whole buffer");

  EXPECT_EQ(deserialize_file_transfer_packet(wire({"81 a8 'protocol", "a0"})).error(), "missing field `kind`");
}

// Byte elements in any integer form, runs of short forms broken by others, and the failures an
// element can cause wherever it stands in the array.
TEST(FileTransferPacket, DataElementForms) {
  // An empty error means that the message must read and give bytes; otherwise bytes is not looked
  // at and the error text must match exactly.
  struct Case {
    const char* name;
    std::string data;
    Bytes bytes;
    std::string error;
  };
  // What counts is the value of an element, not its width: cd 00 10 is 16, d0 05 is 5 and ce 00 00
  // 00 ff is 255, all within a byte. A lone cc fails while reading data, because its marker was
  // read, whereas a missing element fails while reading the marker.
  const std::vector<Case> cases = {
      {"short forms", "95 00 7f cc 00 cc 80 cc ff", {0x00, 0x7f, 0x00, 0x80, 0xff}, ""},
      {"wider forms between runs", "97 01 cd 00 10 02 d0 05 cc 90 ce 00 00 00 ff 03",
       {0x01, 0x10, 0x02, 0x05, 0x90, 0xff, 0x03}, ""},
      {"wide form last", "92 01 cf 00 00 00 00 00 00 00 fe", {0x01, 0xfe}, ""},
      {"string after a run", "93 01 02 a1 'x", {}, "invalid type: string \"x\", expected u8"},
      {"nil first", "92 c0 01", {}, "invalid type: unit value, expected u8"},
      {"nested array", "92 01 91 01", {}, "invalid type: sequence, expected u8"},
      {"too large after a run", "93 01 cc ff cd 01 00", {}, "invalid value: integer `256`, expected u8"},
      {"negative", "92 01 e0", {}, "invalid value: integer `-32`, expected u8"},
      {"byte marker cut", "92 01 cc", {}, "IO error while reading data: failed to fill whole buffer"},
      {"count past the input", "94 01 02", {}, "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    const auto packet = deserialize_file_transfer_packet(wire({"9c a0 a0 a0 a0 a0 a0 a0 a0 00 00 00", c.data}));
    if (c.error.empty()) {
      ASSERT_TRUE(packet) << c.name << ": " << packet.error();
      EXPECT_EQ(packet->data, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(packet) << c.name;
      EXPECT_EQ(packet.error(), c.error) << c.name;
    }
  }
}

TEST(FileTransferPacket, UnknownEntryHoldingBytesIsSkippedWhole) {
  FileTransferPacket chunk = packet_of("chunk");
  chunk.total_bytes = 2;
  chunk.data = {0x80, 0x01};
  // The value of extra is an array of six whose third element is a map holding another array.
  // Skipping has to follow that nesting and the two-byte elements to the exact end, or the next
  // key, totalBytes, would be read from the wrong place.
  Bytes bytes = concat({head_of("a5 'chunk"),
                        wire({"a5 'extra", "96 01 cc ff 81 a1 'k", "92 cc 80 05 02 cd 00 10 03", "aa 'totalBytes",
                              "02", "aa 'chunkIndex", "00", "a6 'offset", "00", "a4 'data", "92 cc 80 01",
                              "ad 'dropToDesktop", "c2", "a8 'dragDrop", "c2"})});
  // The head announces 14 entries; the extra one makes it 15, so the map marker has to become 8f.
  bytes[0] = 0x8f;
  const auto packet = deserialize_file_transfer_packet(bytes);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(*packet, chunk);
}

// The array form by the rule, element after element: the byte below 0x80, else 0xcc and the byte.
Bytes elements_of(const Bytes& data) {
  Bytes out;
  // Up to 15 elements the count fits in the low four bits of the marker. From 16 on it is dc and a
  // 16-bit count, high byte first, which holds for up to 65,535 elements; the samples here have at
  // most 40.
  if (data.size() < 16) {
    out.push_back(static_cast<std::uint8_t>(0x90 | data.size()));
  } else {
    out = {0xdc, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  }
  for (const std::uint8_t byte : data) {
    if (byte >= 0x80) out.push_back(0xcc);
    out.push_back(byte);
  }
  return out;
}

// An array marker for 12 elements and the first 11 of them, empty or zero. Exactly one value, the
// data, has to follow.
const Bytes kPositionalHead = wire({"9c a0 a0 a0 a0 a0 a0 a0 a0 00 00 00"});

// Lengths around the eight-byte steps of the writer and the reader, with markers, text and 0xcc
// values at every place: written as the rule says, read back, and skipped whole.
TEST(FileTransferPacket, DataOfEveryLengthAndPlacementRoundTrips) {
  std::vector<Bytes> samples;
  std::uint32_t state = 7;
  for (std::size_t n = 0; n <= 40; ++n) {
    Bytes random(n);
    for (auto& byte : random) {
      // Unsigned arithmetic wraps at 32 bits, which is well defined, so the start value 7 gives
      // the same bytes on each run. The top byte of the state is the one used.
      state = state * 1103515245u + 12345u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    samples.push_back(random);
    samples.push_back(Bytes(n, 0xcc));
    Bytes alternating(n);
    for (std::size_t i = 0; i < n; ++i) alternating[i] = i % 2 ? 0x41 : 0xcc;
    samples.push_back(alternating);
    for (std::size_t p = 0; p < n; ++p) {
      // Each value stands once at each place among plain letters: 80 is the smallest byte that
      // needs a prefix, ff the largest, and cc equals the prefix itself, so it is written as cc
      // cc.
      for (const std::uint8_t odd : {std::uint8_t{0xcc}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
        Bytes text(n, 'a');
        text[p] = odd;
        samples.push_back(text);
      }
    }
  }
  for (const Bytes& data : samples) {
    const std::string label = hex(data);
    Bytes written;
    MsgpackWriter(written).byte_vector(data);
    ASSERT_EQ(hex(written), hex(elements_of(data))) << label;
    const auto packet = deserialize_file_transfer_packet(concat({kPositionalHead, written}));
    ASSERT_TRUE(packet) << label << ": " << packet.error();
    EXPECT_EQ(packet->data, data) << label;
    // The extra c3 gives skip_value something to run into. Its position must stop right after the
    // array, which it would not if a cc value were taken for a marker.
    const Bytes followed = concat({written, wire({"c3"})});
    MsgpackReader reader(followed);
    ASSERT_TRUE(reader.skip_value()) << label;
    EXPECT_EQ(reader.position(), written.size()) << label;
  }
}

// One element of another form, or the end of the input, at every place of a 24-element array of
// short forms (0x41) or of long ones (0xff): the run before it is kept, and the element is taken
// or refused with the same text as on its own.
TEST(FileTransferPacket, OtherFormsAndTruncationAnywhereInALongRun) {
  struct Form {
    const char* element;
    int value;  // -1: refused
    std::string error;
  };
  const std::vector<Form> forms = {
      {"cc 05", 0x05, ""},
      {"cc cc", 0xcc, ""},
      {"cd 00 10", 0x10, ""},
      {"d0 07", 0x07, ""},
      {"cd 01 00", -1, "invalid value: integer `256`, expected u8"},
      {"ce 00 01 00 00", -1, "invalid value: integer `65536`, expected u8"},
      {"e0", -1, "invalid value: integer `-32`, expected u8"},
      {"a1 'x", -1, "invalid type: string \"x\", expected u8"},
      {"c0", -1, "invalid type: unit value, expected u8"},
  };
  constexpr std::size_t kCount = 24;
  for (const std::uint8_t filler : {std::uint8_t{0x41}, std::uint8_t{0xff}}) {
    const Bytes one = elements_of(Bytes{filler});
    // Encoding one byte gives the array marker 91 and the element; dropping the marker leaves 41
    // or cc ff, ready to be repeated.
    const Bytes element(one.begin() + 1, one.end());
    for (std::size_t p = 0; p < kCount; ++p) {
      Bytes before;
      for (std::size_t i = 0; i < p; ++i) before.insert(before.end(), element.begin(), element.end());
      Bytes after;
      for (std::size_t i = p + 1; i < kCount; ++i) after.insert(after.end(), element.begin(), element.end());
      // dc 00 18 announces 24 elements. With p of them in before and one tested form, after
      // supplies the other 23 - p.
      const Bytes head = concat({kPositionalHead, wire({"dc 00 18"}), before});
      for (const Form& form : forms) {
        const std::string label = std::to_string(filler) + " at " + std::to_string(p) + ": " + form.element;
        const auto packet = deserialize_file_transfer_packet(concat({head, wire({form.element}), after}));
        if (form.value < 0) {
          ASSERT_FALSE(packet) << label;
          EXPECT_EQ(packet.error(), form.error) << label;
          continue;
        }
        ASSERT_TRUE(packet) << label << ": " << packet.error();
        Bytes expected(kCount, filler);
        expected[p] = static_cast<std::uint8_t>(form.value);
        EXPECT_EQ(packet->data, expected) << label;
      }
      const std::string label = std::to_string(filler) + " cut at " + std::to_string(p);
      // At most 23 of the 24 elements are present, so the input ends where a marker should be.
      // With a lone cc added, as in the next check, it ends one step later, at the byte the marker
      // promises.
      EXPECT_EQ(deserialize_file_transfer_packet(head).error(),
                "IO error while reading marker: failed to fill whole buffer")
          << label;
      EXPECT_EQ(deserialize_file_transfer_packet(concat({head, wire({"cc"})})).error(),
                "IO error while reading data: failed to fill whole buffer")
          << label;
      // The packet head is left out so that the reader starts at the array itself; skipping has to
      // notice the missing elements just as decoding does.
      const Bytes cut_array = concat({wire({"dc 00 18"}), before});
      MsgpackReader skipping(cut_array);
      EXPECT_FALSE(skipping.skip_value()) << label;
    }
  }
}

// One packet read into again and again: what a message leaves out takes its default, never the
// value of the message before, and a failed read leaves nothing of it either.
TEST(FileTransferPacket, ReadingIntoAPacketReplacesEveryField) {
  FileTransferPacket chunk = packet_of("chunk");
  chunk.data.assign(1000, 0xee);
  chunk.drag_drop = true;
  chunk.drop_to_desktop = true;
  FileTransferPacket packet;
  ASSERT_TRUE(deserialize_file_transfer_packet_into(encode(chunk).value(), packet));
  EXPECT_EQ(packet, chunk);

  // Eleven elements again, so data and both flags are absent. The packet still holds 1,000 bytes
  // and two true flags from the read before, which have to give way to the defaults.
  const Bytes without_defaulted = wire({"9b a0 a6 'finish", "a0 a0 a0 a0 a0 a0 05 01 05"});
  const auto read_again = deserialize_file_transfer_packet_into(without_defaulted, packet);
  ASSERT_TRUE(read_again) << read_again.error();
  EXPECT_EQ(packet.kind, "finish");
  EXPECT_TRUE(packet.data.empty());
  EXPECT_FALSE(packet.drag_drop);
  EXPECT_FALSE(packet.drop_to_desktop);
  EXPECT_EQ(packet.total_bytes, 5u);

  // The packet is filled again so that the failing read has old values to clear. That read stops
  // at 256 inside data, and the message has no dragDrop element, so the false checked below comes
  // from clearing.
  ASSERT_TRUE(deserialize_file_transfer_packet_into(encode(chunk).value(), packet));
  EXPECT_FALSE(deserialize_file_transfer_packet_into(wire({"9c a0 a0 a0 a0 a0 a0 a0 a0 00 00 00 92 01 cd 01 00"}),
                                                     packet));
  EXPECT_EQ(packet.kind, "");
  EXPECT_EQ(packet.drag_drop, false);
}

}  // namespace
}  // namespace velto::protocol
