/*
 * Turns pointer and keyboard events and the secure-attention command into MessagePack maps and
 * back again. Reading is table driven: a Field table pairs each key with the member it fills, a
 * RecordSpec adds the texts for errors, and the read_value overloads hand these to the shared
 * record reader, with an event going through its "type" tag first. Writing is spelled out by hand,
 * one key and one value at a time, after a map header that states the number of pairs. A key
 * therefore stands both in a table and in a writer, and the two must change together.
 */
#include "protocol/input_packets.hpp"

#include "protocol/record_reader.hpp"

namespace velto::protocol {

// Declared ahead of the tables because the entries for `event` and `command` read members of these
// types, while the definitions further down need the finished tables.
Status read_value(MsgpackReader& reader, InputEvent& out);
Status read_value(MsgpackReader& reader, InputControlCommand& out);
Status read_value(MsgpackReader& reader, InputPacket& out);
Status read_value(MsgpackReader& reader, InputControlPacket& out);

namespace {

using enum Presence;

// The index is the enum value in both directions: pointer_button_name looks a name up by it and
// read_value casts the found index back. The order must stay that of PointerButton, so "middle" at
// index 2 is PointerButton::Middle.
constexpr std::string_view kButtonNames[] = {"left", "right", "middle", "back", "forward"};
// The order decides the case labels in read_value for InputEvent: "scroll" is index 2 and is read
// by case 2. A name added here also needs a new case and a new upper bound in the text of
// kEventTag.
constexpr std::string_view kEventNames[] = {"mouseMove", "mouseButton", "scroll", "key"};
// Indexed by InputControlCommand when writing and cast back to it when reading, so its order must
// follow the enum.
constexpr std::string_view kControlNames[] = {"secureAttention"};

// The keys inside an event are snake_case, unlike the camelCase keys of the packet around it. All
// the fields of the four event tables are Required, matching serialize_input_event, which writes
// them whatever their values are.
constexpr Field<MouseMoveEvent> kMouseMoveFields[] = {
    {"screen_id", Required, &read_member<&MouseMoveEvent::screen_id>},
    {"x", Required, &read_member<&MouseMoveEvent::x>},
    {"y", Required, &read_member<&MouseMoveEvent::y>},
};
constexpr Field<MouseButtonEvent> kMouseButtonFields[] = {
    {"button", Required, &read_member<&MouseButtonEvent::button>},
    {"down", Required, &read_member<&MouseButtonEvent::down>},
};
constexpr Field<ScrollEvent> kScrollFields[] = {
    {"delta_x", Required, &read_member<&ScrollEvent::delta_x>},
    {"delta_y", Required, &read_member<&ScrollEvent::delta_y>},
};
constexpr Field<KeyEvent> kKeyFields[] = {
    {"key_code", Required, &read_member<&KeyEvent::key_code>},
    {"down", Required, &read_member<&KeyEvent::down>},
};

// The element count in the error text is that of the field table and leaves out the "type" tag:
// three here, although the written map has four pairs.
constexpr RecordSpec<MouseMoveEvent> kMouseMoveSpec{"struct variant InputEvent::MouseMove",
                                                    "struct variant InputEvent::MouseMove with 3 elements",
                                                    kMouseMoveFields, ExtraElements::Variant};
constexpr RecordSpec<MouseButtonEvent> kMouseButtonSpec{"struct variant InputEvent::MouseButton",
                                                        "struct variant InputEvent::MouseButton with 2 elements",
                                                        kMouseButtonFields, ExtraElements::Variant};
constexpr RecordSpec<ScrollEvent> kScrollSpec{"struct variant InputEvent::Scroll",
                                              "struct variant InputEvent::Scroll with 2 elements", kScrollFields,
                                              ExtraElements::Variant};
constexpr RecordSpec<KeyEvent> kKeySpec{"struct variant InputEvent::Key",
                                        "struct variant InputEvent::Key with 2 elements", kKeyFields,
                                        ExtraElements::Variant};
constexpr TaggedSpec kEventTag{"internally tagged enum InputEvent", kEventNames, "variant index 0 <= i < 4"};

// Entries stand in the order in which serialize_input_packet writes them. The keys that the writer
// may leave out, the four identity strings and `refreshesHeldInput`, are Defaulted; were they
// Required, a packet written without them could not be read back.
constexpr Field<InputPacket> kPacketFields[] = {
    {"protocol", Required, &read_member<&InputPacket::protocol>},
    {"targetDeviceId", Defaulted, &read_member<&InputPacket::target_device_id>},
    {"originDeviceId", Defaulted, &read_member<&InputPacket::origin_device_id>},
    {"originPort", Defaulted, &read_member<&InputPacket::origin_port>},
    {"originTransportPublicKey", Defaulted, &read_member<&InputPacket::origin_transport_public_key>},
    {"originProtocolVersion", Defaulted, &read_member<&InputPacket::origin_protocol_version>},
    {"clusterId", Defaulted, &read_member<&InputPacket::cluster_id>},
    {"pairSecret", Defaulted, &read_member<&InputPacket::pair_secret>},
    {"event", Required, &read_member<&InputPacket::event>},
    {"refreshesHeldInput", Defaulted, &read_member<&InputPacket::refreshes_held_input>},
};
// The 10 in the text is the length of kPacketFields and has to be kept in step by hand.
constexpr RecordSpec<InputPacket> kPacketSpec{"struct InputPacket", "struct InputPacket with 10 elements",
                                              kPacketFields};

// Has no `originPort`, so the positions after `originDeviceId` are one lower than in
// kPacketFields: `clusterId` is at 5 here and at 6 there.
constexpr Field<InputControlPacket> kControlFields[] = {
    {"protocol", Required, &read_member<&InputControlPacket::protocol>},
    {"targetDeviceId", Defaulted, &read_member<&InputControlPacket::target_device_id>},
    {"originDeviceId", Defaulted, &read_member<&InputControlPacket::origin_device_id>},
    {"originTransportPublicKey", Defaulted, &read_member<&InputControlPacket::origin_transport_public_key>},
    {"originProtocolVersion", Defaulted, &read_member<&InputControlPacket::origin_protocol_version>},
    {"clusterId", Defaulted, &read_member<&InputControlPacket::cluster_id>},
    {"pairSecret", Defaulted, &read_member<&InputControlPacket::pair_secret>},
    {"command", Required, &read_member<&InputControlPacket::command>},
};
constexpr RecordSpec<InputControlPacket> kControlSpec{"struct InputControlPacket",
                                                      "struct InputControlPacket with 8 elements", kControlFields};

// Reads the fields into a fresh Variant and moves it into `out` only once they have all been read,
// so a failure leaves the event that `out` held before untouched.
template <class Variant, class Spec>
Status read_variant(const TaggedBody& body, std::size_t depth_limit, const Spec& spec, InputEvent& out) {
  Variant variant{};
  if (auto status = read_variant_fields(body, depth_limit, spec, variant); !status) return status;
  out = std::move(variant);
  return success();
}

// Writes nothing for an empty value, neither key nor value. The caller has already stated the
// number of pairs in the map header, so it must have counted the entry by this same test.
void write_identity(MsgpackWriter& writer, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  writer.string(key);
  writer.string(value);
}

}  // namespace

// The value must be one of the five enumerators, since it is used as an array index without a
// range check.
std::string_view pointer_button_name(PointerButton button) { return kButtonNames[static_cast<std::size_t>(button)]; }

Status read_value(MsgpackReader& reader, PointerButton& out) {
  const auto index = read_inner_unit_choice(reader, kButtonNames, "variant index 0 <= i < 5");
  if (!index) return index.failure();
  out = static_cast<PointerButton>(*index);
  return success();
}

Status read_value(MsgpackReader& reader, InputControlCommand& out) {
  const auto index = read_unit_choice(reader, kControlNames, "variant index 0 <= i < 1", "enum InputControlCommand");
  if (!index) return index.failure();
  out = static_cast<InputControlCommand>(*index);
  return success();
}

// The tag is resolved first, because it decides which field table applies to the rest of the map.
// The chosen variant is then read under the same depth limit as the outer reader.
Status read_value(MsgpackReader& reader, InputEvent& out) {
  const auto body = read_tagged_body(reader, kEventTag);
  if (!body) return body.failure();
  const std::size_t limit = reader.depth_limit();
  switch (body->variant) {
    case 0: return read_variant<MouseMoveEvent>(*body, limit, kMouseMoveSpec, out);
    case 1: return read_variant<MouseButtonEvent>(*body, limit, kMouseButtonSpec, out);
    case 2: return read_variant<ScrollEvent>(*body, limit, kScrollSpec, out);
    // Index 3, "key", is what remains after the cases above. A fifth event name without a case of
    // its own would end up here and be read as a KeyEvent.
    default: return read_variant<KeyEvent>(*body, limit, kKeySpec, out);
  }
}

Status read_value(MsgpackReader& reader, InputPacket& out) { return read_record(reader, kPacketSpec, out); }
Status read_value(MsgpackReader& reader, InputControlPacket& out) { return read_record(reader, kControlSpec, out); }

void serialize_pointer_button(PointerButton button, MsgpackWriter& writer) {
  writer.string(pointer_button_name(button));
}

// Each header counts the "type" pair as well as the fields, so a scroll has 1 + 2 = 3 pairs. The
// names written after "type" must equal those in kEventNames, or the reader will not know them. It
// returns no Status; serialize_input_packet calls it inside guarded_write and reports the outcome
// for both.
void serialize_input_event(const InputEvent& event, MsgpackWriter& writer) {
  if (const auto* move = std::get_if<MouseMoveEvent>(&event)) {
    writer.map_header(4);
    writer.string("type");
    writer.string("mouseMove");
    writer.string("screen_id");
    writer.string(move->screen_id);
    writer.string("x");
    writer.signed_integer(move->x);
    writer.string("y");
    writer.signed_integer(move->y);
  } else if (const auto* button = std::get_if<MouseButtonEvent>(&event)) {
    writer.map_header(3);
    writer.string("type");
    writer.string("mouseButton");
    writer.string("button");
    serialize_pointer_button(button->button, writer);
    writer.string("down");
    writer.boolean(button->down);
  } else if (const auto* scroll = std::get_if<ScrollEvent>(&event)) {
    writer.map_header(3);
    writer.string("type");
    writer.string("scroll");
    writer.string("delta_x");
    writer.signed_integer(scroll->delta_x);
    writer.string("delta_y");
    writer.signed_integer(scroll->delta_y);
  } else if (const auto* key = std::get_if<KeyEvent>(&event)) {
    writer.map_header(3);
    writer.string("type");
    writer.string("key");
    writer.string("key_code");
    writer.unsigned_integer(key->key_code);
    writer.string("down");
    writer.boolean(key->down);
  }
}

Status serialize_input_packet(const InputPacket& packet, MsgpackWriter& writer) {
  return guarded_write([&] {
    // A MessagePack map states its size before its entries, so the optional ones are counted up
    // front with the same emptiness tests that write_identity makes later. If the two disagreed, a
    // reader would take too few pairs or run on into whatever follows the map.
    const std::uint32_t identity_count = (packet.origin_device_id.empty() ? 0 : 1) +
                                         (packet.origin_transport_public_key.empty() ? 0 : 1) +
                                         (packet.cluster_id.empty() ? 0 : 1) + (packet.pair_secret.empty() ? 0 : 1);
    // The five fixed pairs are `protocol`, `targetDeviceId`, `originPort`, `originProtocolVersion`
    // and `event`. With an origin device id, a cluster id and the refresh flag set, the header
    // says 5 + 2 + 1 = 8.
    writer.map_header(5 + identity_count + (packet.refreshes_held_input ? 1 : 0));
    writer.string("protocol");
    writer.string(packet.protocol);
    writer.string("targetDeviceId");
    writer.string(packet.target_device_id);
    write_identity(writer, "originDeviceId", packet.origin_device_id);
    writer.string("originPort");
    writer.unsigned_integer(packet.origin_port);
    write_identity(writer, "originTransportPublicKey", packet.origin_transport_public_key);
    writer.string("originProtocolVersion");
    writer.unsigned_integer(packet.origin_protocol_version);
    write_identity(writer, "clusterId", packet.cluster_id);
    write_identity(writer, "pairSecret", packet.pair_secret);
    writer.string("event");
    serialize_input_event(packet.event, writer);
    // False is expressed by leaving the key out, and the reader then keeps the member's default of
    // false.
    if (packet.refreshes_held_input) {
      writer.string("refreshesHeldInput");
      writer.boolean(true);
    }
  });
}

// The count is a constant because empty strings are written too. Using write_identity here would
// make the header too large whenever one of them is empty.
Status serialize_input_control_packet(const InputControlPacket& packet, MsgpackWriter& writer) {
  return guarded_write([&] {
    writer.map_header(8);
    writer.string("protocol");
    writer.string(packet.protocol);
    writer.string("targetDeviceId");
    writer.string(packet.target_device_id);
    writer.string("originDeviceId");
    writer.string(packet.origin_device_id);
    writer.string("originTransportPublicKey");
    writer.string(packet.origin_transport_public_key);
    writer.string("originProtocolVersion");
    writer.unsigned_integer(packet.origin_protocol_version);
    writer.string("clusterId");
    writer.string(packet.cluster_id);
    writer.string("pairSecret");
    writer.string(packet.pair_secret);
    writer.string("command");
    writer.string(kControlNames[static_cast<std::size_t>(packet.command)]);
  });
}

// On failure the partly filled buffer is dropped and only the error is returned, so a caller never
// gets half a packet. The reservation has its own guarded_write because allocating can fail before
// anything is written.
Result<Bytes> encode(const InputPacket& packet) {
  Bytes out;
  MsgpackWriter writer(out);
  // One allocation for the usual packet.
  if (auto status = guarded_write([&] { out.reserve(256); }); !status) return status.failure();
  if (auto status = serialize_input_packet(packet, writer); !status) return status.failure();
  return out;
}

Result<Bytes> encode_input_control_packet(const InputControlPacket& packet) {
  Bytes out;
  MsgpackWriter writer(out);
  if (auto status = serialize_input_control_packet(packet, writer); !status) return status.failure();
  return out;
}

// Accepts any text in `protocol`: the tables check the shape of the record and not its channel.
// Callers compare the channel themselves, as recognize_quic_datagram does.
Result<InputPacket> deserialize_input_packet(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<InputPacket>(bytes, depth_limit);
}

Result<InputControlPacket> deserialize_input_control_packet(std::span<const std::uint8_t> bytes,
                                                            std::size_t depth_limit) {
  return decode_record<InputControlPacket>(bytes, depth_limit);
}

Result<InputEvent> deserialize_input_event(std::span<const std::uint8_t> bytes, std::size_t depth_limit) {
  return decode_record<InputEvent>(bytes, depth_limit);
}

// Reads a bare command value, without the packet that normally surrounds it.
Result<InputControlCommand> deserialize_input_control_command(std::span<const std::uint8_t> bytes,
                                                              std::size_t depth_limit) {
  return decode_record<InputControlCommand>(bytes, depth_limit);
}

}  // namespace velto::protocol
