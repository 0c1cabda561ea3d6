/*
 * Turns device-independent bitmaps into top-down RGBA images and back, and adds or strips the
 * 14-byte BMP file header. Decoding parses the header, rejects shapes it cannot read, then walks
 * one offset over masks, palette and pixels in the order they are stored before filling the image
 * from run-length codes or fixed-length rows. Encoding produces a single shape, a 32-bit bottom-up
 * bitmap with an alpha mask, which the decoder reads back unchanged. Wrapping an existing bitmap
 * copies its bytes and only computes where the pixels begin.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "common/large_buffer.hpp"
#include "platform/image_codec.hpp"

namespace velto::platform {
namespace {

// The numbers are the values stored in the header's compression field, so they must not be
// renumbered. A 12-byte header has no such field and keeps kRgb.
enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
  kJpeg = 4,
  kPng = 5,
  kAlphaBitFields = 6,
  kCmyk = 11,
  kCmykRle8 = 12,
  kCmykRle4 = 13,
};

// Little-endian reads without a bounds check: the caller must have compared the span's size first.
// The bytes 34 12 (hex) give 0x1234.
std::uint32_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return u16(b, at) | (u16(b, at + 2) << 16);
}

// One channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (mask == 0) return;
    // The green mask 0x03e0 gives shift 5 and max 31. A zero mask returns before this, because
    // countr_zero would answer 32 and the shift below would be undefined.
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  std::uint8_t of(std::uint32_t pixel) const {
    if (mask == 0) return 0;
    // Widened to 64 bits because a mask may cover up to 32 bits and the product with 255 would
    // overflow. Half of max is added to round to nearest: 16 of 31 becomes (4080 + 15) / 31 = 132,
    // and 31 of 31 becomes 255.
    const std::uint64_t value = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint32_t size = 0;
  // Held in 64 bits so that the most negative 32-bit height can still be negated.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bits = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
  // True when the masks lie inside the header, so that decode_dib does not look for them after it.
  bool has_masks = false;
};

// Checks only the size and the plane count; dimensions, depth and compression are returned as
// found, for the caller to judge.
Result<Header> read_header(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return fail("bitmap is shorter than its header");
  Header h;
  h.size = u32(b, 0);
  const bool known = h.size == 12 || h.size == 40 || h.size == 52 || h.size == 56 || h.size == 108 || h.size == 124;
  if (!known) return fail("unsupported bitmap header size " + std::to_string(h.size));
  if (b.size() < h.size) return fail("bitmap is shorter than its header");
  // The short header stores its dimensions in 16 bits and ends after the bit depth, so compression
  // and colour count keep their defaults.
  if (h.size == 12) {
    h.width = u16(b, 4);
    h.height = static_cast<std::int16_t>(u16(b, 6));
    if (u16(b, 8) != 1) return fail("bitmap has more than one plane");
    h.bits = u16(b, 10);
    return h;
  }
  h.width = static_cast<std::int32_t>(u32(b, 4));
  h.height = static_cast<std::int32_t>(u32(b, 8));
  if (u16(b, 12) != 1) return fail("bitmap has more than one plane");
  h.bits = u16(b, 14);
  h.compression = u32(b, 16);
  h.colours_used = u32(b, 32);
  if (h.size >= 52) {
    // A 52-byte header ends right after the blue mask, so reading an alpha mask from it could run
    // past the input.
    h.masks = {u32(b, 40), u32(b, 44), u32(b, 48), h.size >= 56 ? u32(b, 52) : 0};
    h.has_masks = true;
  }
  return h;
}

}  // namespace

Result<RgbaImage> decode_dib(std::span<const std::uint8_t> b, std::size_t max_rgba_bytes) {
  auto parsed = read_header(b);
  if (!parsed) return parsed.failure();
  Header h = *parsed;
  switch (h.compression) {
    case kJpeg:
    case kPng:
      return fail("JPEG and PNG bitmaps are not supported");
    case kCmyk:
    case kCmykRle8:
    case kCmykRle4:
      return fail("CMYK bitmaps are not supported");
    case kRgb:
    case kRle8:
    case kRle4:
    case kBitFields:
    case kAlphaBitFields:
      break;
    default:
      return fail("unknown bitmap compression " + std::to_string(h.compression));
  }
  const bool top_down = h.height < 0;
  const std::int64_t height = top_down ? -h.height : h.height;
  if (h.width <= 0 || height <= 0) return fail("bitmap has no pixels");
  // Dividing the limit avoids multiplying the pixel count by 4. Both factors are at most 2^31, so
  // their product fits in 64 bits.
  if (static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(height) > max_rgba_bytes / 4) {
    return fail("bitmap is too large");
  }
  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  const bool fields = h.compression == kBitFields || h.compression == kAlphaBitFields;
  if (rle && (top_down || h.bits != (h.compression == kRle8 ? 8u : 4u))) return fail("invalid run-length bitmap");
  if (fields && h.bits != 16 && h.bits != 32) return fail("invalid bit-field bitmap");
  if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32) {
    return fail("unsupported bit depth " + std::to_string(h.bits));
  }

  // Offset of the next unread part. Masks, palette and pixels follow in that order, and each step
  // checks the length before advancing, so it never passes the end of the input.
  std::size_t at = h.size;
  if (fields && !h.has_masks) {
    const std::size_t count = h.compression == kAlphaBitFields ? 4 : 3;
    if (b.size() < at + count * 4) return fail("bitmap is shorter than its colour masks");
    for (std::size_t i = 0; i < count; ++i) h.masks[i] = u32(b, at + i * 4);
    at += count * 4;
  }
  bool alpha = false;
  Channel red, green, blue, alpha_channel;
  if (h.bits == 16 || h.bits == 32) {
    if (fields) {
      red = Channel(h.masks[0]);
      green = Channel(h.masks[1]);
      blue = Channel(h.masks[2]);
      alpha_channel = Channel(h.masks[3]);
      // Without an alpha mask the pixels stay opaque; the spare top byte of a plain 32-bit pixel
      // is likewise ignored.
      alpha = h.masks[3] != 0;
    } else if (h.bits == 16) {
      red = Channel(0x7c00), green = Channel(0x03e0), blue = Channel(0x001f);
    } else {
      red = Channel(0x00ff0000), green = Channel(0x0000ff00), blue = Channel(0x000000ff);
    }
  }

  std::vector<std::array<std::uint8_t, 3>> palette;  // blue, green, red
  if (h.bits <= 8) {
    const std::size_t entry = h.size == 12 ? 3 : 4;
    // Zero colours means a full palette, 16 entries at 4 bits. A shorter one is accepted, which is
    // why put_index checks every index.
    std::size_t count = h.colours_used == 0 ? (std::size_t{1} << h.bits) : h.colours_used;
    if (count > (std::size_t{1} << h.bits)) return fail("bitmap palette is too long");
    if (b.size() < at + count * entry) return fail("bitmap is shorter than its palette");
    for (std::size_t i = 0; i < count; ++i) palette.push_back({b[at + i * entry], b[at + i * entry + 1], b[at + i * entry + 2]});
    at += count * entry;
  }

  const auto width = static_cast<std::size_t>(h.width);
  const auto rows = static_cast<std::size_t>(height);
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, which rounds up to 12 bytes.
  const std::size_t stride = (width * h.bits + 31) / 32 * 4;
  // Checked before the pixels are allocated.
  if (!rle && (b.size() - std::min(b.size(), at)) / stride < rows) return fail("bitmap is shorter than its pixels");
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows), {}};
  image.rgba = make_large<std::vector<std::uint8_t>>(width * rows * 4);
  // Alpha starts opaque and is overwritten only for pixels with an alpha mask.
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  auto put_index = [&](std::size_t x, std::size_t row, std::size_t index) -> Status {
    if (index >= palette.size()) return fail("bitmap pixel outside its palette");
    std::uint8_t* p = &image.rgba[(row * width + x) * 4];
    p[0] = palette[index][2], p[1] = palette[index][1], p[2] = palette[index][0];
    return success();
  };
  // File rows run bottom to top unless the height is negative.
  auto image_row = [&](std::size_t file_row) { return top_down ? file_row : rows - 1 - file_row; };
  const auto pixels = b.subspan(at);

  if (rle) {
    // Here row counts file rows, from the bottom up. A line end or a jump may move the position
    // outside the image; that fails only when a pixel is drawn there, and the test must precede
    // image_row, whose subtraction would wrap.
    std::size_t x = 0, row = 0, i = 0;
    const bool four = h.compression == kRle4;
    while (true) {
      if (i + 2 > pixels.size()) return fail("run-length bitmap ends early");
      const std::uint8_t count = pixels[i], value = pixels[i + 1];
      i += 2;
      if (count > 0) {
        for (std::size_t k = 0; k < count; ++k, ++x) {
          if (x >= width || row >= rows) return fail("run-length bitmap runs outside the image");
          // A 4-bit run alternates the two halves of its byte, high half first: count 5 with value
          // 0x12 draws 1, 2, 1, 2, 1.
          const std::size_t index = four ? (k % 2 == 0 ? value >> 4 : value & 0x0f) : value;
          if (auto put = put_index(x, image_row(row), index); !put) return put.failure();
        }
      } else if (value == 0) {
        x = 0, ++row;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (i + 2 > pixels.size()) return fail("run-length bitmap ends early");
        // A jump moves right and on by whole file rows, leaving the skipped pixels undrawn.
        x += pixels[i], row += pixels[i + 1];
        i += 2;
      } else {
        // Literal pixels, at least 3 since smaller values are the codes above. Five 4-bit pixels
        // occupy 3 bytes, and the step after the loop advances by 4.
        const std::size_t bytes = four ? (value + 1) / 2 : value;
        if (i + bytes > pixels.size()) return fail("run-length bitmap ends early");
        for (std::size_t k = 0; k < value; ++k, ++x) {
          if (x >= width || row >= rows) return fail("run-length bitmap runs outside the image");
          const std::uint8_t byte = pixels[i + (four ? k / 2 : k)];
          const std::size_t index = four ? (k % 2 == 0 ? byte >> 4 : byte & 0x0f) : byte;
          if (auto put = put_index(x, image_row(row), index); !put) return put.failure();
        }
        i += (bytes + 1) & ~std::size_t{1};  // absolute runs are padded to a 16-bit boundary
      }
    }
    return image;
  }

  for (std::size_t file_row = 0; file_row < rows; ++file_row) {
    const std::uint8_t* src = pixels.data() + file_row * stride;
    const std::size_t row = image_row(file_row);
    std::uint8_t* dst = &image.rgba[row * width * 4];
    for (std::size_t x = 0; x < width; ++x, dst += 4) {
      switch (h.bits) {
        case 1:
        case 4:
        case 8: {
          const std::size_t bit = x * h.bits;
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte
          // 1, shifted by 8 - 4 - 4 = 0, the low half.
          const std::size_t index = (src[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
          if (auto put = put_index(x, row, index); !put) return put.failure();
          break;
        }
        case 24:
          dst[0] = src[x * 3 + 2], dst[1] = src[x * 3 + 1], dst[2] = src[x * 3];
          break;
        default: {
          const std::uint32_t pixel = h.bits == 16 ? u16(std::span(src, stride), x * 2) : u32(std::span(src, stride), x * 4);
          dst[0] = red.of(pixel), dst[1] = green.of(pixel), dst[2] = blue.of(pixel);
          if (alpha) dst[3] = alpha_channel.of(pixel);
        }
      }
    }
  }
  return image;
}

namespace {

// encode_dib's bitmap after `prefix` zero bytes, so that a file header can take them in place.
std::vector<std::uint8_t> encode_dib_after(const RgbaImage& image, std::size_t prefix) {
  // Expects width * height * 4 bytes in image.rgba. Four-byte pixels need no row padding. Header
  // fields not set below, such as the colour count, depend on the buffer starting zeroed.
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  auto out = make_large<std::vector<std::uint8_t>>(prefix + 124 + row_bytes * image.height);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[prefix + at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 124);
  put32(4, image.width);
  // A positive height declares bottom-up rows, so the copy loop must start from the last image
  // row.
  put32(8, image.height);
  out[prefix + 12] = 1;
  out[prefix + 14] = 32;
  put32(16, kBitFields);
  put32(20, image.width * image.height * 4);
  put32(24, 2835);  // 72 dpi
  put32(28, 2835);
  // The masks match the blue, green, red, alpha byte order written by the loop below.
  put32(40, 0x00ff0000);
  put32(44, 0x0000ff00);
  put32(48, 0x000000ff);
  put32(52, 0xff000000);
  put32(56, 0x73524742);  // "sRGB"
  put32(108, 4);          // LCS_GM_IMAGES
  std::uint8_t* dst = out.data() + prefix + 124;
  for (std::size_t row = image.height; row-- > 0;) {
    const std::uint8_t* src = image.rgba.data() + row * row_bytes;
    for (std::size_t x = 0; x < image.width; ++x, src += 4, dst += 4) {
      dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = src[3];
    }
  }
  return out;
}

// Needs at least 14 bytes and leaves bytes 6 to 9 untouched, so the caller supplies them as zero.
void put_file_header(std::span<std::uint8_t> out, std::uint32_t size, std::uint32_t offset) {
  out[0] = 'B', out[1] = 'M';
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    out[10 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  }
}

}  // namespace

std::vector<std::uint8_t> encode_dib(const RgbaImage& image) { return encode_dib_after(image, 0); }

std::vector<std::uint8_t> encode_bmp_file(const RgbaImage& image) {
  auto out = encode_dib_after(image, 14);
  put_file_header(out, static_cast<std::uint32_t>(out.size()), 14 + 124);
  return out;
}

// The bitmap is copied even when its header cannot be read; the offset then stays 14. A 40-byte
// header with 8 bits and no colour count gives 14 + 40 + 256 * 4 = 1078.
std::vector<std::uint8_t> bmp_file_from_dib(std::span<const std::uint8_t> dib) {
  std::vector<std::uint8_t> out(14, 0);
  const std::uint32_t size = static_cast<std::uint32_t>(14 + dib.size());
  std::uint32_t offset = 14;
  if (auto header = read_header(dib)) {
    offset += header->size;
    // Only the 40-byte header is followed by separate masks, three or four of 4 bytes; larger ones
    // already count them in their size.
    if (header->size == 40 && (header->compression == kBitFields || header->compression == kAlphaBitFields)) {
      offset += header->compression == kBitFields ? 12 : 16;
    }
    if (header->bits <= 8) {
      const std::uint32_t count = header->colours_used == 0 ? (1u << header->bits) : header->colours_used;
      offset += count * (header->size == 12 ? 3 : 4);
    }
  }
  put_file_header(out, size, offset);
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

// The result is a view into the given bytes, which must outlive it.
Result<std::span<const std::uint8_t>> dib_of_bmp_file(std::span<const std::uint8_t> file) {
  if (file.size() < 14 || file[0] != 'B' || file[1] != 'M') return fail("not a BMP file");
  return file.subspan(14);
}

}  // namespace velto::platform
