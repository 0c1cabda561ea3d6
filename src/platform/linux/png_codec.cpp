// PNG through libpng: the simplified API for reading, the row API for writing, which lets the
// compression level be chosen and encodes the image once.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "platform/image_codec.hpp"

namespace velto::platform {
namespace {

void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

// Keeps libpng's message for the failure text, then leaves through the jump buffer.
void remember_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  std::strncpy(text, message, 199);
  text[199] = '\0';
  png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// One encoding at `level`. Only trivially destructible locals live across the jump.
bool encode_png_at(const RgbaImage& image, int level, std::vector<std::uint8_t>& out, char (&error)[200]) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, remember_error, ignore_warning);
  if (png == nullptr) {
    std::strcpy(error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_to_vector, no_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  // Each row takes the filter that suits it best: screenshots shrink well even at a fast level.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    png_write_row(png, image.rgba.data() + row * row_bytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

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

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, PngSettings settings) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return fail("image has invalid dimensions");
  }
  std::vector<std::uint8_t> out;
  // Filtered RGBA rarely shrinks below a quarter of its size; reserving that saves most regrowth.
  out.reserve(image.rgba.size() / 4 + 1024);
  char error[200] = "";
  if (!encode_png_at(image, settings.level, out, error)) return fail(std::string("PNG encoding failed: ") + error);
  if (out.size() <= settings.max_bytes || settings.fallback_level <= settings.level) return out;
  // Too large for where it goes: a slower, smaller encoding beats an image that cannot be taken.
  std::vector<std::uint8_t> smaller;
  smaller.reserve(out.size());
  if (!encode_png_at(image, settings.fallback_level, smaller, error) || smaller.size() >= out.size()) return out;
  return smaller;
}

}  // namespace velto::platform
