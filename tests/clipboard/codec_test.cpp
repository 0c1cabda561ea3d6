// Bitmaps of every header size, depth and compression the clipboard reads, against the pixels
// they encode; PNG and bitmap round trips; PNGs of other programs' kinds against libpng's own
// reading; the bodies that are refused.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image_codec.hpp"

namespace velto::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<std::uint8_t, 4>;

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

// Little-endian, as bitmap headers are stored: the low byte first, with bits above 16 dropped.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A bitmap body described by its parts, by default 2x2, 24 bits and uncompressed. The tests fill
// it in field order, so a new field belongs at the end. A negative height means the top row comes
// first.
struct Dib {
  std::uint32_t header = 40;
  std::int32_t width = 2, height = 2;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> masks;  // in the header from 52 bytes on, else after it
  std::vector<Rgba> palette;
  Bytes pixels;
};

// Writes header, masks, palette and pixels in that order and checks nothing, so a malformed Dib
// gives a malformed body for the refusal tests.
Bytes build(const Dib& d) {
  Bytes b;
  put32(b, d.header);
  if (d.header == 12) {
    put16(b, static_cast<std::uint32_t>(d.width));
    put16(b, static_cast<std::uint16_t>(d.height));
    put16(b, 1);
    put16(b, d.bits);
  } else {
    put32(b, static_cast<std::uint32_t>(d.width));
    put32(b, static_cast<std::uint32_t>(d.height));
    put16(b, 1);
    put16(b, d.bits);
    put32(b, d.compression);
    put32(b, static_cast<std::uint32_t>(d.pixels.size()));
    put32(b, 0);
    put32(b, 0);
    // The header states how many colours are given, not 2^bits, which is what makes index 1 fall
    // outside a one-colour palette.
    put32(b, static_cast<std::uint32_t>(d.palette.size()));
    put32(b, 0);
    if (d.header >= 52) {
      // Only headers from 56 bytes on have a fourth mask, for alpha. With 52 bytes the fourth
      // entry of masks is dropped, so those pixels are expected to be opaque.
      for (std::size_t i = 0; i < (d.header >= 56 ? 4u : 3u); ++i) put32(b, i < d.masks.size() ? d.masks[i] : 0);
      // Zeros fill the fields after the masks: for a 124-byte header, 56 bytes are written by now
      // and 68 are added.
      b.resize(d.header, 0);
    } else {
      for (auto m : d.masks) put32(b, m);
    }
  }
  // A core header's palette always has 2^bits entries.
  auto palette = d.palette;
  // With 8 bits, four given colours become 256 entries; without the filler a decoder would take
  // the pixels for palette.
  if (d.header == 12 && d.bits <= 8) palette.resize(std::size_t{1} << d.bits, Rgba{});
  for (const auto& c : palette) {
    b.push_back(c[2]), b.push_back(c[1]), b.push_back(c[0]);
    if (d.header != 12) b.push_back(0);
  }
  b.insert(b.end(), d.pixels.begin(), d.pixels.end());
  return b;
}

// Red green / blue white, top row first.
Bytes two_by_two() {
  Bytes rgba;
  for (const auto& c : {kRed, kGreen, kBlue, kWhite}) rgba.insert(rgba.end(), c.begin(), c.end());
  return rgba;
}

struct DibCase {
  const char* name;
  Dib dib;
  Bytes expected;  // RGBA, top row first
};

