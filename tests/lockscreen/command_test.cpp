// The worker's decoding of a frame's payload and its held-input bookkeeping, against a recording
// injector.
#include <gtest/gtest.h>

#include "command.hpp"
#include "platform/fake/input_injection.hpp"
#include "protocol/wire_bytes.hpp"

namespace velto::helper {
namespace {

using namespace protocol;
using platform::InjectedButton;
using platform::fake::FakeInjector;
using Kind = platform::fake::InjectedAction::Kind;
using protocol::test::concat;
using protocol::test::wire;

// Builds a releaseAll command with an unknown field z, whose value is a nil inside `depth`
// one-element arrays (0x91 each). The decoder has to walk through all levels to skip the field, so
// the depth alone decides whether the payload is accepted.
Bytes nested_unknown(int depth) {
  Bytes bytes = wire({"82 a4 'type", "aa 'releaseAll", "a1 'z"});
  for (int i = 0; i < depth; ++i) bytes.push_back(0x91);
  // The innermost array needs its element; without the nil the payload would end early and be
  // refused for that instead of for its depth.
  bytes.push_back(0xc0);
  return bytes;
}

TEST(DecodeCommand, AcceptsBothFormsAndRefusesWithTheCause) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<InputCommand> want;  // none: refused with `error`
    std::string error;
  };
  // The payloads are MessagePack: 83 opens a map of three, 95 an array of five, a4 a string of
  // four bytes; c2 and c3 are false and true, c0 is nil. Small integers stand for themselves, so
  // 41 is 65, and fe is -2. A variant may be named or given by index, as 02 for scroll. The bin
  // tag c4 0a holds the ten bytes of releaseAll. The x beyond 32 bits is 4294967296, one more than
  // 32 bits can hold. The two depth cases place the limit between them without fixing its exact
  // value.
  const std::vector<Case> cases = {
      {"map form", wire({"83 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3"}), KeyCommand{65, true}, ""},
      {"fields in any order", wire({"83 a8 'key_code", "41", "a4 'down", "c2", "a4 'type", "a3 'key"}),
       KeyCommand{65, false}, ""},
      {"array form", wire({"95 ab 'mouseButton", "a5 'right", "c3", "0a", "14"}),
       MouseButtonCommand{PointerButton::Right, true, 10, 20}, ""},
      {"tag as index", wire({"83 a4 'type", "02", "a7 'delta_x", "01", "a7 'delta_y", "fe"}), ScrollCommand{1, -2}, ""},
      {"tag as bin", wire({"81 a4 'type", "c4 0a 'releaseAll"}), ReleaseAllCommand{}, ""},
      {"unit variant as array", wire({"91 05"}), SecureAttentionCommand{}, ""},
      {"button as one-entry map", wire({"85 a4 'type", "01", "a6 'button", "81 a4 'back", "c0", "a4 'down", "c3", "a1 'x",
                                        "00", "a1 'y", "00"}),
       MouseButtonCommand{PointerButton::Back, true, 0, 0}, ""},
      {"button map keyed by index", wire({"95 01 81 04 c0 c2 00 00"}),
       MouseButtonCommand{PointerButton::Forward, false, 0, 0}, ""},
      {"nil drag_button", wire({"84 a4 'type", "a9 'mouseMove", "a1 'x", "01", "a1 'y", "02", "ab 'drag_button", "c0"}),
       MouseMoveCommand{1, 2, std::nullopt}, ""},
      {"missing drag_button", wire({"83 a4 'type", "a9 'mouseMove", "a1 'x", "01", "a1 'y", "02"}),
       MouseMoveCommand{1, 2, std::nullopt}, ""},
      {"unknown field skipped", wire({"84 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "c3", "a4 'note", "c0"}),
       KeyCommand{65, true}, ""},
      {"trailing bytes ignored", concat({wire({"81 a4 'type", "aa 'releaseAll"}), wire({"ff ff 00"})}),
       ReleaseAllCommand{}, ""},
      {"depth within the limit", nested_unknown(1000), ReleaseAllCommand{}, ""},
      {"missing y", wire({"84 a4 'type", "ab 'mouseButton", "a6 'button", "a4 'left", "a4 'down", "c3", "a1 'x", "00"}),
       std::nullopt, "decode input command: missing field `y`"},
      {"missing type", wire({"82 a8 'key_code", "41", "a4 'down", "c3"}), std::nullopt, ""},
      {"repeated type", wire({"82 a4 'type", "aa 'releaseAll", "a4 'type", "aa 'releaseAll"}), std::nullopt, ""},
      {"repeated field", wire({"83 a4 'type", "a6 'scroll", "a7 'delta_x", "01", "a7 'delta_x", "01"}), std::nullopt,
       "decode input command: duplicate field `delta_x`"},
      {"unknown variant", wire({"81 a4 'type", "a4 'wait"}), std::nullopt, ""},
      {"index 6", wire({"81 a4 'type", "06"}), std::nullopt,
       "decode input command: invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"array with a field too many", wire({"94 03 41 c3 c3"}), std::nullopt, ""},
      {"boolean from an integer", wire({"83 a4 'type", "a3 'key", "a8 'key_code", "41", "a4 'down", "01"}), std::nullopt,
       ""},
      {"x beyond 32 bits", wire({"84 a4 'type", "00", "a1 'x", "cf 00 00 00 01 00 00 00 00", "a1 'y", "00",
                                 "ab 'drag_button", "c0"}),
       std::nullopt, ""},
      {"too deep", nested_unknown(1100), std::nullopt, "decode input command: depth limit exceeded"},
      {"empty", Bytes{}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Result<InputCommand> command = decode_command(c.payload);
    if (c.want) {
      ASSERT_TRUE(command) << c.name << ": " << command.error();
      EXPECT_EQ(*command, *c.want) << c.name;
    } else {
      ASSERT_FALSE(command) << c.name;
      EXPECT_TRUE(command.error().starts_with("decode input command: ")) << c.name << ": " << command.error();
      // An empty expected text means that only the common prefix is checked, so the wording of
      // that cause may change without breaking the case.
      if (!c.error.empty()) {
        EXPECT_EQ(command.error(), c.error) << c.name;
      }
    }
  }
}

platform::fake::InjectedAction key(std::uint16_t vk, bool down) { return {Kind::Key, vk, down}; }
platform::fake::InjectedAction button(InjectedButton which, bool down) {
  return {.kind = Kind::Button, .down = down, .button = which};
}

TEST(HeldInput, KeysWithoutRepeatsReleasedLatestFirst) {
  FakeInjector injector;
  HeldInput held;
  handle_command(KeyCommand{65, true}, held, injector);
  // A repeated press must not add a second entry: the single release below would then leave one
  // behind, and the key would still count as held.
  handle_command(KeyCommand{65, true}, held, injector);
  EXPECT_EQ(held.keys, std::vector<std::uint16_t>{65});
  handle_command(KeyCommand{65, false}, held, injector);
  EXPECT_TRUE(held.keys.empty());

  handle_command(KeyCommand{160, true}, held, injector);
  handle_command(KeyCommand{66, true}, held, injector);
  // Marks where the presses end, so that they can be cut off and the comparison sees the releases
  // alone.
  const std::size_t before = injector.actions().size();
  handle_command(ReleaseAllCommand{}, held, injector);
  std::vector<platform::fake::InjectedAction> actions = injector.actions();
  actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(before));
  // 160 went down first and 66 second, so 66 comes up first.
  EXPECT_EQ(actions, (std::vector{key(66, false), key(160, false)}));
  EXPECT_TRUE(held.keys.empty());
}

// Held buttons are bits of a mask, which keeps no order of pressing. The releases therefore follow
// a fixed order, Left, Right, Middle, Back, Forward, and come after those of the keys.
TEST(HeldInput, ButtonsReleasedInFixedOrderAfterTheKeys) {
  FakeInjector injector;
  HeldInput held;
  for (PointerButton b : {PointerButton::Forward, PointerButton::Back, PointerButton::Middle, PointerButton::Right,
                          PointerButton::Left}) {
    handle_command(MouseButtonCommand{b, true, 0, 0}, held, injector);
  }
  handle_command(KeyCommand{65, true}, held, injector);
  // One bit for each of the five buttons: 1 + 2 + 4 + 8 + 16 = 31.
  EXPECT_EQ(held.buttons, 31u);
  const std::size_t before = injector.actions().size();
  release_all(held, injector);
  std::vector<platform::fake::InjectedAction> actions = injector.actions();
  actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(actions, (std::vector{key(65, false), button(InjectedButton::Left, false), button(InjectedButton::Right, false),
                                  button(InjectedButton::Middle, false), button(InjectedButton::Back, false),
                                  button(InjectedButton::Forward, false)}));
  EXPECT_EQ(held.buttons, 0u);
}

// What is held follows the commands, not the injector's answer. A press that was refused is still
// recorded, so a later release of everything includes it.
TEST(HeldInput, TrackedEvenWhenTheSystemRefuses) {
  FakeInjector injector;
  injector.refuse_with(5);
  HeldInput held;
  handle_command(MouseButtonCommand{PointerButton::Back, true, 0, 0}, held, injector);
  handle_command(KeyCommand{65, true}, held, injector);
  EXPECT_EQ(held.buttons, button_bit(PointerButton::Back));
  EXPECT_EQ(held.keys, std::vector<std::uint16_t>{65});
}

TEST(InjectCommand, EachCommandAsInjectorCalls) {
  struct Case {
    const char* name;
    InputCommand command;
    std::vector<platform::fake::InjectedAction> want;
  };
  using platform::fake::InjectedAction;
  // Wheel actions carry their steps in x. A scroll of (1, -2) gives the vertical -2 first and then
  // the horizontal 1, while (0, 3) gives one action because a zero step is left out. A button
  // command moves the pointer first unless both coordinates are 0, so (3, 0) still moves, and it
  // does so for a release as well. The drag button of a move adds no action.
  const std::vector<Case> cases = {
      {"move", MouseMoveCommand{-5, 7, PointerButton::Left}, {{.kind = Kind::MoveAbsolute, .x = -5, .y = 7}}},
      {"press at (0, 0) does not move", MouseButtonCommand{PointerButton::Left, true, 0, 0},
       {button(InjectedButton::Left, true)}},
      {"press elsewhere moves first", MouseButtonCommand{PointerButton::Right, false, 3, 0},
       {{.kind = Kind::MoveAbsolute, .x = 3, .y = 0}, button(InjectedButton::Right, false)}},
      {"scroll: vertical before horizontal", ScrollCommand{1, -2},
       {{.kind = Kind::WheelVertical, .x = -2}, {.kind = Kind::WheelHorizontal, .x = 1}}},
      {"scroll: no zero steps", ScrollCommand{0, 3}, {{.kind = Kind::WheelVertical, .x = 3}}},
      {"key", KeyCommand{91, true}, {key(91, true)}},
      {"secure attention injects nothing", SecureAttentionCommand{}, {}},
      {"release all with nothing held", ReleaseAllCommand{}, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that nothing held by one command shows up in the next.
    FakeInjector injector;
    HeldInput held;
    handle_command(c.command, held, injector);
    EXPECT_EQ(injector.actions(), c.want) << c.name;
  }
  // Secure attention does not go through the injector; here the call for it fails with this fixed
  // text.
  EXPECT_EQ(send_sas().error(), "SAS.dll is not available on this Windows installation");
}

}  // namespace
}  // namespace velto::helper
