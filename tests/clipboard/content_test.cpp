// Reading the clipboard into a content (image before text, no text after a failed image), writing
// one back with its checks and retries, the fingerprints, and rereading only after a change.
#include <gtest/gtest.h>

#include "clipboard/content.hpp"
#include "common/fnv1a.hpp"
#include "platform/fake/clipboard.hpp"
#include "quic_transport/identity.hpp"

namespace velto::clipboard {
namespace {

using platform::fake::FakeClipboard;
using Bytes = std::vector<std::uint8_t>;

// The bytes 2, 3 and 4 all differ, so a swapped channel on the way through PNG or bitmap shows up
// as a mismatch.
platform::RgbaImage pixel(std::uint8_t r) { return {1, 1, {r, 2, 3, 4}}; }
Bytes png_of(const platform::RgbaImage& image) { return *platform::encode_png(image); }
// Gives the content a read should return. The base64 holds the raw pixels, not the encoded file,
// so one expected value serves whether the image was offered as PNG or as bitmap.
protocol::ClipboardImage content_of(const platform::RgbaImage& image) {
  return {image.width, image.height, transport::encode_base64(image.rgba)};
}

TEST(ClipboardContent, FingerprintsFollowTheirTextForms) {
  // An image key is made of the dimensions, the length of the base64 text and its hash. "AQIDBA=="
  // therefore counts 8 characters, not its 4 decoded bytes. The 2x1 image holding "a" is no valid
  // image and still has a key: nothing is decoded or checked here.
  const std::vector<std::pair<ClipboardContent, std::string>> cases{
      {std::string(), "text:"},
      {std::string("Grüße 世界 🎉"), "text:Grüße 世界 🎉"},
      // FNV-1a of "AQIDBA==" and of the empty text.
      {protocol::ClipboardImage{1, 1, "AQIDBA=="}, "image:1x1:8:" + [] {
         // Sixteen hex digits and the terminating zero.
         char hex[17];
         std::snprintf(hex, sizeof hex, "%016llx",
                       static_cast<unsigned long long>(fnv1a_64("AQIDBA==")));
         return std::string(hex);
       }()},
      {protocol::ClipboardImage{3840, 2160, ""}, "image:3840x2160:0:cbf29ce484222325"},
      {protocol::ClipboardImage{2, 1, "a"}, "image:2x1:1:af63dc4c8601ec8c"},
  };
  for (const auto& [content, key] : cases) EXPECT_EQ(clipboard_content_key(content), key);
}

TEST(ClipboardContent, ReadsImageFirstAndNeverFallsBackToTextAfterAFailedImage) {
  FakeClipboard clipboard;
  const auto image = pixel(9);
  // Contents lists text, PNG and bitmap in that order. An expected nullopt means the read gives
  // nothing, even where text was on offer.
  struct Case {
    const char* name;
    FakeClipboard::Contents contents;
    std::optional<ClipboardContent> expected;
  };
  // One byte past the bound is the smallest size that must be refused.
  Bytes huge_bitmap(kMaxClipboardBitmapBytes + 1, 0);
  const std::vector<Case> cases{
      {"image and text", {std::string("t"), png_of(image), std::nullopt}, content_of(image)},
      {"broken PNG and text", {std::string("t"), Bytes{1, 2, 3}, std::nullopt}, std::nullopt},
      {"bitmap only", {std::nullopt, std::nullopt, platform::encode_dib(image)}, content_of(image)},
      {"broken PNG, good bitmap", {std::nullopt, Bytes{1}, platform::encode_dib(image)}, content_of(image)},
      {"bitmap over the bound", {std::nullopt, std::nullopt, huge_bitmap}, std::nullopt},
      {"text", {std::string("héllo"), std::nullopt, std::nullopt}, std::string("héllo")},
      {"text that is not UTF-8", {std::string("caf\xe9 \xff!"), std::nullopt, std::nullopt},
       std::string("caf\uFFFD \uFFFD!")},
      {"empty text", {std::string(), std::nullopt, std::nullopt}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    clipboard.place(c.contents);
    EXPECT_EQ(read_clipboard_content(clipboard), c.expected) << c.name;
  }
  // Nothing offered: one image attempt (PNG, then the bitmap) and one text attempt.
  clipboard.place({});
  // The counter runs on from the cases above, so only the difference tells what this one read
  // costs.
  const int before = clipboard.reads();
  EXPECT_FALSE(read_clipboard_content(clipboard));
  EXPECT_EQ(clipboard.reads() - before, 3);

  clipboard.place({std::string(), std::nullopt, std::nullopt});
  // Empty text is a successful read here, while read_clipboard_content treats it as nothing. The
  // "x" would appear only if the read had failed.
  EXPECT_EQ(read_clipboard_text(clipboard).value_or("x"), "");
  clipboard.place({});
  EXPECT_EQ(read_clipboard_text(clipboard).error(),
            "failed to read clipboard text: " + std::string(platform::kClipboardNotAvailable));
}

TEST(ClipboardContent, WritesCheckThePixelsAgainstTheDimensions) {
  FakeClipboard clipboard;
  const std::string four = transport::encode_base64(Bytes{1, 2, 3, 4});
  // 2^31 by 2^31 pixels of four bytes make 2^64 bytes, which wraps to 0 in 64 bits, so this row
  // guards the size arithmetic. For "AQIDBA=!" the reported offset is that of the "=" at 6, which
  // is not followed by valid padding, rather than that of the "!" at 7.
  const std::vector<std::pair<protocol::ClipboardImage, std::string>> failures{
      {{1, 1, transport::encode_base64(Bytes{1, 2, 3})}, "clipboard image has invalid dimensions"},
      {{0, 1, four}, "clipboard image has invalid dimensions"},
      {{1, 0, four}, "clipboard image has invalid dimensions"},
      {{0x80000000u, 0x80000000u, four}, "clipboard image has invalid dimensions"},
      {{1, 1, "AQIDBA"}, "failed to decode clipboard image: invalid length 6"},
      {{1, 1, "AQIDBA=!"}, "failed to decode clipboard image: invalid symbol at offset 6"},
  };
  for (const auto& [image, error] : failures) {
    auto written = write_clipboard_content(clipboard, image);
    ASSERT_FALSE(written) << error;
    EXPECT_EQ(written.error(), error);
  }
  // The fake counts failed attempts as well, so zero means that each bad image was turned away
  // before the clipboard was touched.
  EXPECT_EQ(clipboard.writes(), 0);
  ASSERT_TRUE(write_clipboard_content(clipboard, protocol::ClipboardImage{1, 1, four}));
  EXPECT_EQ(read_clipboard_content(clipboard), ClipboardContent(protocol::ClipboardImage{1, 1, four}));
  // The image is placed as a bitmap too.
  EXPECT_EQ(platform::decode_dib(*clipboard.contents().bitmap)->rgba, (Bytes{1, 2, 3, 4}));

  // The cheap check agrees with the decoder.
  for (const auto& [image, error] : failures) {
    // The two rows with malformed base64 are left out: the agreement is asserted only for
    // dimension failures.
    if (error == "clipboard image has invalid dimensions") {
      EXPECT_FALSE(clipboard_image_dimensions_match(image));
    }
  }
  EXPECT_TRUE(clipboard_image_dimensions_match({1, 1, four}));
  // 3x1 pixels need 12 bytes, which encode to 16 characters without padding. The 13 bytes below
  // encode to 20 characters with two "=", so both the unpadded and the padded form are covered.
  EXPECT_TRUE(clipboard_image_dimensions_match({3, 1, transport::encode_base64(Bytes(12, 7))}));
  EXPECT_FALSE(clipboard_image_dimensions_match({3, 1, transport::encode_base64(Bytes(13, 7))}));
}

TEST(ClipboardContent, ApplyRetriesAWhileTheClipboardIsHeld) {
  FakeClipboard clipboard;
  // The next four writes fail as occupied and the fifth goes through, which is why five writes are
  // counted below.
  clipboard.hold(4);
  ASSERT_TRUE(apply_clipboard_content(clipboard, std::string("late")));
  EXPECT_EQ(clipboard.contents().text, "late");
  EXPECT_EQ(clipboard.writes(), 5);

  // Five failures use up every attempt. The caller then gets the occupied error, and the earlier
  // "late" stays on the clipboard.
  clipboard.hold(5);
  auto written = apply_clipboard_content(clipboard, std::string("never"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "failed to write clipboard text: " + std::string(platform::kClipboardOccupied));
  EXPECT_EQ(clipboard.contents().text, "late");
}

TEST(ClipboardContent, ReaderRereadsOnlyAfterAChange) {
  FakeClipboard clipboard;
  ClipboardReader reader(clipboard);
  EXPECT_FALSE(reader.read());
  // The first read has to ask the clipboard; the count is taken after it, so that the second read
  // can be shown to ask nothing.
  const int empty_reads = clipboard.reads();
  EXPECT_FALSE(reader.read());
  EXPECT_EQ(clipboard.reads(), empty_reads);  // a clipboard offering nothing stays empty until a change
  EXPECT_TRUE(reader.settled());

  clipboard.place({std::nullopt, Bytes{1}, std::nullopt});  // on offer, but unreadable
  EXPECT_FALSE(reader.read());
  // Not settled means that the outcome may differ on another try without any change, unlike the
  // empty clipboard above, which is settled.
  EXPECT_FALSE(reader.settled());
  const int failed_reads = clipboard.reads();
  EXPECT_FALSE(reader.read());
  EXPECT_GT(clipboard.reads(), failed_reads);  // a failed read is tried again

  clipboard.place({std::string("one"), std::nullopt, std::nullopt});
  EXPECT_EQ(reader.read(), ClipboardContent(std::string("one")));
  const int reads = clipboard.reads();
  // The same content is returned again from what the reader kept, without a facility read.
  EXPECT_EQ(reader.read(), ClipboardContent(std::string("one")));
  EXPECT_EQ(clipboard.reads(), reads);
  clipboard.place({std::string("two"), std::nullopt, std::nullopt});
  EXPECT_EQ(reader.read(), ClipboardContent(std::string("two")));
}

TEST(ClipboardContent, LimitsAreInclusive) {
  EXPECT_TRUE(clipboard_content_within_limits(std::string(262'144, 'x')));
  EXPECT_FALSE(clipboard_content_within_limits(std::string(262'145, 'x')));
  // Only the length of the base64 is measured: 44,739,243 is not a multiple of four and does not
  // match 1x1 pixels, yet it is within the limit. Validity is checked when the image is written.
  EXPECT_TRUE(clipboard_content_within_limits(protocol::ClipboardImage{1, 1, std::string(44'739'243, 'A')}));
  EXPECT_FALSE(clipboard_content_within_limits(protocol::ClipboardImage{1, 1, std::string(44'739'244, 'A')}));
}

}  // namespace
}  // namespace velto::clipboard
