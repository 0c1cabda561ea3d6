/*
 * Pins the wire forms of input packets, the events they carry and the separate control packets. An
 * input packet leaves out identifying fields that are empty, so its map marker changes with its
 * content, while a control packet writes all its entries each time. Golden bytes are compared in
 * both directions, with the move event kept as one constant that is appended wherever an event
 * value is due. The reading tests then run tables of hand-written messages through the decoders,
 * and check decoded values separately where success alone would say too little.
 */
#include <gtest/gtest.h>

#include "protocol/input_packets.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::concat;
using test::hex;
using test::wire;

// One complete event value: the type and three fields, hence 84. The x of 200 is above 127 and
// takes the two bytes cc c8, while 5 fits in one.
const Bytes kMoveEvent = wire({"84 a4 'type", "a9 'mouseMove", "a9 'screen_id", "a7 'display", "a1 'x", "cc c8",
                               "a1 'y", "05"});

// The base for the packet tests. Fields not set here keep their defaults: the identifying strings
// are empty and the origin protocol version is 1, as the golden bytes show.
InputPacket short_packet() {
  InputPacket packet;
  packet.protocol = "velto.input.v1";
  packet.target_device_id = "peer-b";
  packet.origin_port = 47834;
  packet.event = MouseMoveEvent{.screen_id = "display", .x = 200, .y = 5};
  return packet;
}

TEST(InputPackets, ShortAndIdentifyingForms) {
  // Five entries are written even for this sparse packet. The empty device id, public key, cluster
  // id and secret are left out, and reading gives them back as empty strings, so the round trip
  // still compares equal. Port 47834 is ba da in hex.
  const Bytes short_bytes = concat({wire({"85 a8 'protocol", "ae 'velto.input.v1", "ae 'targetDeviceId", "a6 'peer-b",
                                          "aa 'originPort", "cd ba da", "b5 'originProtocolVersion", "01",
                                          "a5 'event"}),
                                    kMoveEvent});
  EXPECT_EQ(hex(encode(short_packet()).value()), hex(short_bytes));
  EXPECT_EQ(deserialize_input_packet(short_bytes).value(), short_packet());

  // Filling the four optional strings raises the count from five to nine, so the marker becomes
  // 89. They appear at fixed places between the others, not at the end.
  InputPacket full = short_packet();
  full.origin_device_id = "peer-a";
  full.origin_transport_public_key = "pk";
  full.cluster_id = "c1";
  full.pair_secret = "s1";
  const Bytes full_bytes = concat(
      {wire({"89 a8 'protocol", "ae 'velto.input.v1", "ae 'targetDeviceId", "a6 'peer-b", "ae 'originDeviceId",
             "a6 'peer-a", "aa 'originPort", "cd ba da", "b8 'originTransportPublicKey", "a2 'pk",
             "b5 'originProtocolVersion", "01", "a9 'clusterId", "a2 'c1", "aa 'pairSecret", "a2 's1", "a5 'event"}),
       kMoveEvent});
  EXPECT_EQ(hex(encode(full).value()), hex(full_bytes));
  EXPECT_EQ(deserialize_input_packet(full_bytes).value(), full);

  // Empty target and port 0 are still written; a blank secret is not empty.
  InputPacket blanks = short_packet();
  blanks.target_device_id = "";
  blanks.origin_port = 0;
  blanks.pair_secret = " ";
  // Five entries plus the secret make 86. The secret is one space, written as a1 20, so the test
  // for leaving a field out is emptiness, without trimming.
  const Bytes blanks_bytes = concat({wire({"86 a8 'protocol", "ae 'velto.input.v1", "ae 'targetDeviceId", "a0",
                                           "aa 'originPort", "00", "b5 'originProtocolVersion", "01",
                                           "aa 'pairSecret", "a1 20", "a5 'event"}),
                                     kMoveEvent});
  EXPECT_EQ(hex(encode(blanks).value()), hex(blanks_bytes));
}

