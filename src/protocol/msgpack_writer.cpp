#include "protocol/msgpack_writer.hpp"

#include <bit>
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
// The forms are those of pack_uint8 (positive fixint, or 0xcc and the byte).
void MsgpackWriter::byte_vector(std::span<const std::uint8_t> bytes) {
  array_header(static_cast<std::uint32_t>(bytes.size()));
  const std::size_t start = out_->size();
  out_->resize(start + bytes.size() * 2);
  std::uint8_t* cursor = out_->data() + start;
  // Random bytes are short or long at random: write either form without a branch.
  for (const std::uint8_t byte : bytes) {
    const bool wide = byte >= 0x80;
    cursor[0] = wide ? std::uint8_t{0xcc} : byte;
    cursor[static_cast<std::size_t>(wide)] = byte;
    cursor += 1 + static_cast<std::size_t>(wide);
  }
  out_->resize(static_cast<std::size_t>(cursor - out_->data()));
}

}  // namespace velto::protocol
