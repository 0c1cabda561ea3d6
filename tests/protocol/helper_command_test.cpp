/*
 * Pins the wire form of each input command variant and the rules by which other forms are read or
 * refused. A command is a map whose first entry, type, names the variant, followed by that
 * variant's fields; an array with the name in front is read as well. The first test goes both ways
 * between values and golden bytes. The second feeds hand-written messages to the decoder alone and
 * compares error texts exactly.
 */
#include <gtest/gtest.h>

#include "protocol/helper_command.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::hex;
using test::wire;

TEST(HelperCommand, EveryVariantWritesItsGoldenForm) {
  // Integers take their shortest form: 100 is 64, -5 is the single byte fb, and 2560 needs cd 0a
  // 00. An absent drag_button is still written, as nil, so a move has four entries with or without
  // it. The last two variants have no fields and consist of the type entry alone.
  const std::vector<std::pair<InputCommand, Bytes>> cases = {
      {MouseMoveCommand{.x = 100, .y = -5, .drag_button = std::nullopt},
       wire({"84 a4 'type", "a9 'mouseMove", "a1 'x", "64", "a1 'y", "fb", "ab 'drag_button", "c0"})},
      {MouseMoveCommand{.x = 2560, .y = 0, .drag_button = PointerButton::Left},
       wire({"84 a4 'type", "a9 'mouseMove", "a1 'x", "cd 0a 00", "a1 'y", "00", "ab 'drag_button", "a4 'left"})},
      {MouseButtonCommand{.button = PointerButton::Back, .down = true, .x = 0, .y = 5},
       wire({"85 a4 'type", "ab 'mouseButton", "a6 'button", "a4 'back", "a4 'down", "c3", "a1 'x", "00", "a1 'y",
             "05"})},
      {ScrollCommand{.delta_x = 1, .delta_y = 0},
       wire({"83 a4 'type", "a6 'scroll", "a7 'delta_x", "01", "a7 'delta_y", "00"})},
      {KeyCommand{.key_code = 0x5b, .down = false},
       wire({"83 a4 'type", "a3 'key", "a8 'key_code", "5b", "a4 'down", "c2"})},
      {ReleaseAllCommand{}, wire({"81 a4 'type", "aa 'releaseAll"})},
      {SecureAttentionCommand{}, wire({"81 a4 'type", "af 'secureAttention"})},
  };
  for (const auto& [command, bytes] : cases) {
    EXPECT_EQ(hex(encode(command).value()), hex(bytes));
    const auto decoded = deserialize_input_command(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, command);
  }
}

TEST(HelperCommand, ReadingRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: reads
  };
  // A variant may be given by index, so 00 as the type is mouseMove and 6 is one past the last of
  // the six. In the array form the length in an error leaves out the name: two elements with a
  // name and x count as length 1. A variant without fields ignores further entries, even one whose
  // key is a float.
  const std::vector<Case> cases = {
      {"move without drag_button", wire({"83 a4 'type", "a9 'mouseMove", "a1 'x", "01", "a1 'y", "02"}), ""},
      {"positional move without drag_button", wire({"93 a9 'mouseMove", "01", "02"}), ""},
      {"positional move without y", wire({"92 a9 'mouseMove", "01"}),
       "invalid length 1, expected struct variant InputCommand::MouseMove with 3 elements"},
      {"drag_button as map", wire({"84 a4 'type", "00", "a1 'x", "01", "a1 'y", "02", "ab 'drag_button", "81 02 c0"}),
       ""},
      {"releaseAll with extra entries", wire({"83 a4 'type", "aa 'releaseAll", "a1 'x", "01", "ca 3f 80 00 00", "01"}),
       ""},
      {"button without y", wire({"84 a4 'type", "ab 'mouseButton", "a6 'button", "a4 'left", "a4 'down", "c3", "a1 'x",
                                 "00"}),
       "missing field `y`"},
      {"key code 65536", wire({"83 a4 'type", "a3 'key", "a8 'key_code", "ce 00 01 00 00", "a4 'down", "c3"}),
       "invalid value: integer `65536`, expected u16"},
      {"index 6", wire({"81 a4 'type", "06"}), "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"unknown name", wire({"81 a4 'type", "a4 'wait"}),
       "unknown variant `wait`, expected one of `mouseMove`, `mouseButton`, `scroll`, `key`, `releaseAll`, "
       "`secureAttention`"},
      {"drag_button unknown", wire({"84 a4 'type", "00", "a1 'x", "01", "a1 'y", "02", "ab 'drag_button", "a2 'up"}),
       "unknown variant `up`, expected one of `left`, `right`, `middle`, `back`, `forward`"},
      {"repeated field", wire({"83 a4 'type", "a6 'scroll", "a7 'delta_x", "01", "a7 'delta_x", "01"}),
       "duplicate field `delta_x`"},
  };
  for (const auto& c : cases) {
    const auto command = deserialize_input_command(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(command) << c.name << ": " << command.error();
    } else {
      ASSERT_FALSE(command) << c.name;
      EXPECT_EQ(command.error(), c.error) << c.name;
    }
  }
  // The table above checks only that this message reads. Here its value is compared too: the map
  // 81 02 c0 has the single key 2, which picks the third button, middle, and nil as its content.
  EXPECT_EQ(deserialize_input_command(wire({"84 a4 'type", "00", "a1 'x", "01", "a1 'y", "02", "ab 'drag_button",
                                            "81 02 c0"}))
                .value(),
            InputCommand(MouseMoveCommand{1, 2, PointerButton::Middle}));
}

}  // namespace
}  // namespace velto::protocol
