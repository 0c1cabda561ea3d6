// Clipboard bitmaps come from any program on the desktop: a device-independent bitmap, or a BMP
// file, is decoded without a crash, and what decodes is within the size bound and re-encodes to
// the same pixels. The target takes bitmaps of up to 128 x 128 pixels, so that each run is short
// and the fuzzer spends its time on the headers and the pixel formats, not on copying pixels; the
// decoder's own bound is the same check with a larger number.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/image_codec.hpp"

namespace {
constexpr std::size_t kMaxFuzzRgbaBytes = 128 * 128 * 4;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::platform;
  std::span<const std::uint8_t> bytes(data, size);
  if (auto dib = dib_of_bmp_file(bytes)) bytes = *dib;
  auto image = decode_dib(bytes, kMaxFuzzRgbaBytes);
  if (!image) return 0;
  if (image->width == 0 || image->height == 0 || image->rgba.size() != std::size_t{image->width} * image->height * 4 ||
      image->rgba.size() > kMaxFuzzRgbaBytes) {
    std::abort();
  }
  auto again = decode_dib(encode_dib(*image));
  if (!again || !(*again == *image)) std::abort();
  return 0;
}
