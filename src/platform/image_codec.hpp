// Image coding for the clipboard: PNG (libpng) and device-independent bitmaps, that is BMP bodies
// without their 14-byte file header, to and from 8-bit RGBA (rows top to bottom, no padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace velto::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const RgbaImage&) const = default;
};

// The largest decoded image the clipboard takes: 32 MiB of RGBA.
inline constexpr std::size_t kMaxClipboardRgbaBytes = 33'554'432;

// Refuses images whose RGBA form would exceed `max_rgba_bytes` before allocating it.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::size_t max_rgba_bytes = kMaxClipboardRgbaBytes);
struct PngSettings {
  int level = 1;  // zlib's: fast, and with per-row filters still small for screenshots
  // An encoding larger than this is made again at `fallback_level`; the smaller one is kept.
  std::size_t max_bytes = SIZE_MAX;
  int fallback_level = 9;
};
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, PngSettings settings = {});

// Headers of 12, 40, 52, 56, 108 and 124 bytes; 1, 4, 8, 16, 24 and 32 bits per pixel; uncompressed,
// RLE8, RLE4 and bit fields. JPEG, PNG and CMYK bodies are refused. Without an alpha channel every
// pixel is opaque.
Result<RgbaImage> decode_dib(std::span<const std::uint8_t> bytes, std::size_t max_rgba_bytes = kMaxClipboardRgbaBytes);
// A 124-byte header, 32 bits per pixel with red, green, blue and alpha masks, rows bottom to top.
std::vector<std::uint8_t> encode_dib(const RgbaImage& image);

// A BMP file is a 14-byte file header ("BM", size, offset) and a DIB.
std::vector<std::uint8_t> bmp_file_from_dib(std::span<const std::uint8_t> dib);
// The BMP file of encode_dib's bitmap, built in place rather than copied behind a header.
std::vector<std::uint8_t> encode_bmp_file(const RgbaImage& image);
// The DIB inside a BMP file; nothing when it is not one.
Result<std::span<const std::uint8_t>> dib_of_bmp_file(std::span<const std::uint8_t> file);

}  // namespace velto::platform
