/*
 * Encodes and decodes one input command as a map whose "type" entry names the variant and whose
 * other entries are its fields. Decoding takes two steps: read_tagged_body finds the variant's
 * index and keeps the body, then the switch in read_value picks the type and spec to read that
 * body with. Encoding tests which alternative the command holds and writes the tag followed by the
 * fields. The name list, the switch and the writer must agree on names and order.
 */
#include "protocol/helper_command.hpp"

#include "protocol/record_reader.hpp"

namespace velto::protocol {

Status read_value(MsgpackReader& reader, InputCommand& out);

namespace {

using enum Presence;

// A name's position is the variant index that read_value switches on, "mouseMove" being 0 and
// "secureAttention" 5. Reordering the names without the cases would decode one command as another.
constexpr std::string_view kCommandNames[] = {"mouseMove", "mouseButton",     "scroll",
                                              "key",       "releaseAll",      "secureAttention"};

// `drag_button` may be missing, which leaves it without a button, the same state that the writer
// sends as nil.
constexpr Field<MouseMoveCommand> kMouseMoveFields[] = {
    {"x", Required, &read_member<&MouseMoveCommand::x>},
    {"y", Required, &read_member<&MouseMoveCommand::y>},
    {"drag_button", Defaulted, &read_member<&MouseMoveCommand::drag_button>},
};
constexpr Field<MouseButtonCommand> kMouseButtonFields[] = {
    {"button", Required, &read_member<&MouseButtonCommand::button>},
    {"down", Required, &read_member<&MouseButtonCommand::down>},
    {"x", Required, &read_member<&MouseButtonCommand::x>},
    {"y", Required, &read_member<&MouseButtonCommand::y>},
};
constexpr Field<ScrollCommand> kScrollFields[] = {
    {"delta_x", Required, &read_member<&ScrollCommand::delta_x>},
    {"delta_y", Required, &read_member<&ScrollCommand::delta_y>},
};
constexpr Field<KeyCommand> kKeyFields[] = {
    {"key_code", Required, &read_member<&KeyCommand::key_code>},
    {"down", Required, &read_member<&KeyCommand::down>},
};

constexpr RecordSpec<MouseMoveCommand> kMouseMoveSpec{"struct variant InputCommand::MouseMove",
                                                      "struct variant InputCommand::MouseMove with 3 elements",
                                                      kMouseMoveFields, ExtraElements::Variant};
constexpr RecordSpec<MouseButtonCommand> kMouseButtonSpec{"struct variant InputCommand::MouseButton",
                                                          "struct variant InputCommand::MouseButton with 4 elements",
                                                          kMouseButtonFields, ExtraElements::Variant};
constexpr RecordSpec<ScrollCommand> kScrollSpec{"struct variant InputCommand::Scroll",
                                                "struct variant InputCommand::Scroll with 2 elements", kScrollFields,
                                                ExtraElements::Variant};
constexpr RecordSpec<KeyCommand> kKeySpec{"struct variant InputCommand::Key",
                                          "struct variant InputCommand::Key with 2 elements", kKeyFields,
                                          ExtraElements::Variant};
// The bound in the text is the number of names above, typed by hand, so a new command has to raise
// it.
constexpr TaggedSpec kCommandTag{"internally tagged enum InputCommand", kCommandNames, "variant index 0 <= i < 6"};

template <class Variant, class Spec>
Status read_variant(const TaggedBody& body, std::size_t depth_limit, const Spec& spec, InputCommand& out) {
  // The fields go into a local first, so `out` keeps its old command when one of them cannot be
  // read.
  Variant variant{};
  if (auto status = read_variant_fields(body, depth_limit, spec, variant); !status) return status;
  out = std::move(variant);
  return success();
}

// For commands without fields: the body is still checked, and only then does `out` become the
// empty command.
template <class Variant>
Status read_unit(const TaggedBody& body, std::size_t depth_limit, InputCommand& out) {
  if (auto status = read_unit_variant_body(body, depth_limit); !status) return status;
  out = Variant{};
  return success();
}

// `entries` includes the "type" pair written here, so a command with 3 fields passes 4 and one
// without fields passes 1.
void write_tag(MsgpackWriter& writer, std::uint32_t entries, std::string_view tag) {
  writer.map_header(entries);
  writer.string("type");
  writer.string(tag);
}

}  // namespace

Status read_value(MsgpackReader& reader, InputCommand& out) {
  const auto body = read_tagged_body(reader, kCommandTag);
  if (!body) return body.failure();
  // The helpers get the stored body and not the reader, so the caller's depth limit has to be
  // handed on to them.
  const std::size_t limit = reader.depth_limit();
  switch (body->variant) {
    case 0: return read_variant<MouseMoveCommand>(*body, limit, kMouseMoveSpec, out);
    case 1: return read_variant<MouseButtonCommand>(*body, limit, kMouseButtonSpec, out);
    case 2: return read_variant<ScrollCommand>(*body, limit, kScrollSpec, out);
    case 3: return read_variant<KeyCommand>(*body, limit, kKeySpec, out);
    case 4: return read_unit<ReleaseAllCommand>(*body, limit, out);
    // Index 5 lands here. A seventh name would land here too and be read as secureAttention until
    // it gets a case of its own.
    default: return read_unit<SecureAttentionCommand>(*body, limit, out);
  }
}

// No button is written as nil instead of being skipped, because the key is already out and the
// mouseMove header counts 4 entries either way.
void write_drag_button_entry(const std::optional<PointerButton>& button, MsgpackWriter& writer) {
  if (button) {
    serialize_pointer_button(*button, writer);
  } else {
    writer.nil();
  }
}

Status serialize_input_command(const InputCommand& command, MsgpackWriter& writer) {
  return guarded_write([&] {
    if (const auto* move = std::get_if<MouseMoveCommand>(&command)) {
      write_tag(writer, 4, "mouseMove");
      writer.string("x");
      writer.signed_integer(move->x);
      writer.string("y");
      writer.signed_integer(move->y);
      writer.string("drag_button");
      write_drag_button_entry(move->drag_button, writer);
    } else if (const auto* button = std::get_if<MouseButtonCommand>(&command)) {
      write_tag(writer, 5, "mouseButton");
      writer.string("button");
      serialize_pointer_button(button->button, writer);
      writer.string("down");
      writer.boolean(button->down);
      writer.string("x");
      writer.signed_integer(button->x);
      writer.string("y");
      writer.signed_integer(button->y);
    } else if (const auto* scroll = std::get_if<ScrollCommand>(&command)) {
      write_tag(writer, 3, "scroll");
      writer.string("delta_x");
      writer.signed_integer(scroll->delta_x);
      writer.string("delta_y");
      writer.signed_integer(scroll->delta_y);
    } else if (const auto* key = std::get_if<KeyCommand>(&command)) {
      write_tag(writer, 3, "key");
      writer.string("key_code");
      writer.unsigned_integer(key->key_code);
      writer.string("down");
      writer.boolean(key->down);
    } else if (std::holds_alternative<ReleaseAllCommand>(command)) {
      write_tag(writer, 1, "releaseAll");
    } else {
      // Reached by whatever the tests above did not match, so a new alternative needs its own
      // branch before this one, or it would be sent as secureAttention.
      write_tag(writer, 1, "secureAttention");
    }
  });
}

Result<Bytes> encode(const InputCommand& command) {
  Bytes out;
  MsgpackWriter writer(out);
  if (auto status = serialize_input_command(command, writer); !status) return status.failure();
  return out;
}

// The result holds whichever alternative the "type" entry named, so callers find out the command
// by testing the variant.
Result<InputCommand> deserialize_input_command(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<InputCommand>(bytes, depth_limit);
}

}  // namespace velto::protocol