TEST(DibDecoder, DecodesEveryHeaderDepthAndCompression) {
  const std::vector<Rgba> palette{kRed, kGreen, kBlue, kWhite};
  const Bytes bgr_rows{255, 0, 0, 255, 255, 255, 0, 0,  // bottom: blue, white, padding
                       0, 0, 255, 0, 255, 0, 0, 0};     // top: red, green, padding
  const Bytes bgr_top_down{0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  // 32-bit BGRA with alpha 0x80, bottom row first.
  const Bytes bgra{255, 0, 0, 0x80, 255, 255, 255, 0x80, 0, 0, 255, 0x80, 0, 255, 0, 0x80};
  Bytes half_alpha = two_by_two();
  for (std::size_t i = 3; i < half_alpha.size(); i += 4) half_alpha[i] = 0x80;
  // Red, green, blue and alpha masks for BGRA bytes read as a little-endian word: the bytes 0, 0,
  // 255, 0x80 give 0x80ff0000.
  const std::vector<std::uint32_t> argb{0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
  // 5-5-5 and 5-6-5 words, bottom row first.
  const Bytes rgb555{0x1f, 0x00, 0xff, 0x7f, 0x00, 0x7c, 0xe0, 0x03};
  // The words are 0x001f blue, 0xffff white, 0xf800 red and 0x07e0 green. A full 5-bit or 6-bit
  // field must widen to 255, not stop at 248 or 252.
  const Bytes rgb565{0x1f, 0x00, 0xff, 0xff, 0x00, 0xf8, 0xe0, 0x07};
  Bytes red_blue_white;
  for (const auto& c : {kRed, kBlue, kWhite}) red_blue_white.insert(red_blue_white.end(), c.begin(), c.end());

  // The byte 0x23 holds two 4-bit indices, 2 and 3; 0x40 starts with the bits 0, 1, 0. In
  // run-length data 1, 2 is one pixel of index 2, while a leading 0 is an escape: 0, 0 ends the
  // row and 0, 1 the bitmap. 0, 3 copies the next three indices, padded to an even length. 0, 2,
  // 1, 1 moves one right and one up, so the next pixel lands top right and the skipped ones stay
  // black.
  const std::vector<DibCase> cases{
      {"core header", {12, 2, 2, 24, 0, {}, {}, bgr_rows}, two_by_two()},
      {"info header, bottom up", {40, 2, 2, 24, 0, {}, {}, bgr_rows}, two_by_two()},
      {"info header, top down", {40, 2, -2, 24, 0, {}, {}, bgr_top_down}, two_by_two()},
      {"32 bits without masks are opaque", {40, 2, 2, 32, 0, {}, {}, bgra}, two_by_two()},
      {"16 bits 5-5-5", {40, 2, 2, 16, 0, {}, {}, rgb555}, two_by_two()},
      {"16 bits 5-6-5 bit fields after the header", {40, 2, 2, 16, 3, {0xf800, 0x07e0, 0x001f}, {}, rgb565},
       two_by_two()},
      {"alpha bit fields after the header", {40, 2, 2, 32, 6, argb, {}, bgra}, half_alpha},
      {"52-byte header, masks without alpha", {52, 2, 2, 32, 3, argb, {}, bgra}, two_by_two()},
      {"56-byte header with alpha", {56, 2, 2, 32, 3, argb, {}, bgra}, half_alpha},
      {"108-byte header with alpha", {108, 2, 2, 32, 3, argb, {}, bgra}, half_alpha},
      {"124-byte header with alpha", {124, 2, 2, 32, 3, argb, {}, bgra}, half_alpha},
      {"8-bit palette", {40, 2, 2, 8, 0, {}, palette, {2, 3, 0, 0, 0, 1, 0, 0}}, two_by_two()},
      {"4-bit palette", {40, 2, 2, 4, 0, {}, palette, {0x23, 0, 0, 0, 0x01, 0, 0, 0}}, two_by_two()},
      {"1-bit palette", {40, 3, 1, 1, 0, {}, {kRed, kBlue}, {0x40, 0, 0, 0}},
       Bytes{255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255}},
      {"core header palette", {12, 2, 2, 8, 0, {}, palette, {2, 3, 0, 0, 0, 1, 0, 0}}, two_by_two()},
      {"run-length 8", {40, 2, 2, 8, 1, {}, palette, {1, 2, 1, 3, 0, 0, 1, 0, 1, 1, 0, 1}}, two_by_two()},
      {"run-length 8, absolute run", {40, 3, 1, 8, 1, {}, palette, {0, 3, 0, 2, 3, 0, 0, 1}}, red_blue_white},
      {"run-length 4", {40, 2, 2, 4, 2, {}, palette, {2, 0x23, 0, 0, 2, 0x01, 0, 1}}, two_by_two()},
      {"run-length 8, delta leaves black", {40, 2, 2, 8, 1, {}, palette, {0, 2, 1, 1, 1, 1, 0, 1}},
       Bytes{0, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    auto image = decode_dib(build(c.dib));
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(c.dib.width)) << c.name;
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(c.dib.height < 0 ? -c.dib.height : c.dib.height)) << c.name;
    EXPECT_EQ(image->rgba, c.expected) << c.name;
  }
}

TEST(DibDecoder, RefusesWhatItCannotOrMustNotDecode) {
  // 16 bytes are enough for 2x2 at 24 bits (two rows of 8) and at 32 bits, so those cases fail for
  // the named reason and not for missing pixels.
  const Bytes rows(16, 0);
  const std::vector<std::pair<const char*, Dib>> cases{
      {"JPEG body", {40, 2, 2, 24, 4, {}, {}, rows}},
      {"PNG body", {40, 2, 2, 24, 5, {}, {}, rows}},
      {"CMYK", {40, 2, 2, 32, 11, {}, {}, rows}},
      {"CMYK run-length", {40, 2, 2, 8, 12, {}, {}, rows}},
      {"unknown header size", {64, 2, 2, 24, 0, {}, {}, rows}},
      {"zero width", {40, 0, 2, 24, 0, {}, {}, rows}},
      {"pixels cut short", {40, 2, 2, 24, 0, {}, {}, Bytes(15, 0)}},
      {"run-length top down", {40, 2, -2, 8, 1, {}, {{0, 0, 0, 255}}, {0, 1}}},
      {"run-length past the row", {40, 2, 2, 8, 1, {}, {{0, 0, 0, 255}}, {3, 0, 0, 1}}},
      {"palette index outside the palette", {40, 2, 2, 8, 0, {}, {{0, 0, 0, 255}}, Bytes(8, 1)}},
      {"2 bits per pixel", {40, 2, 2, 2, 0, {}, {}, rows}},
  };
  for (const auto& [name, dib] : cases) EXPECT_FALSE(decode_dib(build(dib))) << name;
  EXPECT_FALSE(decode_dib(Bytes{40, 0}));
  // The size bound is checked before the pixels are allocated.
  EXPECT_FALSE(decode_dib(build({40, 4096, 2049, 32, 0, {}, {}, {}})));
  // The body is valid; its 2x2 RGBA result needs 16 bytes, one more than the limit given.
  EXPECT_FALSE(decode_dib(build({40, 2, 2, 24, 0, {}, {}, rows}), 15));
}

// The four channels follow different formulas, wrapped at 256, so a swapped channel, row or column
// shows. Pixel (3, 5) is 3, 5, 6, 8.
RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint8_t v : {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y), std::uint8_t(x + y)})
        image.rgba.push_back(v);
  return image;
}

