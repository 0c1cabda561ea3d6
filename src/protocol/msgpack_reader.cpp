#include "protocol/msgpack_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/utf8.hpp"

namespace velto::protocol {
namespace {

constexpr std::string_view kShortInput = "failed to fill whole buffer";

Failure data_error() { return fail("IO error while reading data: " + std::string(kShortInput)); }

ValueHead scalar(ValueKind kind) {
  ValueHead head;
  head.kind = kind;
  return head;
}

ValueHead signed_head(std::int64_t value) {
  ValueHead head;
  if (value >= 0) {
    head.kind = ValueKind::Unsigned;
    head.unsigned_value = static_cast<std::uint64_t>(value);
  } else {
    head.kind = ValueKind::Negative;
    head.negative_value = value;
  }
  return head;
}

std::string format_float(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  std::string out(text, result.ptr);
  if (out.find_first_of(".eEn") == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string quote(std::span<const std::uint8_t> bytes) {
  return escaped_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
}

}  // namespace

Result<std::uint64_t> MsgpackReader::read_big_endian(std::size_t width) {
  if (input_.size() - position_ < width) {
    return data_error();
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | input_[position_++];
  }
  return value;
}

Result<std::span<const std::uint8_t>> MsgpackReader::read_payload(std::uint64_t size) {
  if (input_.size() - position_ < size) {
    return data_error();
  }
  const auto payload = input_.subspan(position_, static_cast<std::size_t>(size));
  position_ += static_cast<std::size_t>(size);
  return payload;
}

Result<ValueHead> MsgpackReader::open_container(ValueKind kind, std::uint64_t count) {
  if (depth_ + 1 >= depth_limit_) {
    return fail("depth limit exceeded");
  }
  ++depth_;
  ValueHead head;
  head.kind = kind;
  head.count = static_cast<std::uint32_t>(count);
  return head;
}

Result<ValueHead> MsgpackReader::read_head() {
  if (position_ >= input_.size()) {
    return fail("IO error while reading marker: " + std::string(kShortInput));
  }
  const std::uint8_t marker = input_[position_++];
  if (marker <= 0x7f) {
    return signed_head(marker);
  }
  if (marker >= 0xe0) {
    return signed_head(static_cast<std::int8_t>(marker));
  }
  if ((marker & 0xf0) == 0x80) {
    return open_container(ValueKind::Map, marker & 0x0f);
  }
  if ((marker & 0xf0) == 0x90) {
    return open_container(ValueKind::Array, marker & 0x0f);
  }

  ValueHead head;
  auto sized = [&](ValueKind kind, std::size_t width) -> Result<ValueHead> {
    const auto size = width == 0 ? Result<std::uint64_t>(marker & 0x1fu) : read_big_endian(width);
    if (!size) return size.failure();
    auto payload = read_payload(*size);
    if (!payload) return payload.failure();
    head.kind = kind;
    head.count = static_cast<std::uint32_t>(*size);
    head.payload = *payload;
    return head;
  };
  auto ext = [&](std::size_t width, std::uint64_t fixed) -> Result<ValueHead> {
    std::uint64_t size = fixed;
    if (width > 0) {
      const auto read = read_big_endian(width);
      if (!read) return read.failure();
      size = *read;
    }
    const auto type = read_big_endian(1);
    if (!type) return type.failure();
    auto payload = read_payload(size);
    if (!payload) return payload.failure();
    head.kind = ValueKind::Extension;
    head.count = static_cast<std::uint32_t>(size);
    head.payload = *payload;
    return head;
  };
  auto number = [&](std::size_t width, bool is_signed) -> Result<ValueHead> {
    const auto raw = read_big_endian(width);
    if (!raw) return raw.failure();
    if (!is_signed) {
      head.kind = ValueKind::Unsigned;
      head.unsigned_value = *raw;
      return head;
    }
    const int unused_bits = static_cast<int>(64 - width * 8);
    const auto extended = static_cast<std::int64_t>(*raw << unused_bits) >> unused_bits;
    return signed_head(extended);
  };
  auto container = [&](ValueKind kind, std::size_t width) -> Result<ValueHead> {
    const auto count = read_big_endian(width);
    if (!count) return count.failure();
    return open_container(kind, *count);
  };

  if ((marker & 0xe0) == 0xa0) {
    return sized(ValueKind::String, 0);
  }
  switch (marker) {
    case 0xc0: return scalar(ValueKind::Nil);
    case 0xc2:
    case 0xc3:
      head.kind = ValueKind::Boolean;
      head.boolean = marker == 0xc3;
      return head;
    case 0xc4: return sized(ValueKind::Binary, 1);
    case 0xc5: return sized(ValueKind::Binary, 2);
    case 0xc6: return sized(ValueKind::Binary, 4);
    case 0xc7: return ext(1, 0);
    case 0xc8: return ext(2, 0);
    case 0xc9: return ext(4, 0);
    case 0xca: {
      const auto raw = read_big_endian(4);
      if (!raw) return raw.failure();
      head.kind = ValueKind::Float;
      head.float_value = std::bit_cast<float>(static_cast<std::uint32_t>(*raw));
      return head;
    }
    case 0xcb: {
      const auto raw = read_big_endian(8);
      if (!raw) return raw.failure();
      head.kind = ValueKind::Float;
      head.float_value = std::bit_cast<double>(*raw);
      return head;
    }
    case 0xcc: return number(1, false);
    case 0xcd: return number(2, false);
    case 0xce: return number(4, false);
    case 0xcf: return number(8, false);
    case 0xd0: return number(1, true);
    case 0xd1: return number(2, true);
    case 0xd2: return number(4, true);
    case 0xd3: return number(8, true);
    case 0xd4: return ext(0, 1);
    case 0xd5: return ext(0, 2);
    case 0xd6: return ext(0, 4);
    case 0xd7: return ext(0, 8);
    case 0xd8: return ext(0, 16);
    case 0xd9: return sized(ValueKind::String, 1);
    case 0xda: return sized(ValueKind::String, 2);
    case 0xdb: return sized(ValueKind::String, 4);
    case 0xdc: return container(ValueKind::Array, 2);
    case 0xdd: return container(ValueKind::Array, 4);
    case 0xde: return container(ValueKind::Map, 2);
    case 0xdf: return container(ValueKind::Map, 4);
    default: return fail("wrong msgpack marker Reserved");
  }
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLowBits = 0x7f7f7f7f7f7f7f7full;

// Eight input bytes as a word whose lowest byte is the first, on any host.
std::uint64_t load_word(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

void store_word(std::uint8_t* bytes, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(bytes, &word, 8);
}

// The high bit of each byte of `bits` (others clear) as one bit each: bit k for byte k.
std::uint32_t byte_mask(std::uint64_t bits) {
  return static_cast<std::uint32_t>(((bits >> 7) * 0x0102040810204080ull) >> 56);
}

// Moving the bytes of a word that are no markers down over the markers, in three steps: by one,
// two and four bytes, each moving the bytes whose distance (the markers below them) has that bit.
// One entry per marker mask: the bytes to keep, and the bytes each step moves.
struct CompressSteps {
  std::uint64_t keep = 0;
  std::uint64_t move[3] = {};
  std::size_t elements = 0;
};

constexpr std::array<CompressSteps, 256> make_compress_table() {
  std::array<CompressSteps, 256> table{};
  for (std::uint32_t markers = 0; markers < 256; ++markers) {
    CompressSteps& steps = table[markers];
    int place[8] = {};  // where each kept byte is before the current step
    int distance[8] = {};
    for (int k = 0; k < 8; ++k) {
      place[k] = k;
      distance[k] = std::popcount(markers & ((1u << k) - 1));
      if ((markers >> k) & 1u) continue;
      steps.keep |= std::uint64_t{0xff} << (8 * k);
      ++steps.elements;
    }
    for (int step = 0; step < 3; ++step) {
      for (int k = 0; k < 8; ++k) {
        if (((markers >> k) & 1u) || !((distance[k] >> step) & 1)) continue;
        steps.move[step] |= std::uint64_t{0xff} << (8 * place[k]);
        place[k] -= 1 << step;
      }
    }
  }
  return table;
}

constexpr std::array<CompressSteps, 256> kCompress = make_compress_table();

// Byte elements from `cursor` on, at most `count`, stored to `out` unless it is null; stops before
// the first element of another form and leaves `cursor` after the last element taken.
//
// Eight input bytes at a time while they cannot hold more elements than remain, found from the
// word without a step that waits for the one before: which bytes are 0xcc and which are below
// 0x80 give the markers (a 0xcc that is not the value of the 0xcc before it), and every byte that
// is no marker is an element. A group holding another form is taken one element at a time.
template <bool kStore>
std::size_t byte_run(const std::uint8_t*& cursor, const std::uint8_t* end, std::uint8_t* out, std::size_t count) {
  const std::uint8_t* in = cursor;
  std::size_t taken = 0;
  std::uint32_t carried = 0;  // 1 when the last byte of the group before was a marker
  while (count - taken >= 8 && end - in >= 8) {
    const std::uint64_t word = load_word(in);
    const std::uint64_t high = word & kHighBits;
    if (high == 0) {  // eight bytes below 0x80 (text); a first one may be the value of a marker
      if constexpr (kStore) std::memcpy(out + taken, in, 8);
      in += 8;
      taken += 8;
      carried = 0;
      continue;
    }
    const std::uint32_t below = ~byte_mask(high) & 0xffu;
    const std::uint64_t diff = word ^ 0xccccccccccccccccull;
    const std::uint32_t cc_bytes = byte_mask(~(((diff & kLowBits) + kLowBits) | diff) & kHighBits) & ~carried;
    // In each run of 0xcc bytes the markers are the first, third, ... of the run.
    const std::uint32_t starts = cc_bytes & ~(cc_bytes << 1);
    const std::uint32_t even_runs = cc_bytes & ~(cc_bytes + (starts & 0x55u));
    const std::uint32_t markers = ((even_runs & 0x55u) | ((cc_bytes ^ even_runs) & 0xaau)) & 0xffu;
    const std::uint32_t values = ((markers << 1) | carried) & 0xffu;
    if ((values | below | markers) != 0xffu) break;
    const CompressSteps& steps = kCompress[markers];
    if constexpr (kStore) {
      std::uint64_t elements = word & steps.keep;
      for (int step = 0; step < 3; ++step) {
        const std::uint64_t moving = elements & steps.move[step];
        elements = (elements ^ moving) | (moving >> (8 << step));
      }
      store_word(out + taken, elements);
    }
    taken += steps.elements;
    carried = markers >> 7;
    in += 8;
  }
  in -= carried;  // a marker whose value was not taken is read again below
  while (taken < count && end - in >= 2) {
    const std::uint8_t marker = in[0];
    const bool wide = marker == 0xcc;
    if ((marker >= 0x80) & !wide) break;
    if constexpr (kStore) out[taken] = wide ? in[1] : marker;
    in += 1 + static_cast<std::size_t>(wide);
    ++taken;
  }
  if (taken < count && in != end && *in < 0x80) {
    if constexpr (kStore) out[taken] = *in;
    ++in;
    ++taken;
  }
  cursor = in;
  return taken;
}

}  // namespace

std::size_t MsgpackReader::take_byte_run(std::uint8_t* out, std::size_t count) {
  const std::uint8_t* cursor = input_.data() + position_;
  const std::uint8_t* const end = input_.data() + input_.size();
  const std::size_t taken =
      out != nullptr ? byte_run<true>(cursor, end, out, count) : byte_run<false>(cursor, end, nullptr, count);
  position_ = static_cast<std::size_t>(cursor - input_.data());
  return taken;
}

Status MsgpackReader::skip_value() {
  const auto head = read_head();
  if (!head) return head.failure();
  if (head->kind != ValueKind::Array && head->kind != ValueKind::Map) {
    return success();
  }
  const std::uint64_t values = head->kind == ValueKind::Map ? 2ull * head->count : head->count;
  for (std::uint64_t i = 0; i < values; ++i) {
    if (head->kind == ValueKind::Array) {
      i += take_byte_run(nullptr, static_cast<std::size_t>(values - i));
      if (i == values) break;
    }
    if (auto skipped = skip_value(); !skipped) return skipped;
  }
  close_container();
  return success();
}

bool MsgpackReader::take_nil() {
  if (position_ < input_.size() && input_[position_] == 0xc0) {
    ++position_;
    return true;
  }
  return false;
}

std::string describe_value(const ValueHead& head) {
  switch (head.kind) {
    case ValueKind::Nil: return "unit value";
    case ValueKind::Boolean: return head.boolean ? "boolean `true`" : "boolean `false`";
    case ValueKind::Unsigned: return "integer `" + std::to_string(head.unsigned_value) + "`";
    case ValueKind::Negative: return "integer `" + std::to_string(head.negative_value) + "`";
    case ValueKind::Float: return "floating point `" + format_float(head.float_value) + "`";
    case ValueKind::String: return "string " + quote(head.payload);
    case ValueKind::Binary: return "byte array";
    case ValueKind::Array: return "sequence";
    case ValueKind::Map: return "map";
    case ValueKind::Extension: return "extension";
  }
  return "value";
}

Failure invalid_type(const ValueHead& found, std::string_view expected) {
  return fail("invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

Failure invalid_value(const ValueHead& found, std::string_view expected) {
  return fail("invalid value: " + describe_value(found) + ", expected " + std::string(expected));
}

Failure missing_field(std::string_view field) { return fail("missing field `" + std::string(field) + "`"); }

Failure duplicate_field(std::string_view field) { return fail("duplicate field `" + lossy_utf8(field) + "`"); }

Failure invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Failure unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  // The name comes from the message: error texts stay UTF-8 whatever its bytes are.
  const std::string head = "unknown variant `" + lossy_utf8(name) + "`, ";
  if (variants.empty()) {
    return fail(head + "there are no variants");
  }
  std::string expected;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) {
      expected += variants.size() == 2 ? " or " : ", ";
    }
    expected.append("`").append(variants[i]).append("`");
  }
  std::string message = head;
  message.append("expected ");
  if (variants.size() > 2) message.append("one of ");
  message.append(expected);
  return fail(std::move(message));
}

Status check_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: base64 texts of many megabytes are all ASCII.
    for (std::uint64_t group = 0; i + 8 <= bytes.size(); i += 8) {
      std::memcpy(&group, bytes.data() + i, 8);
      if ((group & 0x8080808080808080ull) != 0) break;
    }
    if (i == bytes.size()) break;
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      width = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      width = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      width = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    }
    bool valid = width != 0 && i + width <= bytes.size();
    for (std::size_t k = 1; valid && k < width; ++k) {
      const std::uint8_t next = bytes[i + k];
      const std::uint8_t lo = k == 1 ? low : 0x80;
      const std::uint8_t hi = k == 1 ? high : 0xbf;
      valid = next >= lo && next <= hi;
    }
    if (!valid) {
      return fail("string found to be invalid utf8: invalid utf-8 sequence from index " + std::to_string(i));
    }
    i += width;
  }
  return success();
}

}  // namespace velto::protocol