// Velto's server says that it keeps what it holds alive in a key of its own, written last, so a
// reader that skips unknown keys loses nothing; a packet without it (a server of another make) never refreshes.
TEST(InputPackets, RefreshingIsVeltosOwnLastKeyAndAbsentMeansNone) {
  InputPacket declared = short_packet();
  declared.cluster_id = "c1";
  declared.pair_secret = "s1";
  // Everything between the protocol and the event, shared by both messages. The protocol entry
  // stays outside because the map marker in front of it differs: 87 without the extra key, 88 with
  // it.
  const Bytes head = wire({"ae 'targetDeviceId", "a6 'peer-b", "aa 'originPort", "cd ba da", "b5 'originProtocolVersion",
                           "01", "a9 'clusterId", "a2 'c1", "aa 'pairSecret", "a2 's1", "a5 'event"});
  const Bytes common = concat({wire({"87 a8 'protocol", "ae 'velto.input.v1"}), head, kMoveEvent});
  // While the flag is false nothing is written for it, so the bytes are the same as for a packet
  // that does not know the key. Only true adds the entry, after the event.
  EXPECT_EQ(hex(encode(declared).value()), hex(common));
  EXPECT_FALSE(deserialize_input_packet(common).value().refreshes_held_input);

  declared.refreshes_held_input = true;
  const Bytes own = concat({wire({"88 a8 'protocol", "ae 'velto.input.v1"}), head, kMoveEvent,
                            wire({"b2 'refreshesHeldInput", "c3"})});
  EXPECT_EQ(hex(encode(declared).value()), hex(own));
  EXPECT_EQ(deserialize_input_packet(own).value(), declared);
}

TEST(InputPackets, EveryEventVariant) {
  // Events have no coordinates except in a move: button events here carry just the button and its
  // state. The scroll by -3 shows the one-byte negative form fd.
  const std::vector<std::pair<InputEvent, Bytes>> cases = {
      {MouseMoveEvent{.screen_id = "display", .x = 200, .y = 5}, kMoveEvent},
      {MouseButtonEvent{.button = PointerButton::Right, .down = true},
       wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "a5 'right", "a4 'down", "c3"})},
      {MouseButtonEvent{.button = PointerButton::Forward, .down = false},
       wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "a7 'forward", "a4 'down", "c2"})},
      {ScrollEvent{.delta_x = 0, .delta_y = -3},
       wire({"83 a4 'type", "a6 'scroll", "a7 'delta_x", "00", "a7 'delta_y", "fd"})},
      {KeyEvent{.key_code = 65, .down = true}, wire({"83 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3"})},
  };
  for (const auto& [event, bytes] : cases) {
    Bytes out;
    MsgpackWriter writer(out);
    // The event is written on its own through a MsgpackWriter, without a packet around it, so the
    // bytes can be compared directly.
    serialize_input_event(event, writer);
    EXPECT_EQ(hex(out), hex(bytes));
    EXPECT_EQ(deserialize_input_event(bytes).value(), event);
  }
}

TEST(InputPackets, ControlPacketAlwaysHasEightEntries) {
  InputControlPacket packet;
  packet.protocol = "velto.input-control.v1";
  // Unlike an input packet, a control packet writes its empty strings as a0 instead of leaving
  // them out, so the marker is 88 even when little is set. The command is not set here either;
  // secureAttention is its default.
  const Bytes bytes = wire({"88 a8 'protocol", "b6 'velto.input-control.v1", "ae 'targetDeviceId", "a0",
                            "ae 'originDeviceId", "a0", "b8 'originTransportPublicKey", "a0",
                            "b5 'originProtocolVersion", "01", "a9 'clusterId", "a0", "aa 'pairSecret", "a0",
                            "a7 'command", "af 'secureAttention"});
  EXPECT_EQ(hex(encode_input_control_packet(packet).value()), hex(bytes));
  EXPECT_EQ(deserialize_input_control_packet(bytes).value(), packet);
}

// One row of the reading tables below; the name appears in failure messages to tell which row went
// wrong.
struct ReadCase {
  const char* name;
  Bytes bytes;
  std::string error;  // empty: reads
};

