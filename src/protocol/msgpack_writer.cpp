#include "protocol/msgpack_writer.hpp"

#include <bit>
#include <cstring>
#include <msgpack.hpp>

namespace velto::protocol {
namespace {

// The stream interface msgpack::packer writes through.
struct ByteSink {
  Bytes* out;
  void write(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  }
};

// Stores a byte's integer form, 0xcc then the byte for 128..255 or the byte alone (then a byte the
// next store overwrites), and returns the cursor past it: no branch on the value.
inline std::uint8_t* put_byte_form(std::uint8_t* cursor, std::uint32_t byte) {
  const std::uint32_t high = byte >> 7;
  const std::uint32_t form = (byte << (8 * high)) | (0xccu & (0u - high));
  cursor[0] = static_cast<std::uint8_t>(form);
  cursor[1] = static_cast<std::uint8_t>(form >> 8);
  return cursor + 1 + high;
}

}  // namespace

void MsgpackWriter::map_header(std::uint32_t entries) {
  ByteSink sink{out_};
  msgpack::packer<ByteSink>(sink).pack_map(entries);
}

void MsgpackWriter::array_header(std::uint32_t elements) {
  ByteSink sink{out_};
  msgpack::packer<ByteSink>(sink).pack_array(elements);
}

void MsgpackWriter::string(std::string_view text) {
  ByteSink sink{out_};
  msgpack::packer<ByteSink> packer(sink);
  packer.pack_str(static_cast<std::uint32_t>(text.size()));
  packer.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

void MsgpackWriter::unsigned_integer(std::uint64_t value) {
  ByteSink sink{out_};
  msgpack::packer<ByteSink>(sink).pack_uint64(value);
}

void MsgpackWriter::signed_integer(std::int64_t value) {
  ByteSink sink{out_};
  msgpack::packer<ByteSink>(sink).pack_int64(value);
}

// msgpack-cxx may shorten a whole-numbered double to an integer; peers expect float64 always.
void MsgpackWriter::float64(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  out_->push_back(0xcb);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out_->push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

void MsgpackWriter::boolean(bool value) {
  ByteSink sink{out_};
  msgpack::packer<ByteSink> packer(sink);
  if (value) {
    packer.pack_true();
  } else {
    packer.pack_false();
  }
}

void MsgpackWriter::nil() {
  ByteSink sink{out_};
  msgpack::packer<ByteSink>(sink).pack_nil();
}

// Written directly rather than one packer call per byte: a file chunk holds 262,144 of them.
// The forms are those of pack_uint8 (positive fixint, or 0xcc and the byte). The buffer is sized
// exactly once (one counting pass), and each byte is written without a branch on its value: its
// two-byte form is stored and the cursor moves by one or two, so random bytes cost no
// mispredictions. Eight bytes below 0x80 in a row (text) are copied as one word.
void MsgpackWriter::byte_vector(std::span<const std::uint8_t> bytes) {
  array_header(static_cast<std::uint32_t>(bytes.size()));
  if (bytes.empty()) return;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::uint8_t* in = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t wide = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    // The high bits moved down to each byte's lowest bit, summed into the top byte.
    wide += static_cast<std::size_t>((((word & kHighBits) >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) wide += in[i] >> 7;

  const std::size_t start = out_->size();
  const std::size_t length = n + wide;
  // One byte of slack: the last byte's second store may land just past the end.
  out_->resize(start + length + 1);
  std::uint8_t* cursor = out_->data() + start;
  i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    if ((word & kHighBits) == 0) {
      std::memcpy(cursor, in + i, 8);
      cursor += 8;
      continue;
    }
    for (std::size_t k = 0; k < 8; ++k) {
      cursor = put_byte_form(cursor, in[i + k]);
    }
  }
  for (; i < n; ++i) {
    cursor = put_byte_form(cursor, in[i]);
  }
  out_->resize(start + length);
}

}  // namespace velto::protocol
