/*
 * Turns values pulled from a MsgpackReader into plain C++ values or variant indexes, or into a
 * Failure that names what was found. The functions read one head and branch on its kind. An array
 * or map head opens a level in the reader, so code that goes on reading the same input must
 * consume the contents and then call close_container(); a failure returns at once and leaves the
 * reader where it stopped. Tagged records take two steps: the tag is split off and the rest is
 * re-encoded as a standalone array or map, which a second reader then reads, starting from the
 * saved depth.
 */
#include "protocol/record_reader.hpp"

#include <algorithm>
#include <limits>

#include "common/large_buffer.hpp"

namespace velto::protocol {
namespace {

// Views the payload without copying it or checking UTF-8, so the text lasts only as long as the
// bytes under it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The range comes from T alone: for a byte, 255 is stored, while 256 fails as an invalid value.
// `out` is written only on success.
template <class T>
Status read_unsigned(MsgpackReader& reader, T& out, std::string_view expected) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  // A negative number is an integer outside the range, so it is reported as a wrong value rather
  // than a wrong type.
  if (head->kind == ValueKind::Negative) return invalid_value(*head, expected);
  if (head->kind != ValueKind::Unsigned) return invalid_type(*head, expected);
  if (head->unsigned_value > std::numeric_limits<T>::max()) return invalid_value(*head, expected);
  out = static_cast<T>(head->unsigned_value);
  return success();
}

// A tag or a map key that names a variant: its name as a string or bin, or its index.
Result<std::size_t> variant_identifier(const ValueHead& head, std::span<const std::string_view> variants,
                                       std::string_view index_bound) {
  // The result is the position in `variants`, found by exact byte comparison. With three variants,
  // index 2 is accepted and index 3 fails with the `index_bound` text.
  switch (head.kind) {
    case ValueKind::String:
    case ValueKind::Binary: {
      const auto name = as_text(head.payload);
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == name) return i;
      }
      return unknown_variant(name, variants);
    }
    case ValueKind::Unsigned:
      if (head.unsigned_value < variants.size()) return static_cast<std::size_t>(head.unsigned_value);
      return invalid_value(head, index_bound);
    default:
      return invalid_type(head, "variant identifier");
  }
}

// Reads the form {variant: nil}. The caller has already read the map head, so its level is open
// here and is closed on success.
Result<std::size_t> read_single_entry_choice(MsgpackReader& reader, const ValueHead& map,
                                             std::span<const std::string_view> variants,
                                             std::string_view index_bound) {
  if (map.count != 1) return invalid_value(map, "map with a single key");
  const auto key = reader.read_head();
  if (!key) return key.failure();
  const auto variant = variant_identifier(*key, variants, index_bound);
  if (!variant) return variant;
  // take_nil() consumes nothing when the value is not nil, so the head can still be read to name
  // it in the failure.
  if (!reader.take_nil()) {
    const auto value = reader.read_head();
    if (!value) return value.failure();
    return invalid_type(*value, "unit variant");
  }
  reader.close_container();
  return variant;
}

Result<std::size_t> read_tag(MsgpackReader& reader, const TaggedSpec& spec) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  return variant_identifier(*head, spec.variants, spec.index_bound);
}

}  // namespace

Status read_value(MsgpackReader& reader, std::string& out) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  if (head->kind == ValueKind::String) {
    // Bad UTF-8 in a str returns the checker's own failure, while the same bytes in a bin are
    // reported as a bin found where a string was expected.
    if (auto valid = check_utf8(head->payload); !valid) return valid;
  } else if (head->kind == ValueKind::Binary) {
    if (!check_utf8(head->payload)) return invalid_value(*head, "a string");
  } else {
    return invalid_type(*head, "a string");
  }
  reserve_large(out, head->payload.size(), Pages::up_front);
  out.assign(as_text(head->payload));
  return success();
}

Status read_value(MsgpackReader& reader, bool& out) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  if (head->kind != ValueKind::Boolean) return invalid_type(*head, "a boolean");
  out = head->boolean;
  return success();
}

Status read_value(MsgpackReader& reader, std::uint16_t& out) { return read_unsigned(reader, out, "u16"); }
Status read_value(MsgpackReader& reader, std::uint32_t& out) { return read_unsigned(reader, out, "u32"); }
Status read_value(MsgpackReader& reader, std::uint64_t& out) { return read_unsigned(reader, out, "u64"); }