TEST(InputPackets, EventReadingRules) {
  // The type may stand anywhere in the map, so fields met before it have to be kept until the
  // variant is known. It may be a name, an index or a bin value holding the name. A button is
  // stricter: a string, or a map with one key that is a name or an index, so 81 03 c0 is back but
  // a bare 00 is refused. In the array form the length excludes the type: four elements give
  // length 3 where a key event takes 2.
  const std::vector<ReadCase> cases = {
      {"type last", wire({"84 a9 'screen_id", "a1 'd", "a1 'x", "01", "a1 'y", "02", "a4 'type", "a9 'mouseMove"}), ""},
      {"tag by index", wire({"83 a4 'type", "03", "a8 'key_code", "41", "a4 'down", "c3"}), ""},
      {"tag as bin", wire({"83 a4 'type", "c4 03 'key", "a8 'key_code", "41", "a4 'down", "c3"}), ""},
      {"array form", wire({"93 a3 'key", "41", "c3"}), ""},
      {"unknown key skipped", wire({"84 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3", "a1 'z",
                                    "92 01 02"}),
       ""},
      {"wrong tag case", wire({"84 a4 'type", "a9 'MouseMove", "a9 'screen_id", "a1 'd", "a1 'x", "01", "a1 'y", "02"}),
       "unknown variant `MouseMove`, expected one of `mouseMove`, `mouseButton`, `scroll`, `key`"},
      {"tag index too large", wire({"81 a4 'type", "04"}),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"no type", wire({"82 a1 'x", "01", "a1 'y", "02"}), "missing field `type`"},
      {"type twice", wire({"83 a4 'type", "a3 'key", "a4 'type", "a3 'key", "a4 'down", "c3"}),
       "duplicate field `type`"},
      {"empty array", wire({"90"}), "missing field `type`"},
      {"move without screen", wire({"83 a4 'type", "a9 'mouseMove", "a1 'x", "01", "a1 'y", "02"}),
       "missing field `screen_id`"},
      {"key code too large", wire({"83 a4 'type", "a3 'key", "a8 'key_code", "ce 00 01 11 70", "a4 'down", "c3"}),
       "invalid value: integer `70000`, expected u16"},
      {"array with extra", wire({"94 a3 'key", "41", "c3", "c3"}), "invalid length 3, expected 2 elements in sequence"},
      {"short array", wire({"92 a3 'key", "41"}), "invalid length 1, expected struct variant InputEvent::Key with 2 elements"},
      {"button capitalised", wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "a4 'Left", "a4 'down", "c3"}),
       "unknown variant `Left`, expected one of `left`, `right`, `middle`, `back`, `forward`"},
      {"button as integer", wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "00", "a4 'down", "c3"}),
       "invalid type: integer `0`, expected string or map"},
      {"button as bin", wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "c4 04 'left", "a4 'down", "c3"}),
       "invalid type: byte array, expected string or map"},
      {"button map by name", wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "81 a4 'left", "c0", "a4 'down", "c3"}),
       ""},
      {"button map by index", wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "81 03 c0", "a4 'down", "c3"}), ""},
      {"button map of two", wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "82 00 c0 01 c0", "a4 'down", "c3"}),
       "invalid value: map, expected map with a single key"},
      {"button index too large", wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "81 05 c0", "a4 'down", "c3"}),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"not a map", wire({"a3 'key"}), "invalid type: string \"key\", expected internally tagged enum InputEvent"},
  };
  for (const auto& c : cases) {
    const auto event = deserialize_input_event(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(event) << c.name << ": " << event.error();
    } else {
      ASSERT_FALSE(event) << c.name;
      EXPECT_EQ(event.error(), c.error) << c.name;
    }
  }
  // Two of the accepted rows again, this time with their values: the array form fills key code and
  // state in order, and a button given as a map yields the same value as its plain name.
  EXPECT_EQ(deserialize_input_event(wire({"93 a3 'key", "41", "c3"})).value(), InputEvent(KeyEvent{65, true}));
  EXPECT_EQ(deserialize_input_event(wire({"83 a4 'type", "ab 'mouseButton", "a6 'button", "81 a4 'left", "c0",
                                          "a4 'down", "c3"}))
                .value(),
            InputEvent(MouseButtonEvent{PointerButton::Left, true}));
}

