// PNG through libpng's simplified API.
#include <png.h>

#include <cstring>

#include "platform/image_codec.hpp"

namespace velto::platform {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::size_t max_rgba_bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail(std::string("invalid PNG: ") + png.message);
  }
  png.format = PNG_FORMAT_RGBA;
  if (png.width == 0 || png.height == 0 ||
      std::uint64_t{png.width} * png.height > max_rgba_bytes / 4) {
    png_image_free(&png);
    return fail("PNG image is empty or too large");
  }
  RgbaImage image{png.width, png.height, {}};
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return fail("invalid PNG: " + message);
  }
  return image;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return fail("image has invalid dimensions");
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // Fast compression: a 4K screenshot is encoded at each clipboard write.
  png.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr)) {
    return fail(std::string("PNG encoding failed: ") + png.message);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return fail(std::string("PNG encoding failed: ") + png.message);
  }
  out.resize(size);
  return out;
}

}  // namespace velto::platform
