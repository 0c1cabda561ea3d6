// PNG through libpng and zlib. Plain 8-bit RGB and RGBA images are read row by row straight into
// the image; any other kind goes through libpng's simplified API. For writing, the rows are filtered
// and deflated here in strips on several threads (libpng compresses on one), and libpng writes the
// header and the chunks.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "common/large_buffer.hpp"
#include "common/work_threads.hpp"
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

constexpr std::size_t kBytesPerPixel = 4;
// Rows are filtered and compressed in strips of about this many bytes, each on a thread of its own
// while there are processors for them; a strip starts a fresh deflate window, which costs little.
constexpr std::size_t kStripBytes = std::size_t{2} << 20;

// The five filtered forms of `row` (0 none, 1 sub, 2 up, 3 average, 4 Paeth) into `out`, one after
// another; a byte's left neighbour is 4 bytes back, its upper one in `prior` (zeros above the first
// row). One loop a filter, so that the compiler can vectorise them.
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::uint8_t* out) {
  constexpr std::size_t bpp = kBytesPerPixel;
  std::uint8_t* none = out;
  std::uint8_t* sub = out + length;
  std::uint8_t* up = out + 2 * length;
  std::uint8_t* average = out + 3 * length;
  std::uint8_t* paeth = out + 4 * length;
  std::memcpy(none, row, length);
  for (std::size_t i = 0; i < bpp; ++i) {
    sub[i] = row[i];
    up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
    average[i] = static_cast<std::uint8_t>(row[i] - prior[i] / 2);
    paeth[i] = static_cast<std::uint8_t>(row[i] - prior[i]);  // with no left neighbour Paeth predicts the upper one
  }
  for (std::size_t i = bpp; i < length; ++i) sub[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
  for (std::size_t i = bpp; i < length; ++i) up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
  for (std::size_t i = bpp; i < length; ++i)
    average[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
  for (std::size_t i = bpp; i < length; ++i) {
    const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    paeth[i] = static_cast<std::uint8_t>(row[i] - predicted);
  }
}

// The usual measure of how well a filtered row compresses: the sum of its bytes read as signed
// values; the smallest wins.
std::size_t signed_sum(const std::uint8_t* filtered, std::size_t length) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int v = static_cast<std::int8_t>(filtered[i]);
    sum += static_cast<std::size_t>(v < 0 ? -v : v);
  }
  return sum;
}

struct Strip {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> deflated;  // raw deflate, ending in a sync flush or, for the last, the final block
  uLong adler = 1;                      // of the filtered bytes
  bool ok = false;
};

// Filters the strip's rows, each with the filter that suits it best, and deflates them row by row.
void encode_strip(const RgbaImage& image, int level, bool last, Strip& strip) {
  const std::size_t row_bytes = std::size_t{image.width} * kBytesPerPixel;
  std::vector<std::uint8_t> candidates(5 * row_bytes), line(row_bytes + 1);
  const std::vector<std::uint8_t> zeros(row_bytes, 0);
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  std::uint8_t chunk[64 * 1024];
  auto feed = [&](std::uint8_t* data, std::size_t size, int flush) {
    z.next_in = data;
    z.avail_in = static_cast<uInt>(size);
    int result = Z_OK;
    do {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      result = deflate(&z, flush);
      if (result == Z_STREAM_ERROR) return false;
      strip.deflated.insert(strip.deflated.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (flush == Z_FINISH ? result == Z_OK : z.avail_out == 0);
    return flush == Z_FINISH ? result == Z_STREAM_END : z.avail_in == 0;
  };
  bool ok = true;
  for (std::uint32_t r = strip.first_row; ok && r < strip.first_row + strip.rows; ++r) {
    const std::uint8_t* row = image.rgba.data() + r * row_bytes;
    filter_row(row, r == 0 ? zeros.data() : row - row_bytes, row_bytes, candidates.data());
    int best = 0;
    std::size_t best_sum = SIZE_MAX;
    for (int type = 0; type < 5; ++type) {
      if (const std::size_t sum = signed_sum(candidates.data() + type * row_bytes, row_bytes); sum < best_sum)
        best = type, best_sum = sum;
    }
    line[0] = static_cast<std::uint8_t>(best);
    std::memcpy(line.data() + 1, candidates.data() + best * row_bytes, row_bytes);
    strip.adler = adler32(strip.adler, line.data(), static_cast<uInt>(line.size()));
    ok = feed(line.data(), line.size(), Z_NO_FLUSH);
  }
  strip.ok = ok && feed(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH);
  deflateEnd(&z);
}

// Writes the image's header and its strips as IDAT chunks, one a strip. Only trivially
// destructible locals live across the jump.
bool write_png(const RgbaImage& image, const std::vector<Strip>& strips, std::vector<std::uint8_t>& out,
               char (&error)[200]) {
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
  png_write_info(png, info);
  static constexpr png_byte kIdat[5] = "IDAT", kIend[5] = "IEND";
  for (const Strip& strip : strips) png_write_chunk(png, kIdat, strip.deflated.data(), strip.deflated.size());
  png_write_chunk(png, kIend, nullptr, 0);
  png_destroy_write_struct(&png, &info);
  return true;
}

// One encoding at `level`. The strips' deflate streams joined are the image's one zlib stream.
bool encode_png_at(const RgbaImage& image, int level, std::vector<std::uint8_t>& out, char (&error)[200]) {
  const std::size_t row_bytes = std::size_t{image.width} * kBytesPerPixel;
  const std::uint32_t rows_per_strip =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, image.height));
  std::vector<Strip> strips;
  for (std::uint32_t row = 0; row < image.height; row += rows_per_strip)
    strips.push_back(Strip{row, std::min(rows_per_strip, image.height - row), {}, 1, false});
  run_on_threads(strips.size(), work_threads(),
                 [&](std::size_t i) { encode_strip(image, level, i + 1 == strips.size(), strips[i]); });
  uLong adler = 1;
  for (const Strip& strip : strips) {
    if (!strip.ok) {
      std::strcpy(error, "deflate failed");
      return false;
    }
    adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.rows * (row_bytes + 1)));
  }
  // The zlib header (a 32 KiB window, the level as a hint) goes before the first strip's stream,
  // the checksum of all filtered bytes after the last.
  const unsigned hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  const unsigned check = (31 - (0x7800 + (hint << 6)) % 31) % 31;
  const std::uint8_t header[2] = {0x78, static_cast<std::uint8_t>((hint << 6) | check)};
  strips.front().deflated.insert(strips.front().deflated.begin(), header, header + 2);
  for (int shift = 24; shift >= 0; shift -= 8) strips.back().deflated.push_back(static_cast<std::uint8_t>(adler >> shift));
  return write_png(image, strips, out, error);
}