TEST(InputPackets, PacketReadingRules) {
  // A press of key code 65, used as the event wherever a row needs a valid one.
  const Bytes move = wire({"83 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3"});
  // Keys may be names, matched with case, or field indexes: 0 is protocol and 8 is event. With ten
  // fields, key 10 is unknown and skipped, while a negative key is an error. In array errors the
  // length is the place of the first required field that is missing, not the element count: three
  // strings still give 8, the place of event, because the fields between have defaults. A default
  // covers an absent field, not a nil one. Bytes after the complete packet are ignored.
  const std::vector<ReadCase> cases = {
      {"index keys", concat({wire({"82 00 ae 'velto.input.v1", "08"}), move}), ""},
      {"key 10 and Protocol skipped",
       concat({wire({"84 a8 'protocol", "ae 'velto.input.v1", "0a 01", "a8 'Protocol", "a1 'x", "a5 'event"}), move}),
       ""},
      {"negative key", concat({wire({"83 a8 'protocol", "ae 'velto.input.v1", "ff 01", "a5 'event"}), move}),
       "invalid type: integer `-1`, expected field identifier"},
      {"duplicate with equal values",
       concat({wire({"83 a8 'protocol", "ae 'velto.input.v1", "a8 'protocol", "ae 'velto.input.v1", "a5 'event"}),
               move}),
       "duplicate field `protocol`"},
      {"missing protocol first", wire({"80"}), "missing field `protocol`"},
      {"missing event", wire({"81 a8 'protocol", "ae 'velto.input.v1"}), "missing field `event`"},
      {"nil port", concat({wire({"83 a8 'protocol", "ae 'velto.input.v1", "aa 'originPort", "c0", "a5 'event"}), move}),
       "invalid type: unit value, expected u16"},
      {"three strings", wire({"93 a1 'a", "a1 'b", "a1 'c"}), "invalid length 8, expected struct InputPacket with 10 elements"},
      {"eight elements", wire({"98 a1 'a", "a0 a0 00 a0 01 a0 a0"}),
       "invalid length 8, expected struct InputPacket with 10 elements"},
      {"empty array", wire({"90"}), "invalid length 0, expected struct InputPacket with 10 elements"},
      {"as bin", wire({"c4 02 01 02"}), "invalid type: integer `1`, expected a string"},
      {"as string", wire({"a1 'x"}), "invalid type: string \"x\", expected struct InputPacket"},
      {"as integer", wire({"05"}), "invalid type: integer `5`, expected struct InputPacket"},
      {"float for port",
       concat({wire({"83 a8 'protocol", "ae 'velto.input.v1", "aa 'originPort", "cb 40 00 00 00 00 00 00 00",
                     "a5 'event"}),
               move}),
       "invalid type: floating point `2.0`, expected u16"},
      {"invalid utf8", concat({wire({"82 a8 'protocol", "a2 c3 28", "a5 'event"}), move}),
       "string found to be invalid utf8: invalid utf-8 sequence from index 0"},
      {"trailing bytes", concat({wire({"82 a8 'protocol", "ae 'velto.input.v1", "a5 'event"}), move, wire({"c1 ff"})}),
       ""},
  };
  for (const auto& c : cases) {
    const auto packet = deserialize_input_packet(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(packet) << c.name << ": " << packet.error();
    } else {
      ASSERT_FALSE(packet) << c.name;
      EXPECT_EQ(packet.error(), c.error) << c.name;
    }
  }
  // The first row again, to look at what the absent fields became: the version defaults to 1, not
  // to zero as the port does.
  const auto defaults = deserialize_input_packet(concat({wire({"82 00 ae 'velto.input.v1", "08"}), move})).value();
  EXPECT_EQ(defaults.origin_protocol_version, 1);
  EXPECT_EQ(defaults.origin_port, 0);
  EXPECT_EQ(defaults.target_device_id, "");
}

TEST(InputPackets, ControlPacketReadingRules) {
  // Seven elements stop just short of the command, which is required, so the error gives length 7.
  EXPECT_EQ(deserialize_input_control_packet(wire({"97 a0 a0 a0 a0 01 a0 a0"})).error(),
            "invalid length 7, expected struct InputControlPacket with 8 elements");
  // With the other entries absent, the protocol and a command are enough. The command is given as
  // a map with index 0 as its single key and nil as content, the same shape that buttons accept.
  const auto by_index = deserialize_input_control_packet(wire({"82 a8 'protocol", "b6 'velto.input-control.v1",
                                                               "a7 'command", "81 00 c0"}));
  ASSERT_TRUE(by_index) << by_index.error();
  EXPECT_EQ(by_index->origin_protocol_version, 1);
  // With a single known variant the text names it directly, without the words "one of" that longer
  // lists have.
  EXPECT_EQ(deserialize_input_control_packet(wire({"82 a8 'protocol", "a0", "a7 'command", "a4 'stop"})).error(),
            "unknown variant `stop`, expected `secureAttention`");
  // Read on its own, the command also accepts a bare index, which a pointer button does not. There
  // is one variant, so 0 reads and 1 is already out of range. A bin value holding the name works
  // as well; 0f is its length, 15.
  EXPECT_EQ(deserialize_input_control_command(wire({"01"})).error(),
            "invalid value: integer `1`, expected variant index 0 <= i < 1");
  EXPECT_TRUE(deserialize_input_control_command(wire({"00"})));
  EXPECT_TRUE(deserialize_input_control_command(wire({"c4 0f 'secureAttention"})));
}

}  // namespace
}  // namespace velto::protocol