Status read_value(MsgpackReader& reader, std::int32_t& out) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  // The reader reports integers of 0 or more as Unsigned even from a signed form, so both kinds
  // are needed to cover the range: 2147483647 passes here and -2147483648 passes below.
  if (head->kind == ValueKind::Unsigned) {
    if (head->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return invalid_value(*head, "i32");
    }
    out = static_cast<std::int32_t>(head->unsigned_value);
    return success();
  }
  if (head->kind == ValueKind::Negative) {
    if (head->negative_value < std::numeric_limits<std::int32_t>::min()) return invalid_value(*head, "i32");
    out = static_cast<std::int32_t>(head->negative_value);
    return success();
  }
  return invalid_type(*head, "i32");
}

// Integers are accepted too; those beyond 2^53 in magnitude may be rounded by the conversion.
Status read_value(MsgpackReader& reader, double& out) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  switch (head->kind) {
    case ValueKind::Float: out = head->float_value; return success();
    case ValueKind::Unsigned: out = static_cast<double>(head->unsigned_value); return success();
    case ValueKind::Negative: out = static_cast<double>(head->negative_value); return success();
    default: return invalid_type(*head, "f64");
  }
}

Status read_value(MsgpackReader& reader, std::vector<std::uint8_t>& out) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  // A bin arrives whole in its head and opens no level, so there is nothing to close.
  if (head->kind == ValueKind::Binary) {
    out.assign(head->payload.begin(), head->payload.end());
    return success();
  }
  if (head->kind != ValueKind::Array) return invalid_type(*head, "a sequence");
  // Every element takes at least one byte of input, so the vector never outgrows what the input
  // holds, and while elements remain to be read it has room for the next one.
  const std::size_t count = head->count;
  out.resize(std::min(count, reader.remaining()));
  std::size_t taken = 0;
  // Alternates fast runs with single slow reads. For 1, 200, then 7 in a 16-bit form, then 9, the
  // first run takes two elements, read_unsigned takes the 7, and the second run takes the 9. An
  // empty array leaves at the first check.
  while (true) {
    taken += reader.take_byte_run(out.data() + taken, out.size() - taken);
    if (taken == count) break;
    // Another form: a wider integer that may still fit in a byte, or the element's failure.
    std::uint8_t byte = 0;
    if (auto status = read_unsigned(reader, byte, "u8"); !status) return status;
    out[taken++] = byte;
    if (taken == count) break;
  }
  reader.close_container();
  return success();
}

// Finishes a value whose head has already been read. Kinds other than arrays and maps were
// consumed with their head.
Status skip_contents(MsgpackReader& reader, const ValueHead& head) {
  if (head.kind != ValueKind::Array && head.kind != ValueKind::Map) return success();
  // A map of 3 entries holds 6 values. The 64-bit factor keeps the doubling from wrapping for
  // counts of 2^31 or more.
  const std::uint64_t values = head.kind == ValueKind::Map ? 2ull * head.count : head.count;
  for (std::uint64_t i = 0; i < values; ++i) {
    if (auto skipped = reader.skip_value(); !skipped) return skipped;
  }
  reader.close_container();
  return success();
}

// The bytes 05 c8 become 92 05 cc c8: an array header for two elements, then one integer per byte.
Bytes bin_as_array(std::span<const std::uint8_t> bytes) {
  Bytes out;
  MsgpackWriter(out).byte_vector(bytes);
  return out;
}

// The Record wording leaves out `given`; the other reports it, with the singular for exactly one
// field.
Failure extra_elements(ExtraElements kind, std::size_t given, std::size_t fields) {
  if (kind == ExtraElements::Record) {
    return fail("array had incorrect length, expected " + std::to_string(fields));
  }
  return invalid_length(given, std::to_string(fields) + (fields == 1 ? " element" : " elements") + " in sequence");
}

