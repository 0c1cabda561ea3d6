/*
 * Pins the MessagePack form of clipboard packets byte for byte, then the rules for reading them
 * and the size limit for sending them. Expected bytes are put together from shared pieces: kHead,
 * the value of the signature, the formats and contents, and kSequence last. The same bytes serve
 * three checks: the writer must produce them, the reader must turn them back into an equal packet,
 * and the size computed without encoding must match their length. The size test then relies on
 * that computed size to find the exact limit.
 */
#include <gtest/gtest.h>

#include "protocol/channels.hpp"
#include "protocol/clipboard_packets.hpp"
#include "sample_records.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::hex;
using test::wire;

// Two pixels of four bytes make 8 bytes, which base64 turns into 12 characters. That 12 is the
// length in the ac string header below and appears again in the image signature.
const ClipboardImage kImage{.width = 2, .height = 1, .rgba_base64 = "/wAA/wD/AP8="};
// In wire, a part after a quote mark is literal text and the rest is hex. Here 83 opens a map of
// three pairs and a5 announces a string of five bytes.
const Bytes kImageBytes = wire({"83 a5 'width", "02", "a6 'height", "01", "aa 'rgbaBase64", "ac '/wAA/wD/AP8="});

// Holds the first six pairs and the key of the seventh, but not its value, so whatever is appended
// next must be the encoded signature.
const Bytes kHead = wire({"a8 'protocol", "b2 'velto.clipboard.v1", "a8 'originId", "a6 'peer-a",
                          "b8 'originTransportPublicKey", "a0", "a8 'targetId", "a6 'peer-b", "a9 'clusterId", "a2 'c1",
                          "aa 'pairSecret", "a2 's1", "a9 'signature"});
// cf marks a big-endian 64-bit unsigned integer; the eight bytes after it are 1700000000001.
const Bytes kSequence = wire({"a8 'sequence", "cf 00 00 01 8b cf e5 68 01"});

TEST(ClipboardPackets, TextAndImageGoldenForms) {
  ClipboardPacket text = test::sample_clipboard_packet();
  text.signature = clipboard_text_fingerprint("hi");
  text.formats = {{.kind = "plainText", .text = "hi", .image = std::nullopt}};
  text.text = "hi";
  // 8a announces ten pairs: seven begun by kHead, then formats, text and sequence. A packet
  // without an image leaves the key out altogether instead of writing nil.
  const Bytes text_bytes = concat({wire({"8a"}), kHead, wire({"a7 'text:hi", "a7 'formats", "91 82 a4 'kind",
                                                              "a9 'plainText", "a4 'text", "a2 'hi", "a4 'text",
                                                              "a2 'hi"}),
                                   kSequence});
  EXPECT_EQ(hex(encode(text).value()), hex(text_bytes));
  EXPECT_EQ(deserialize_clipboard_packet(text_bytes).value(), text);
  EXPECT_EQ(clipboard_packet_encoded_size(text), text_bytes.size());

  ClipboardPacket image = test::sample_clipboard_packet();
  image.signature = clipboard_image_fingerprint(kImage);
  EXPECT_EQ(image.signature, "image:2x1:12:f93075b4a3821fd0");
  image.formats = {{.kind = "imageRgba", .text = "", .image = kImage}};
  image.image = kImage;
  // 8b is eleven pairs, since image joins the ten. The picture is written twice, inside its format
  // and again under the image key, and the empty text is still written as a0.
  const Bytes image_bytes =
      concat({wire({"8b"}), kHead, wire({"bd 'image:2x1:12:f93075b4a3821fd0", "a7 'formats", "91 82 a4 'kind",
                                         "a9 'imageRgba", "a5 'image"}),
              kImageBytes, wire({"a4 'text", "a0", "a5 'image"}), kImageBytes, kSequence});
  EXPECT_EQ(hex(encode(image).value()), hex(image_bytes));
  EXPECT_EQ(deserialize_clipboard_packet(image_bytes).value(), image);
  EXPECT_EQ(clipboard_packet_encoded_size(image), image_bytes.size());

  Bytes direct;
  write_clipboard_image(kImage, direct);
  EXPECT_EQ(hex(direct), hex(kImageBytes));
  Bytes large;
  // Integers take their shortest form: 1920 is 0x0780 and needs cd with two bytes, while the 2 and
  // 1 above fit in one byte each.
  write_clipboard_image({.width = 1920, .height = 1080, .rgba_base64 = ""}, large);
  EXPECT_EQ(hex(large), hex(wire({"83 a5 'width", "cd 07 80", "a6 'height", "cd 04 38", "aa 'rgbaBase64", "a0"})));
}

