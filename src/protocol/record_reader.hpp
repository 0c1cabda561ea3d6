// The reading rules shared by every wire record: field values, records by key or by position,
// lists, tagged choices ("type" anywhere in the map) and unit choices. Private to the module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"

namespace velto::protocol {

Status read_value(MsgpackReader& reader, std::string& out);
Status read_value(MsgpackReader& reader, bool& out);
Status read_value(MsgpackReader& reader, std::uint16_t& out);
Status read_value(MsgpackReader& reader, std::uint32_t& out);
Status read_value(MsgpackReader& reader, std::uint64_t& out);
Status read_value(MsgpackReader& reader, std::int32_t& out);
Status read_value(MsgpackReader& reader, double& out);
// A byte vector: an array of integers 0..255, or a bin.
Status read_value(MsgpackReader& reader, std::vector<std::uint8_t>& out);

// Skips what follows an already read head (the entries of a map, the elements of an array).
Status skip_contents(MsgpackReader& reader, const ValueHead& head);

// The bytes of a bin as a MessagePack array of integers, so a bin can be read as a sequence.
Bytes bin_as_array(std::span<const std::uint8_t> bytes);

// nil reads as absent; anything else as the value.
template <class T>
Status read_value(MsgpackReader& reader, std::optional<T>& out) {
  if (reader.take_nil()) {
    out.reset();
    return success();
  }
  T value{};
  if (auto status = read_value(reader, value); !status) return status;
  out = std::move(value);
  return success();
}

// A list: an array whose elements are read in place, or a bin taken as a sequence of its bytes.
template <class T>
Status read_value(MsgpackReader& reader, std::vector<T>& out) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  if (head->kind == ValueKind::Binary) {
    const Bytes sequence = bin_as_array(head->payload);
    MsgpackReader inner(sequence, reader.depth_limit(), reader.depth());
    return read_value(inner, out);
  }
  if (head->kind != ValueKind::Array) {
    return invalid_type(*head, "a sequence");
  }
  out.clear();
  for (std::uint32_t i = 0; i < head->count; ++i) {
    T element{};
    if (auto status = read_value(reader, element); !status) return status;
    out.push_back(std::move(element));
  }
  reader.close_container();
  return success();
}

enum class Presence { Required, Defaulted };

template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(MsgpackReader&, T&);
};

template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using record = C;
};

template <auto member>
Status read_member(MsgpackReader& reader, typename member_of<decltype(member)>::record& record) {
  return read_value(reader, record.*member);
}

// Records and the fields of a tagged choice's variant differ only in the text for extra elements.
enum class ExtraElements { Record, Variant };

template <class T>
struct RecordSpec {
  std::string_view expecting;
  std::string_view positional;
  std::span<const Field<T>> fields;
  ExtraElements extra = ExtraElements::Record;
};

Failure extra_elements(ExtraElements kind, std::size_t given, std::size_t fields);

// The field a key names, nothing for an unknown key, or a failure for a key of another kind.
template <class T>
Result<std::optional<std::size_t>> resolve_field_key(MsgpackReader& reader, std::span<const Field<T>> fields) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  switch (head->kind) {
    case ValueKind::String:
    case ValueKind::Binary: {
      const std::string_view key(reinterpret_cast<const char*>(head->payload.data()), head->payload.size());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) return std::optional<std::size_t>(i);
      }
      return std::optional<std::size_t>();
    }
    case ValueKind::Unsigned:
      if (head->unsigned_value < fields.size()) {
        return std::optional<std::size_t>(static_cast<std::size_t>(head->unsigned_value));
      }
      return std::optional<std::size_t>();
    default:
      return invalid_type(*head, "field identifier");
  }
}

template <class T>
Status read_record_map(MsgpackReader& reader, const RecordSpec<T>& spec, std::uint32_t entries, T& out) {
  std::uint64_t seen = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const auto key = resolve_field_key(reader, spec.fields);
    if (!key) return key.failure();
    if (!key->has_value()) {
      if (auto skipped = reader.skip_value(); !skipped) return skipped;
      continue;
    }
    const std::size_t index = **key;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return duplicate_field(spec.fields[index].name);
    if (auto status = spec.fields[index].read(reader, out); !status) return status;
    seen |= bit;
  }
  reader.close_container();
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && spec.fields[i].presence == Presence::Required) {
      return missing_field(spec.fields[i].name);
    }
  }
  return success();
}

template <class T>
Status read_record_array(MsgpackReader& reader, const RecordSpec<T>& spec, std::uint32_t elements, T& out) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (i < elements) {
      if (auto status = spec.fields[i].read(reader, out); !status) return status;
    } else if (spec.fields[i].presence == Presence::Required) {
      return invalid_length(i, spec.positional);
    }
  }
  if (elements > spec.fields.size()) {
    return extra_elements(spec.extra, elements, spec.fields.size());
  }
  reader.close_container();
  return success();
}

// A record as a map by keys, an array by position, or a bin taken as a sequence of its bytes.
template <class T>
Status read_record(MsgpackReader& reader, const RecordSpec<T>& spec, T& out) {
  const auto head = reader.read_head();
  if (!head) return head.failure();
  switch (head->kind) {
    case ValueKind::Map:
      return read_record_map(reader, spec, head->count, out);
    case ValueKind::Array:
      return read_record_array(reader, spec, head->count, out);
    case ValueKind::Binary: {
      const Bytes sequence = bin_as_array(head->payload);
      MsgpackReader inner(sequence, reader.depth_limit(), reader.depth());
      return read_record(inner, spec, out);
    }
    default:
      return invalid_type(*head, spec.expecting);
  }
}

struct TaggedSpec {
  std::string_view expecting;
  std::span<const std::string_view> variants;
  std::string_view index_bound;
};

// A tagged choice's variant and its remaining entries (or elements), re-encoded as a map (or
// array) so the variant is read by the record rules.
struct TaggedBody {
  std::size_t variant = 0;
  Bytes body;
  std::size_t depth = 0;
};

Result<TaggedBody> read_tagged_body(MsgpackReader& reader, const TaggedSpec& spec);

// A variant without fields: a map skips every entry, an array must hold nothing more.
Status read_unit_variant_body(const TaggedBody& body, std::size_t depth_limit);

// A unit choice inside a tagged choice's fields: the name as a string, or a map of one entry.
Result<std::size_t> read_inner_unit_choice(MsgpackReader& reader, std::span<const std::string_view> variants,
                                           std::string_view index_bound);

// A unit choice read straight from a message: name, index, or a map of one entry.
Result<std::size_t> read_unit_choice(MsgpackReader& reader, std::span<const std::string_view> variants,
                                     std::string_view index_bound, std::string_view expecting);

template <class T>
Status read_variant_fields(const TaggedBody& body, std::size_t depth_limit, const RecordSpec<T>& spec, T& out) {
  MsgpackReader inner(body.body, depth_limit, body.depth);
  return read_record(inner, spec, out);
}

// Reads one record from the start of a message; whatever follows it is ignored.
template <class T>
Result<T> decode_record(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  MsgpackReader reader(bytes, depth_limit);
  T out{};
  if (auto status = read_value(reader, out); !status) return status.failure();
  return out;
}

}  // namespace velto::protocol