// The array form must start with the tag, so [tag, a, b] gives the body [a, b]; the map form may
// hold it anywhere, so {a: 1, type: t, b: 2} gives {a: 1, b: 2}. The remaining values are copied
// byte for byte under a new header.
Result<TaggedBody> read_tagged_body(MsgpackReader& reader, const TaggedSpec& spec) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  TaggedBody body;
  if (head->kind == ValueKind::Array) {
    // Without a first element there is no tag; this check also keeps `count - 1` below from
    // wrapping.
    if (head->count == 0) return missing_field("type");
    const auto variant = read_tag(reader, spec);
    if (!variant) return variant.failure();
    const std::size_t start = reader.position();
    for (std::uint32_t i = 1; i < head->count; ++i) {
      if (auto skipped = reader.skip_value(); !skipped) return skipped.failure();
    }
    reader.close_container();
    const auto rest = reader.bytes_between(start, reader.position());
    MsgpackWriter(body.body).array_header(head->count - 1);
    body.body.insert(body.body.end(), rest.begin(), rest.end());
    body.variant = *variant;
    // Taken after the level is closed, because the body's own header opens that level again when
    // it is re-read.
    body.depth = reader.depth();
    return body;
  }
  if (head->kind != ValueKind::Map) return invalid_type(*head, spec.expecting);

  // Stays empty until the tag is seen, which tells both a repeated tag and a missing one.
  std::optional<std::size_t> variant;
  Bytes kept;
  std::uint32_t kept_entries = 0;
  for (std::uint32_t i = 0; i < head->count; ++i) {
    // Marked before the key is read, so that a kept entry includes its key.
    const std::size_t start = reader.position();
    const auto key = reader.read_head();
    if (!key) return key.failure();
    const bool is_tag = (key->kind == ValueKind::String || key->kind == ValueKind::Binary) &&
                        as_text(key->payload) == "type";
    if (is_tag) {
      if (variant) return duplicate_field("type");
      const auto tag = read_tag(reader, spec);
      if (!tag) return tag.failure();
      variant = *tag;
      continue;
    }
    // A key may itself be an array or map; with its head already read, only its contents are left
    // to skip before the value.
    if (auto skipped = skip_contents(reader, *key); !skipped) return skipped.failure();
    if (auto skipped = reader.skip_value(); !skipped) return skipped.failure();
    const auto entry = reader.bytes_between(start, reader.position());
    kept.insert(kept.end(), entry.begin(), entry.end());
    ++kept_entries;
  }
  reader.close_container();
  if (!variant) return missing_field("type");
  MsgpackWriter(body.body).map_header(kept_entries);
  body.body.insert(body.body.end(), kept.begin(), kept.end());
  body.variant = *variant;
  body.depth = reader.depth();
  return body;
}

// Starting at the body's saved depth makes the nesting limit count the outer levels as well. An
// array body must be empty, while entries left in a map body are accepted unread. The inner reader
// is dropped afterwards, so its level needs no closing.
Status read_unit_variant_body(const TaggedBody& body, std::size_t depth_limit) {
  MsgpackReader inner(body.body, depth_limit, body.depth);
  const auto head = inner.read_head();
  if (!head) return head.failure();
  if (head->kind == ValueKind::Array && head->count > 0) {
    return extra_elements(ExtraElements::Variant, head->count, 0);
  }
  return success();
}

// A bare choice must be a str here; a bin or an index is accepted only as the key of the
// single-entry map.
Result<std::size_t> read_inner_unit_choice(MsgpackReader& reader, std::span<const std::string_view> variants,
                                           std::string_view index_bound) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  if (head->kind == ValueKind::String) {
    const auto name = as_text(head->payload);
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return unknown_variant(name, variants);
  }
  if (head->kind == ValueKind::Map) return read_single_entry_choice(reader, *head, variants, index_bound);
  return invalid_type(*head, "string or map");
}

// Unlike read_inner_unit_choice, this also takes a bare bin name or a bare index.
Result<std::size_t> read_unit_choice(MsgpackReader& reader, std::span<const std::string_view> variants,
                                     std::string_view index_bound, std::string_view expecting) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  switch (head->kind) {
    case ValueKind::String:
    case ValueKind::Binary:
    case ValueKind::Unsigned:
      return variant_identifier(*head, variants, index_bound);
    case ValueKind::Map:
      return read_single_entry_choice(reader, *head, variants, index_bound);
    default:
      return invalid_type(*head, expecting);
  }
}

}  // namespace velto::protocol