TEST(ImageCodec, PngAndBitmapRoundTripKeepEveryChannel) {
  // The last is coded in several strips.
  for (const auto& image : {gradient(1, 1), gradient(3, 5), gradient(257, 31), gradient(1021, 1100)}) {
    auto png = encode_png(image);
    ASSERT_TRUE(png);
    auto from_png = decode_png(*png);
    ASSERT_TRUE(from_png) << from_png.error();
    EXPECT_EQ(*from_png, image);
    auto from_dib = decode_dib(encode_dib(image));
    ASSERT_TRUE(from_dib) << from_dib.error();
    EXPECT_EQ(*from_dib, image);
    // A bitmap file is the body behind a file header: wrapping and unwrapping must give the same
    // body back, and encode_bmp_file must match the two steps done by hand.
    const Bytes file = bmp_file_from_dib(encode_dib(image));
    auto body = dib_of_bmp_file(file);
    ASSERT_TRUE(body);
    EXPECT_EQ(Bytes(body->begin(), body->end()), encode_dib(image));
    EXPECT_EQ(encode_bmp_file(image), file);
    // An encoding over its size limit is made again at the slower level: same pixels.
    auto again = encode_png(image, PngSettings{.level = 1, .max_bytes = 0});
    ASSERT_TRUE(again);
    // A max_bytes of 0 puts any encoding over the limit, yet one comes back: the limit starts the
    // second pass and is not an error.
    EXPECT_LE(again->size(), png->size());
    EXPECT_EQ(*decode_png(*again), image);
  }
  // A screen-like image gets smaller at the fallback level, so the fallback is kept.
  const RgbaImage screen = gradient(1024, 256);
  const auto fast = encode_png(screen);
  ASSERT_TRUE(fast);
  // One byte under the fast size is just enough to trigger the fallback; a strictly smaller result
  // then shows that the second encoding was returned.
  const auto fallback = encode_png(screen, PngSettings{.level = 1, .max_bytes = fast->size() - 1});
  ASSERT_TRUE(fallback);
  EXPECT_LT(fallback->size(), fast->size());
  EXPECT_EQ(*decode_png(*fallback), screen);
  EXPECT_FALSE(decode_png(Bytes{1, 2, 3}));
  // The bound counts decoded RGBA bytes, so one less than 64 * 64 * 4 = 16384 refuses the image.
  EXPECT_FALSE(decode_png(*encode_png(gradient(64, 64)), 64 * 64 * 4 - 1));
  EXPECT_FALSE(encode_png(RgbaImage{2, 2, Bytes(15, 0)}));
  EXPECT_FALSE(dib_of_bmp_file(Bytes{'B', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A PNG as another program might write it: `channels` samples of `depth` bits a pixel (colour type
// `colour`), with an optional gamma and transparent colour.
struct PngKind {
  const char* name;
  int colour = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  // In libpng's fixed point, the gamma times 100000: 45455 stands for 0.45455.
  png_fixed_point gamma = 0;  // none
  bool transparent_colour = false;
};

// libpng calls this repeatedly with pieces of the file, so it appends to the Bytes handed over in
// png_set_write_fn.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

Bytes write_png_of_kind(const PngKind& kind, std::uint32_t width, std::uint32_t height) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // setjmp gives 0 at first; an error in a later libpng call jumps back here with another value.
  // The function returns a value, so ADD_FAILURE records the failure where ASSERT could not be
  // used.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << kind.name << ": libpng refused to write it";
    return {};
  }
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_IHDR(png, info, width, height, kind.depth, kind.colour, kind.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  int channels = 1;
  if (kind.colour == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette(16);
    for (int i = 0; i < 16; ++i)
      palette[static_cast<std::size_t>(i)] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), 7};
    png_set_PLTE(png, info, palette.data(), 16);
  } else {
    channels = kind.colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : kind.colour == PNG_COLOR_TYPE_RGB ? 3
               : kind.colour == PNG_COLOR_TYPE_GRAY_ALPHA                                     ? 2
                                                                                             : 1;
  }
  if (kind.gamma != 0) png_set_gAMA_fixed(png, info, kind.gamma);
  if (kind.transparent_colour) {
    // Sample c at (0, 0) is c * 50, giving 0, 50, 100. The first and last fields are for palette
    // and grey images.
    png_color_16 key{0, 0, 50, 100, 0};  // the first pixel's colour
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // The palette, gamma and transparent colour must be set by now, as this writes the chunks before
  // the image data. The sample conversions below apply to the rows and come after it.
  png_write_info(png, info);
  if (kind.depth == 16) png_set_swap(png);  // samples below are in this machine's order
  if (kind.depth < 8) png_set_packing(png);  // a byte a sample below
  // This is 7 for Adam7, else 1. libpng wants the full set of rows in each pass and picks out the
  // pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  const std::size_t sample_bytes = kind.depth == 16 ? 2 : 1;
  std::vector<png_byte> row(width * static_cast<std::size_t>(channels) * sample_bytes);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        for (int c = 0; c < channels; ++c) {
          // Palette values stay within the 16 entries. Others may pass 255, and 8-bit samples keep
          // the low byte: 36 * 7 + 22 * 13 + 150 = 688 becomes 176.
          const unsigned value = kind.colour == PNG_COLOR_TYPE_PALETTE ? (x + y) % 16 : x * 7 + y * 13 + c * 50;
          const std::size_t at = (x * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * sample_bytes;
          if (sample_bytes == 2) {
            // Multiplying by 257 spreads an 8-bit value over both bytes, so 50 becomes 0x3232;
            // larger values wrap at 16 bits.
            const std::uint16_t wide = static_cast<std::uint16_t>(value * 257);
            std::memcpy(&row[at], &wide, 2);
          } else {
            row[at] = static_cast<png_byte>(value);
          }
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// What libpng's simplified reader makes of it as 8-bit RGBA.
RgbaImage read_as_libpng_does(const Bytes& file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  // Set between the two read calls: PNG_IMAGE_SIZE below depends on it, and so does the conversion
  // to four 8-bit channels.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  return out;
}

TEST(ImageCodec, PngOfEveryKindReadsAsLibpngReadsIt) {
  // The first two are read row by row straight into the image, the others through libpng's
  // conversions; all must give the same pixels.
  const PngKind kinds[] = {
      {"8-bit RGBA"},
      {"8-bit RGB", PNG_COLOR_TYPE_RGB},
      {"8-bit RGBA with the sRGB gamma", PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 45455},
      {"8-bit RGBA with a linear gamma", PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE, 100000},
      {"8-bit RGB, interlaced", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7},
      {"8-bit RGB with a transparent colour", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 0, true},
      {"16-bit RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 16},
      {"8-bit grey", PNG_COLOR_TYPE_GRAY},
      {"8-bit grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA},
      {"4-bit palette", PNG_COLOR_TYPE_PALETTE, 4},
  };
  for (const PngKind& kind : kinds) {
    const Bytes file = write_png_of_kind(kind, 37, 23);
    const RgbaImage expected = read_as_libpng_does(file);
    ASSERT_EQ(expected.width, 37u) << kind.name;
    auto decoded = decode_png(file);
    ASSERT_TRUE(decoded) << kind.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, expected) << kind.name;
  }
  // Opaque RGB gets an alpha of 255 beside its samples as they stand.
  const auto rgb = decode_png(write_png_of_kind({"8-bit RGB", PNG_COLOR_TYPE_RGB}, 5, 4));
  ASSERT_TRUE(rgb);
  // Pixel 6 of a 5-wide image is (1, 1): 20, 70, 120 and alpha 255.
  EXPECT_EQ((Rgba{rgb->rgba[4 * 6], rgb->rgba[4 * 6 + 1], rgb->rgba[4 * 6 + 2], rgb->rgba[4 * 6 + 3]}),
            (Rgba{1 * 7 + 1 * 13, 1 * 7 + 1 * 13 + 50, 1 * 7 + 1 * 13 + 100, 255}));
}

TEST(ImageCodec, DamagedPngIsRefused) {
  const Bytes file = *encode_png(gradient(300, 200));
  // A byte of the image data changed: the chunk's CRC no longer matches.
  Bytes damaged = file;
  damaged[damaged.size() / 2] ^= 0x40;
  auto read = decode_png(damaged);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("invalid PNG: ", 0), 0u) << read.error();
  // Only the CRC field of a chunk changed, its data intact: the reader checks CRCs itself.
  auto length_at = [](const Bytes& png, std::size_t at) {
    // PNG lengths are big-endian and count the data alone; length, type and CRC add the 12 bytes
    // used in the step between chunks.
    return std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 | std::size_t{png[at + 2]} << 8 |
           std::size_t{png[at + 3]};
  };
  for (const char* type : {"IHDR", "IDAT"}) {
    Bytes bad_crc = file;
    std::size_t at = 8;  // past the signature: chunks of length, type, data and CRC
    while (at + 12 <= bad_crc.size() && std::memcmp(&bad_crc[at + 4], type, 4) != 0) at += 12 + length_at(bad_crc, at);
    ASSERT_LE(at + 12, bad_crc.size()) << "no " << type << " chunk";
    // The CRC follows 8 bytes of length and type and then the data; + 3 is its last byte. For IHDR
    // at 8 with 13 data bytes that is byte 32.
    bad_crc[at + 8 + length_at(bad_crc, at) + 3] ^= 0x01;
    auto refused = decode_png(bad_crc);
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error().rfind("invalid PNG: ", 0), 0u) << type << ": " << refused.error();
  }
  // Cut short inside the image data.
  auto cut = decode_png(std::span(file).first(file.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("invalid PNG: ", 0), 0u) << cut.error();
  // Too large for the bound, whichever way it is read.
  for (const PngKind& kind : {PngKind{"8-bit RGB", PNG_COLOR_TYPE_RGB}, PngKind{"8-bit grey", PNG_COLOR_TYPE_GRAY}}) {
    // The decoded RGBA would take 1024 bytes, one over the bound, though the file's own samples
    // take 768 for RGB and 256 for grey. The same message is expected on both reading paths.
    auto refused = decode_png(write_png_of_kind(kind, 16, 16), 16 * 16 * 4 - 1);
    ASSERT_FALSE(refused) << kind.name;
    EXPECT_EQ(refused.error(), "PNG image is empty or too large") << kind.name;
  }
}

}  // namespace
}  // namespace velto::platform
