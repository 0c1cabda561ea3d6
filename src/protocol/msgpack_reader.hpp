// MsgpackReader: a pull reader over one received message. It reads one value head at a time,
// counts nesting (maps and arrays, read or skipped) against a limit, and never allocates from a
// length header: a length larger than the remaining input fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velto::protocol {

inline constexpr std::size_t kDefaultDepthLimit = 1024;

enum class ValueKind { Nil, Boolean, Unsigned, Negative, Float, String, Binary, Array, Map, Extension };

// One value as far as its marker and fixed data go. Integers of 0 or more are Unsigned whatever
// their form; str, bin and ext carry their payload; arrays and maps their element count.
struct ValueHead {
  ValueKind kind = ValueKind::Nil;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::uint32_t count = 0;
  std::span<const std::uint8_t> payload;
};

class MsgpackReader {
 public:
  // `depth` is the number of levels already open around the first value (for nested re-reads).
  explicit MsgpackReader(std::span<const std::uint8_t> input, std::size_t depth_limit = kDefaultDepthLimit,
                         std::size_t depth = 0)
      : input_(input), depth_limit_(depth_limit), depth_(depth) {}

  // Reads the next head; an array or map opens a level that close_container() ends.
  Result<ValueHead> read_head();
  void close_container() { --depth_; }
  // Reads and discards one whole, well-formed value.
  Status skip_value();
  // True when the next value is nil; consumes it then.
  bool take_nil();

  std::size_t position() const { return position_; }
  std::span<const std::uint8_t> bytes_between(std::size_t from, std::size_t to) const {
    return input_.subspan(from, to - from);
  }
  std::size_t remaining() const { return input_.size() - position_; }
  std::size_t depth() const { return depth_; }
  std::size_t depth_limit() const { return depth_limit_; }

  // Byte vectors in one pass: takes (or, with a null `out`, skips) up to `count` elements that are
  // integers in one byte of data (positive fixints, or 0xcc and its byte) and stops before the
  // first element of any other form. Returns the number of elements taken.
  std::size_t take_byte_run(std::uint8_t* out, std::size_t count);

 private:
  Result<std::uint64_t> read_big_endian(std::size_t width);
  Result<std::span<const std::uint8_t>> read_payload(std::uint64_t size);
  Result<ValueHead> open_container(ValueKind kind, std::uint64_t count);

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  std::size_t depth_limit_;
  std::size_t depth_;
};

// "integer `5`", "string \"abc\"", "map" ...: how failure texts name a value found.
std::string describe_value(const ValueHead& head);

Failure invalid_type(const ValueHead& found, std::string_view expected);
Failure invalid_value(const ValueHead& found, std::string_view expected);
Failure missing_field(std::string_view field);
Failure duplicate_field(std::string_view field);
Failure invalid_length(std::size_t length, std::string_view expected);
Failure unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// Checks UTF-8 the strict way (no overlong forms, surrogates or values above U+10FFFF).
Status check_utf8(std::span<const std::uint8_t> bytes);

}  // namespace velto::protocol
