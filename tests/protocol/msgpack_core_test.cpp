/*
 * Pins the MessagePack layer to exact bytes and exact error texts. The writer tests compare the
 * hex of single values with the shortest form the format allows, mostly on either side of a size
 * boundary. The reader tests go through the input event and input packet decoders, completing a
 * valid prefix with the value under test, so truncation, number ranges and nesting are checked in
 * a real record. The UTF-8 check is called directly, on text longer than the groups it works in.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/input_packets.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::hex;
using test::wire;

// Runs one writer call on an empty buffer and returns what it appended as spaced hex, so the
// expected values read like the wire strings.
template <class Write>
std::string written(Write&& write) {
  Bytes out;
  MsgpackWriter writer(out);
  write(writer);
  return hex(out);
}

TEST(MsgpackWriter, ShortestForms) {
  // The pairs straddle the limits: 127 is the last value that fits in the marker itself, 255 the
  // last with one extra byte and 65535 the last with two.
  const std::vector<std::pair<std::uint64_t, std::string>> unsigned_cases = {
      {127, "7f"}, {128, "cc 80"}, {255, "cc ff"}, {256, "cd 01 00"}, {65535, "cd ff ff"}, {65536, "ce 00 01 00 00"},
      {4294967296ull, "cf 00 00 00 01 00 00 00 00"}};
  for (const auto& [value, bytes] : unsigned_cases) {
    // The init capture gives the lambda its own copy of the structured binding.
    EXPECT_EQ(written([n = value](MsgpackWriter& w) { w.unsigned_integer(n); }), bytes) << value;
  }
  // Values from zero up take the unsigned forms, so 200 is cc c8 and not a two-byte signed number.
  // Below zero, -32 is the last to fit in one byte, and -33 needs the d0 marker.
  const std::vector<std::pair<std::int32_t, std::string>> signed_cases = {
      {0, "00"},       {200, "cc c8"},       {-1, "ff"}, {-32, "e0"}, {-33, "d0 df"}, {-129, "d1 ff 7f"},
      {-1920, "d1 f8 80"}, {std::numeric_limits<std::int32_t>::min(), "d2 80 00 00 00"}, {70000, "ce 00 01 11 70"}};
  for (const auto& [value, bytes] : signed_cases) {
    EXPECT_EQ(written([n = value](MsgpackWriter& w) { w.signed_integer(n); }), bytes) << value;
  }
  // A float keeps its marker and all eight bytes, most significant first, even when the value is
  // whole.
  EXPECT_EQ(written([](MsgpackWriter& w) { w.float64(1.0); }), "cb 3f f0 00 00 00 00 00 00");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.float64(0.0); }), "cb 00 00 00 00 00 00 00 00");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.string(""); }), "a0");
  // Only the header is compared. Spaced hex of n bytes is 3n - 1 characters long, hence 2, 5, 8
  // and 14 for headers of one, two, three and five bytes.
  EXPECT_EQ(written([](MsgpackWriter& w) { w.string(std::string(31, 'a')); }).substr(0, 2), "bf");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.string(std::string(32, 'a')); }).substr(0, 5), "d9 20");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.string(std::string(256, 'a')); }).substr(0, 8), "da 01 00");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.string(std::string(65536, 'a')); }).substr(0, 14), "db 00 01 00 00");
  // Headers are written without their entries, so the output here is the header alone.
  EXPECT_EQ(written([](MsgpackWriter& w) { w.map_header(15); }), "8f");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.map_header(18); }), "de 00 12");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.map_header(65536); }), "df 00 01 00 00");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.array_header(16); }), "dc 00 10");
  const Bytes bytes = {0x00, 0x7f, 0x80, 0xff};
  // Bytes are written as an array of numbers, not as a bin value: 94 opens four elements, and 80
  // and ff each need a cc marker because they exceed 127.
  EXPECT_EQ(written([&](MsgpackWriter& w) { w.byte_vector(bytes); }), "94 00 7f cc 80 cc ff");
  EXPECT_EQ(written([](MsgpackWriter& w) { w.byte_vector(Bytes(65536, 1)); }).substr(0, 14), "dd 00 01 00 00");
}

// Reads a bare value through an InputEvent's `x` field so the value rules apply in context.
const Bytes kKeyEventPrefix = wire({"83 a4 'type", "a3 'key", "a4 'down", "c3", "a8 'key_code"});

TEST(MsgpackReader, MarkersAndTruncation) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The error tells where the input ran out: at a marker when a new value should begin, or in the
  // data when a value has begun but lacks bytes. With a4 'ty the header promises four characters
  // and two follow. The huge headers claim 4294967295 bytes or entries and must end in the same
  // errors, once the few real bytes are used up.
  const std::vector<Case> cases = {
      {"empty", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"reserved marker", wire({"c1"}), "wrong msgpack marker Reserved"},
      {"cut inside key", wire({"83 a4 'ty"}), "IO error while reading data: failed to fill whole buffer"},
      {"key one byte short", wire({"83 a4 'typ"}), "IO error while reading data: failed to fill whole buffer"},
      {"bin one byte short", concat({kKeyEventPrefix, wire({"c4 03 01 02"})}),
       "IO error while reading data: failed to fill whole buffer"},
      {"cut before value", concat({kKeyEventPrefix}), "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside number", concat({kKeyEventPrefix, wire({"cd 01"})}),
       "IO error while reading data: failed to fill whole buffer"},
      {"huge str header", wire({"83 a4 'type", "db ff ff ff ff"}), "IO error while reading data: failed to fill whole buffer"},
      {"huge array header", wire({"dd ff ff ff ff a3 'key", "41"}), "IO error while reading marker: failed to fill whole buffer"},
      {"huge map header", wire({"df ff ff ff ff a4 'type", "a3 'key"}),
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    const auto event = deserialize_input_event(c.bytes);
    // The error may be read only from a failed result, so the test stops here if decoding
    // succeeded.
    ASSERT_FALSE(event) << c.name;
    EXPECT_EQ(event.error(), c.error) << c.name;
  }
}

TEST(MsgpackReader, IntegerAndFloatAcceptance) {
  struct Case {
    Bytes value;
    std::string error;  // empty: reads
  };
  // key_code is a u16.
  const std::vector<Case> key_codes = {
      {wire({"cd ff ff"}), ""},
      {wire({"d0 05"}), ""},
      {wire({"ce 00 01 00 00"}), "invalid value: integer `65536`, expected u16"},
      {wire({"ff"}), "invalid value: integer `-1`, expected u16"},
      {wire({"ca 3f 80 00 00"}), "invalid type: floating point `1.0`, expected u16"},
      {wire({"c3"}), "invalid type: boolean `true`, expected u16"},
      {wire({"c0"}), "invalid type: unit value, expected u16"},
      {wire({"90"}), "invalid type: sequence, expected u16"},
  };
  // What counts is the value, not the width it was written in: 5 in the signed form d0 05 is
  // accepted, while 65536 and -1 are out of range. A float is refused even when it is whole.
  for (const auto& c : key_codes) {
    const auto event = deserialize_input_event(concat({kKeyEventPrefix, c.value}));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a good result.
      EXPECT_TRUE(event) << hex(c.value) << ": " << event.error();
    } else {
      ASSERT_FALSE(event) << hex(c.value);
      EXPECT_EQ(event.error(), c.error);
    }
  }
  // The same technique with delta_y left open, this time for a signed 32-bit field.
  const Bytes scroll_prefix = wire({"83 a4 'type", "a6 'scroll", "a7 'delta_x", "00", "a7 'delta_y"});
  EXPECT_EQ(deserialize_input_event(concat({scroll_prefix, wire({"d2 80 00 00 00"})})).value(),
            InputEvent(ScrollEvent{0, std::numeric_limits<std::int32_t>::min()}));
  // The bits 80 00 00 00 that meant the minimum under the signed marker d2 mean 2147483648 under
  // the unsigned marker ce, one above the maximum.
  EXPECT_EQ(deserialize_input_event(concat({scroll_prefix, wire({"ce 80 00 00 00"})})).error(),
            "invalid value: integer `2147483648`, expected i32");
  // One below the minimum, which takes the 64-bit form to write.
  EXPECT_EQ(deserialize_input_event(concat({scroll_prefix, wire({"d3 ff ff ff ff 7f ff ff ff"})})).error(),
            "invalid value: integer `-2147483649`, expected i32");
}

// An InputPacket whose unknown key holds `levels` nested arrays.
Bytes nested_unknown(std::size_t levels) {
  Bytes bytes = wire({"83 a8 'protocol", "ae 'velto.input.v1", "a5 'event",
                      "83 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3", "a1 'z"});
  // Each 91 is an array holding one element, the next array, and the final 90 is an empty one:
  // three levels give 91 91 90. levels must be at least 1, as the subtraction is unsigned.
  bytes.insert(bytes.end(), levels - 1, 0x91);
  bytes.push_back(0x90);
  return bytes;
}

TEST(MsgpackReader, NestingLimit) {
  // The two calls mark the exact edge. The arrays sit inside the packet's own map, and an unknown
  // key's value still counts against the limit although no member receives it.
  EXPECT_TRUE(deserialize_input_packet(nested_unknown(1022)));
  const auto too_deep = deserialize_input_packet(nested_unknown(1023));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "depth limit exceeded");
}

// Long ASCII runs are checked eight bytes at a time: a bad byte is found, and named by its index,
// wherever it falls against those groups, and valid sequences after a run still pass.
TEST(MsgpackReader, Utf8CheckFindsABadByteAtEveryPlaceInALongRun) {
  // The text is four groups of eight. The places cover the first byte, both sides of the edges at
  // 8 and 16, and the last two bytes.
  for (std::size_t at : {0, 6, 7, 8, 9, 15, 16, 30, 31}) {
    std::string text(32, 'a');
    // The byte ff occurs in no valid UTF-8 sequence, so it is wrong wherever it stands.
    text[at] = '\xff';
    const auto checked = check_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_FALSE(checked) << at;
    EXPECT_EQ(checked.error(),
              "string found to be invalid utf8: invalid utf-8 sequence from index " + std::to_string(at));
  }
  // The 17 letters put what follows off the group edges: the three-byte sequence occupies indexes
  // 23 to 25 and so crosses the edge at 24. The four-byte one ends the text.
  const std::string valid = std::string(17, 'a') + "caf\xc3\xa9 \xe2\x82\xac" + std::string(9, 'b') + "\xf0\x9f\x98\x80";
  EXPECT_TRUE(check_utf8({reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size()}));
  // Two full groups, then two bytes of a three-byte sequence, so the text ends in the middle of a
  // character.
  const std::string cut = std::string(16, 'a') + "\xe2\x82";
  EXPECT_FALSE(check_utf8({reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()}));
}

}  // namespace
}  // namespace velto::protocol