TEST(ClipboardPackets, ReadingRules) {
  // Only three keys are present, and the sequence comes as a one-byte integer instead of the
  // 64-bit form. Everything left out takes an empty default.
  const auto minimal = deserialize_clipboard_packet(
      wire({"83 a8 'protocol", "b2 'velto.clipboard.v1", "a8 'originId", "a1 'a", "a8 'sequence", "07"}));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->formats.empty());
  EXPECT_FALSE(minimal->image);
  EXPECT_EQ(minimal->text, "");

  struct Case {
    const char* name;
    Bytes bytes;
    // Empty means that the bytes must be accepted; otherwise the message must match exactly.
    std::string error;
  };
  // Nil stands for an absent image but is refused for text. An array needs all 11 elements, so ten
  // fail. 4294967296 is 2^32, one more than a u32 holds. A bin value is read as a list of its
  // bytes, so the byte 05 reaches the format reader as the integer 5.
  const std::vector<Case> cases = {
      {"no originId", wire({"82 a8 'protocol", "a0", "a8 'sequence", "07"}), "missing field `originId`"},
      {"no sequence", wire({"82 a8 'protocol", "a0", "a8 'originId", "a0"}), "missing field `sequence`"},
      {"nil image", wire({"84 a8 'protocol", "a0", "a8 'originId", "a0", "a5 'image", "c0", "a8 'sequence", "07"}), ""},
      {"nil text", wire({"84 a8 'protocol", "a0", "a8 'originId", "a0", "a4 'text", "c0", "a8 'sequence", "07"}),
       "invalid type: unit value, expected a string"},
      {"ten elements", wire({"9a a0 a0 a0 a0 a0 a0 a0 90 a0 c0"}),
       "invalid length 10, expected struct ClipboardPacket with 11 elements"},
      {"short image", wire({"84 a8 'protocol", "a0", "a8 'originId", "a0", "a5 'image", "92 01 01", "a8 'sequence",
                            "07"}),
       "invalid length 2, expected struct ClipboardImage with 3 elements"},
      {"wide image", wire({"84 a8 'protocol", "a0", "a8 'originId", "a0", "a5 'image",
                           "93 cf 00 00 00 01 00 00 00 00 01 a0", "a8 'sequence", "07"}),
       "invalid value: integer `4294967296`, expected u32"},
      {"format without kind", wire({"84 a8 'protocol", "a0", "a8 'originId", "a0", "a7 'formats", "91 80",
                                    "a8 'sequence", "07"}),
       "missing field `kind`"},
      {"formats as bin of one byte", wire({"84 a8 'protocol", "a0", "a8 'originId", "a0", "a7 'formats", "c4 01 05",
                                           "a8 'sequence", "07"}),
       "invalid type: integer `5`, expected struct ClipboardFormat"},
  };
  for (const auto& c : cases) {
    const auto packet = deserialize_clipboard_packet(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(packet) << c.name << ": " << packet.error();
    } else {
      ASSERT_FALSE(packet) << c.name;
      EXPECT_EQ(packet.error(), c.error) << c.name;
    }
  }
  // A format written as an array may stop after its kind, unlike an image, where two of three
  // elements are refused above.
  const auto positional_format = deserialize_clipboard_format(wire({"91 a9 'plainText"}));
  ASSERT_TRUE(positional_format) << positional_format.error();
  EXPECT_EQ(positional_format->text, "");
}

TEST(ClipboardPackets, ImagePacketsMustFitOneStreamMessage) {
  // Each base64 copy is written behind a str32 header; the packet holds two of them.
  auto image_packet = [](std::size_t base64_chars) {
    ClipboardPacket packet = test::sample_clipboard_packet();
    ClipboardImage image{.width = 1, .height = 1, .rgba_base64 = std::string(base64_chars, 'A')};
    // The image is copied here before the next line moves it away. The other way round, the format
    // would hold an emptied image.
    packet.formats = {{.kind = "imageRgba", .text = "", .image = image}};
    packet.image = std::move(image);
    // A fixed signature keeps its length the same for every size, so packets differ only in their
    // base64 text.
    packet.signature = "image:1x1:25000000:0123456789abcdef";
    return packet;
  };
  // 70,000 characters are past the 65,535 that a str16 header can count, so the computed size is
  // checked against a real encoding with str32 headers.
  const ClipboardPacket small = image_packet(70'000);
  EXPECT_EQ(clipboard_packet_encoded_size(small), encode(small).value().size());
  EXPECT_TRUE(check_clipboard_packet_fits(small));

  // Within the per-image base64 limit, yet twice over the stream limit.
  const ClipboardPacket within_image_limit = image_packet(kMaxClipboardImageBase64Chars);
  const auto refused = check_clipboard_packet_fits(within_image_limit);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("too large"), std::string::npos);

  // From 65,536 characters on, each more character costs two bytes (one per copy).
  const std::size_t base = clipboard_packet_encoded_size(image_packet(65'536));
  // The division rounds down. With 101 bytes to spare, for example, 50 more characters fit at a
  // cost of 100, and a 51st would need 102. That is why largest passes and largest + 1 fails.
  const std::size_t largest = 65'536 + (kMaxStreamMessageBytes - base) / 2;
  EXPECT_TRUE(check_clipboard_packet_fits(image_packet(largest)));
  EXPECT_FALSE(check_clipboard_packet_fits(image_packet(largest + 1)));
}

}  // namespace
}  // namespace velto::protocol