// Whether a width by height image is not empty and its RGBA pixels fit in `max_rgba_bytes`.
bool fits(std::uint64_t width, std::uint64_t height, std::size_t max_rgba_bytes) {
  return width != 0 && height != 0 && width * height <= max_rgba_bytes / 4;
}

struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->bytes.size() - reader->offset) png_error(png, "the PNG data ends early");
  std::memcpy(out, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
}

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStruct() { png_destroy_read_struct(&png, &info, nullptr); }
};

enum class PlainRead { done, not_plain, too_large, failed };

// Screenshots and most other images are 8-bit RGB or RGBA, not interlaced, with no transparent
// colour and no gamma far from sRGB's: their samples are the image's as they stand, so their rows
// are inflated and unfiltered straight into it. The Adler-32 of the inflated rows is not checked
// (each chunk's CRC still is), which saves a third of the time. Any other kind, or a header libpng
// cannot read, is `not_plain` and left to the simplified API. Only the guard, declared before the
// jump buffer is set, is not trivially destructible.
PlainRead read_plain_png(MemoryReader& reader, std::size_t max_rgba_bytes, RgbaImage& image, char (&error)[200]) {
  ReadStruct read;
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, remember_error, ignore_warning);
  if (read.png == nullptr) return PlainRead::not_plain;
  read.info = png_create_info_struct(read.png);
  volatile bool header_read = false;
  if (read.info == nullptr || setjmp(png_jmpbuf(read.png))) return header_read ? PlainRead::failed : PlainRead::not_plain;
  png_set_read_fn(read.png, &reader, read_from_memory);
  png_set_option(read.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(read.png, read.info);
  header_read = true;
  const int colour = png_get_color_type(read.png, read.info);
  png_fixed_point gamma = 0;
  const bool plain = png_get_bit_depth(read.png, read.info) == 8 &&
                     (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA) &&
                     png_get_interlace_type(read.png, read.info) == PNG_INTERLACE_NONE &&
                     !png_get_valid(read.png, read.info, PNG_INFO_tRNS) &&
                     (!png_get_gAMA_fixed(read.png, read.info, &gamma) || (gamma >= 44'000 && gamma <= 46'000));
  if (!plain) return PlainRead::not_plain;
  const png_uint_32 width = png_get_image_width(read.png, read.info), height = png_get_image_height(read.png, read.info);
  if (!fits(width, height, max_rgba_bytes)) return PlainRead::too_large;
  if (colour == PNG_COLOR_TYPE_RGB) png_set_filler(read.png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(read.png, read.info);
  const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
  if (png_get_rowbytes(read.png, read.info) != row_bytes) return PlainRead::not_plain;
  image.width = width;
  image.height = height;
  image.rgba = make_large<std::vector<std::uint8_t>>(row_bytes * height);
  for (png_uint_32 row = 0; row < height; ++row) png_read_row(read.png, image.rgba.data() + row * row_bytes, nullptr);
  return PlainRead::done;
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::size_t max_rgba_bytes) {
  {
    MemoryReader reader{bytes};
    RgbaImage image;
    char error[200] = "";
    switch (read_plain_png(reader, max_rgba_bytes, image, error)) {
      case PlainRead::done:
        return image;
      case PlainRead::too_large:
        return fail("PNG image is empty or too large");
      case PlainRead::failed:
        return fail(std::string("invalid PNG: ") + error);
      case PlainRead::not_plain:
        break;
    }
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail(std::string("invalid PNG: ") + png.message);
  }
  png.format = PNG_FORMAT_RGBA;
  if (!fits(png.width, png.height, max_rgba_bytes)) {
    png_image_free(&png);
    return fail("PNG image is empty or too large");
  }
  RgbaImage image{png.width, png.height, {}};
  image.rgba = make_large<std::vector<std::uint8_t>>(PNG_IMAGE_SIZE(png));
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
