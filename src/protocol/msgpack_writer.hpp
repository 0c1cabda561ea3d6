// MsgpackWriter: appends MessagePack values to a byte buffer in the forms peers expect
// (shortest integers, strings, arrays and maps; float64 always 9 bytes; bytes as integer arrays).
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velto::protocol {

using Bytes = std::vector<std::uint8_t>;

class MsgpackWriter {
 public:
  explicit MsgpackWriter(Bytes& out) : out_(&out) {}

  void map_header(std::uint32_t entries);
  void array_header(std::uint32_t elements);
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void float64(double value);
  void boolean(bool value);
  void nil();
  // A byte vector as an array of one unsigned integer per byte, never a bin.
  void byte_vector(std::span<const std::uint8_t> bytes);

  Bytes& buffer() { return *out_; }

 private:
  Bytes* out_;
};

// Runs a writer; the only way writing fails is a buffer that cannot grow.
template <class Write>
Status guarded_write(Write&& write) {
  try {
    write();
    return success();
  } catch (const std::bad_alloc&) {
    return fail("invalid value write: error while writing multi-byte MessagePack value");
  } catch (const std::length_error&) {
    return fail("invalid value write: error while writing multi-byte MessagePack value");
  }
}

}  // namespace velto::protocol
