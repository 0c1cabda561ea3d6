/*
 * Pins down the JSON form of layouts and their records in both directions: exact key order and
 * number text on the way out, defaults and exact error messages on the way in. Sample builders
 * supply one filled layout, which the tests alter in the field they are about. Writing has a
 * compact form without the pair secret and an indented file form with the secret protected.
 * Reading starts either from text or from a parsed value, and the two treat repeated keys
 * differently. Credentials missing from the input are drawn from a random generator, so reading
 * can also fail there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layout/json.hpp"
#include "platform/fake/random.hpp"
#include "platform/fake/secret_protector.hpp"

namespace velto::layout {
namespace {

// A negative x and a fractional scale are included so that sign and fraction show up in the
// written text.
Screen sample_screen() { return {"local-display-1", "local-device", "Display 1", -1536, 0, 1920, 1080, 1.25, true}; }

Device sample_device() {
  Device device;
  device.id = "work-laptop";
  device.name = "Work Laptop";
  device.platform = "windows";
  device.host = "192.0.2.7";
  device.transportPort = 47833;
  device.quicPort = 47834;
  device.transportPublicKey = "AAAA";
  device.color = "#ff8800";
  device.online = true;
  device.role = "client";
  device.source = "detected";
  // Not zero, so that leaving this field out of the written form is a visible loss and not just a
  // default.
  device.upgradingUntilMs = 123;
  device.screens = {sample_screen()};
  return device;
}

LayoutState sample_layout() {
  LayoutState layout;
  layout.devices = {sample_device()};
  layout.activeDeviceId = "work-laptop";
  layout.selectedScreenId = "local-display-1";
  layout.clusterId = "cluster-0123";
  // The tests search for this value and for its key in written text, so no other sample field may
  // contain it.
  layout.pairSecret = "s3cret";
  layout.pairedControllers = {{"desk", "Desk", "DESK / 192.0.2.1", "192.0.2.1", "KEY", 1, "cluster-0123", 1'700'000'000'000}};
  layout.quicPort = 47834;
  return layout;
}

std::string compact(const Json& value) { return value.dump(); }

TEST(LayoutJson, CompactDeviceHasItsFifteenKeysInOrderWithoutUpgradeDeadline) {
  // The exact text fixes key order as well as content. The upgrade deadline is the sixteenth field
  // of a device: it is missing here, yet the readers still accept it.
  std::string text = compact(device_json(sample_device()));
  EXPECT_EQ(text,
            R"({"id":"work-laptop","name":"Work Laptop","platform":"windows","host":"192.0.2.7","transportPort":47833,)"
            R"("quicPort":47834,"transportPublicKey":"AAAA","protocolVersion":1,"color":"#ff8800","online":true,)"
            R"("inputReady":false,"upgrading":false,"role":"client","source":"detected","screens":[{"id":"local-display-1",)"
            R"("deviceId":"local-device","name":"Display 1","x":-1536,"y":0,"width":1920,"height":1080,"scale":1.25,)"
            R"("isPrimary":true}]})");
}

TEST(LayoutJson, ScalesAreShortestTextWithFractionAndNonFiniteIsNull) {
  struct Case {
    double scale;
    const char* text;
  };
  // Whole numbers keep ".0" so that they stay recognisable as floating point, and 1.1 must come
  // out as the shortest text that reads back to the same double. JSON has no NaN or infinity, so
  // both become null.
  for (const Case& c : {Case{1.0, "1.0"}, Case{1.25, "1.25"}, Case{0.0, "0.0"}, Case{1.1, "1.1"}, Case{1.33, "1.33"},
                        Case{std::nan(""), "null"}, Case{std::numeric_limits<double>::infinity(), "null"}}) {
    Json object = Json::object();
    serialize_scale_field(object, c.scale);
    EXPECT_EQ(object.dump(), std::string(R"({"scale":)") + c.text + "}") << c.text;
  }
  Screen screen = sample_screen();
  screen.scale = std::nan("");
  // The null does not survive the way back: the reader wants a number and reports the type it
  // found, so a screen with such a scale can be written but not read.
  auto back = deserialize_screen_text(screen_json(screen).dump());
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "invalid type: null, expected f64");
}

TEST(LayoutJson, ScalesNeedingAnExponentStillCarryAFraction) {
  // The expected text has a fraction before the exponent and no plus sign: 1e21 becomes 1.0e21.
  // The value 5e-324 is the smallest positive double, the far end of what must read back
  // unchanged.
  for (const auto& [scale, text] : {std::pair{1e21, "1.0e21"}, std::pair{5e-324, "5.0e-324"}, std::pair{1.5e300, "1.5e300"}}) {
    LayoutState layout = sample_layout();
    layout.devices[0].screens[0].scale = scale;
    // The name looks like an exponent number and contains quotes. If the number format were
    // applied to the finished text without regard to strings, this name would be altered or the
    // end of the string misjudged.
    layout.devices[0].screens[0].name = "1e+21 \"quoted\"";
    auto written = serialize_layout_state(layout);
    ASSERT_TRUE(written.ok());
    // The comma after the number makes sure that nothing follows it, such as extra digits.
    EXPECT_NE(written->find(std::string("\"scale\":") + text + ","), std::string::npos) << *written;
    EXPECT_NE(written->find("\"name\":\"1e+21 \\\"quoted\\\"\""), std::string::npos) << *written;
    auto back = deserialize_layout_state_text(*written);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->devices[0].screens[0].scale, scale);
    EXPECT_EQ(back->devices[0].screens[0].name, "1e+21 \"quoted\"");
  }
}

TEST(LayoutJson, CompactLayoutLeavesOutPairSecret) {
  auto text = serialize_layout_state(sample_layout());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("pairSecret"), std::string::npos);
  // The search for a blank starts at modifierMap because earlier values, such as "Work Laptop",
  // contain blanks of their own.
  EXPECT_EQ(text->find(' ', text->find("\"modifierMap\"")), std::string::npos) << "no whitespace";
  // A layout has 20 fields, and the compact form lacks exactly the pair secret.
  EXPECT_EQ(Json::parse(*text).size(), 19u);
}

TEST(LayoutJson, IndentedFileRoundTripsWithProtectedSecret) {
  platform::fake::FakeSecretProtector protector;
  LayoutState layout = sample_layout();
  // Without screens the file must show the empty list as [] on one line, which is checked below.
  layout.devices[0].screens.clear();
  auto text = serialize_layout_file(layout, protector);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->substr(0, 16), "{\n  \"devices\": [");
  EXPECT_NE(text->find("\n      \"screens\": []"), std::string::npos);
  EXPECT_EQ(text->back(), '}');
  // The file form does carry the secret, but only as the protector returned it, so the plain text
  // must not appear anywhere.
  EXPECT_EQ(text->find("s3cret"), std::string::npos);
  EXPECT_EQ(text->find("upgradingUntilMs"), std::string::npos);

  auto back = deserialize_layout_state_text(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  // The reader hands back the secret as it stands in the file. Turning it into plain text is a
  // separate step for the caller, who needs the matching protector.
  EXPECT_EQ(protector.unprotect(back->pairSecret).value(), "s3cret");
  // The secret is put back in plain form because the comparison below covers every other field at
  // once.
  back->pairSecret = layout.pairSecret;
  layout.devices[0].upgradingUntilMs = 0;  // never written
  EXPECT_EQ(*back, layout);
}

TEST(LayoutJson, IndentedScaleHasOneBlankAfterColon) {
  platform::fake::FakeSecretProtector protector;
  LayoutState layout = sample_layout();
  layout.devices[0].screens[0].scale = 1.0;
  auto text = serialize_layout_file(layout, protector);
  ASSERT_TRUE(text.ok());
  // The comma and line break show that the scale ends right after "1.0" and that another key
  // follows.
  EXPECT_NE(text->find("\"scale\": 1.0,\n"), std::string::npos);
}

TEST(LayoutJson, MinimalLayoutTakesFieldDefaultsAndFreshCredentials) {
  // The same three required fields are given once by name and once by position, and both forms
  // must fill in the rest alike. Each text is read twice to show that the credentials are drawn
  // anew on each read and are not a constant default.
  for (const char* text : {R"({"devices":[],"activeDeviceId":"","selectedScreenId":""})", R"([[],"",""])"}) {
    auto first = deserialize_layout_state_text(text);
    auto second = deserialize_layout_state_text(text);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok());
    const LayoutState& l = *first;
    EXPECT_EQ(l.inputMode, "control");
    EXPECT_EQ(l.machineRole, "unset");
    // Eight characters of prefix and 32 of hex. The pair secret below has 64 and no prefix.
    EXPECT_EQ(l.clusterId.size(), 40u);
    EXPECT_EQ(l.clusterId.rfind("cluster-", 0), 0u);
    EXPECT_EQ(l.pairSecret.size(), 64u);
    EXPECT_NE(l.clusterId, second->clusterId);
    EXPECT_NE(l.pairSecret, second->pairSecret);
    EXPECT_TRUE(l.pairedControllers.empty());
    EXPECT_FALSE(l.clipboardSync);
    EXPECT_TRUE(l.fileTransferEnabled);
    EXPECT_EQ(l.language, "cn");
    EXPECT_EQ(l.themeMode, "system");
    EXPECT_FALSE(l.performanceMonitor);
    EXPECT_EQ(l.transportPortMode, "auto");
    EXPECT_EQ(l.transportPort, 47833);
    // A missing port is read as 0, not as a usable number. The complete default layout further
    // down has 47834 instead, one above the transport port, so the two kinds of default must not
    // be swapped.
    EXPECT_EQ(l.quicPort, 0);
    EXPECT_TRUE(l.modifierRemap);
    EXPECT_EQ(l.modifierMap, default_modifier_map());
    EXPECT_EQ(l.edgeSwitchHotkey, "alt+shift+k");
    EXPECT_EQ(l.screenSwitchHotkeys, default_screen_switch_hotkeys());
  }
  auto fallback = default_layout_state();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->quicPort, 47834);
}

TEST(LayoutJson, DeviceDefaultsAndPositionalForms) {
  // Keys are matched by exact case: "Id" is an unknown key here, so it is ignored and neither
  // replaces "id" nor counts as its duplicate.
  auto device = deserialize_device_text(
      R"({"id":"a","name":"A","platform":"macos","host":"h","color":"#000000","online":false,"role":"client","screens":[],"Id":"x"})");
  ASSERT_TRUE(device.ok()) << device.error();
  EXPECT_EQ(device->transportPort, 47833);
  EXPECT_EQ(device->quicPort, 0);
  EXPECT_EQ(device->transportPublicKey, "");
  EXPECT_EQ(device->protocolVersion, 1);
  EXPECT_FALSE(device->inputReady);
  EXPECT_FALSE(device->upgrading);
  EXPECT_EQ(device->upgradingUntilMs, 0u);
  EXPECT_EQ(device->source, "manual");

  auto positional =
      deserialize_device_text(R"(["a","A","windows","h",1,2,"k",1,"#000000",true,false,true,99,"local","detected",[]])");
  ASSERT_TRUE(positional.ok()) << positional.error();
  // The positional form has a place for the upgrade deadline although the object writer omits it,
  // so a list built from the written keys would be one short and shift the fields behind it.
  EXPECT_EQ(positional->upgradingUntilMs, 99u);
  EXPECT_EQ(positional->quicPort, 2);
  EXPECT_EQ(positional->source, "detected");
}

// The start of name selects the reader under test, and the whole name becomes part of the test's
// name, so it must be unique and made of letters, digits and underscores.
struct FailureCase {
  const char* name;
  std::string text;
  std::string error;
};

class RecordReaderFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(RecordReaderFailures, NameTheFault) {
  const FailureCase& c = GetParam();
  std::string error;
  std::string kind = c.name;
  // Every name without a known prefix ends up at the layout reader, so a mistyped prefix tests the
  // wrong record.
  if (kind.rfind("device", 0) == 0) {
    error = deserialize_device_text(c.text).error();
  } else if (kind.rfind("screen", 0) == 0) {
    error = deserialize_screen_text(c.text).error();
  } else if (kind.rfind("controller", 0) == 0) {
    error = deserialize_paired_controller_text(c.text).error();
  } else if (kind.rfind("modifiers", 0) == 0) {
    error = deserialize_modifier_map_text(c.text).error();
  } else if (kind.rfind("hotkeys", 0) == 0) {
    error = deserialize_screen_switch_hotkeys_text(c.text).error();
  } else {
    auto read = deserialize_layout_state_text(c.text);
    ASSERT_FALSE(read.ok());
    error = read.error();
  }
  EXPECT_EQ(error, c.error);
}

// The three required fields without braces, so that a case can add one faulty field after them and
// close the object itself.
const std::string kLayoutHead = R"("devices":[],"activeDeviceId":"","selectedScreenId":"")";

// A short list fails at the first missing field that has no default, and the message gives that
// field's index. A device list of 5 reports length 8, because the ports, key and version at 5 to 7
// have defaults while color at 8 has none; a list of 11 reports 13, as role is the next required
// field. Integer fields refuse 47833.0 as a wrong type but 70000 as a wrong value. When several
// required fields are missing, the first in order is named.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordReaderFailures,
    testing::Values(
        FailureCase{"layout_no_selected", R"({"devices":[],"activeDeviceId":""})", "missing field `selectedScreenId`"},
        FailureCase{"layout_none_of_three", "{}", "missing field `devices`"},
        FailureCase{"layout_short_array", R"([[],""])", "invalid length 2, expected struct LayoutState with 20 elements"},
        FailureCase{"layout_input_mode_null", "{" + kLayoutHead + R"(,"inputMode":null})",
                    "invalid type: null, expected a string"},
        FailureCase{"layout_port_too_big", "{" + kLayoutHead + R"(,"transportPort":70000})",
                    "invalid value: integer `70000`, expected u16"},
        FailureCase{"layout_port_negative", "{" + kLayoutHead + R"(,"transportPort":-1})",
                    "invalid value: integer `-1`, expected u16"},
        FailureCase{"layout_port_float", "{" + kLayoutHead + R"(,"transportPort":47833.0})",
                    "invalid type: floating point `47833.0`, expected u16"},
        FailureCase{"layout_flag_string", "{" + kLayoutHead + R"(,"clipboardSync":"true"})",
                    "invalid type: string \"true\", expected a boolean"},
        FailureCase{"layout_devices_map", R"({"devices":{},"activeDeviceId":"","selectedScreenId":""})",
                    "invalid type: map, expected a sequence"},
        FailureCase{"layout_string", R"("layout")", "invalid type: string \"layout\", expected struct LayoutState"},
        FailureCase{"layout_duplicate", "{" + kLayoutHead + R"(,"language":"en","language":"cn"})",
                    "duplicate field `language`"},
        FailureCase{"layout_nested_duplicate", "{" + kLayoutHead + R"(,"modifierMap":{"alt":"alt","alt":"meta"}})",
                    "duplicate field `alt`"},
        FailureCase{"layout_bom", "\xEF\xBB\xBF{" + kLayoutHead + "}", "unexpected byte-order mark"},
        FailureCase{"device_array_5", R"(["a","A","w","h",1])", "invalid length 8, expected struct Device with 16 elements"},
        FailureCase{"device_array_3", R"(["a","A","w"])", "invalid length 3, expected struct Device with 16 elements"},
        FailureCase{"device_array_9", R"(["a","A","w","h",1,2,"k",1,"#0"])",
                    "invalid length 9, expected struct Device with 16 elements"},
        FailureCase{"device_array_11", R"(["a","A","w","h",1,2,"k",1,"#0",true,false])",
                    "invalid length 13, expected struct Device with 16 elements"},
        FailureCase{"device_array_14", R"(["a","A","w","h",1,2,"k",1,"#0",true,false,false,0,"local"])",
                    "invalid length 15, expected struct Device with 16 elements"},
        FailureCase{"device_capital_id",
                    R"({"Id":"a","name":"A","platform":"w","host":"h","color":"#0","online":true,"role":"r","screens":[]})",
                    "missing field `id`"},
        FailureCase{"device_number", "5", "invalid type: integer `5`, expected struct Device"},
        FailureCase{"screen_array_4", R"(["s","d","n",1])", "invalid length 4, expected struct Screen with 9 elements"},
        FailureCase{"screen_x_fraction", R"(["s","d","n",1.5,0,1,1,1,true])",
                    "invalid type: floating point `1.5`, expected i32"},
        FailureCase{"screen_width_huge", R"(["s","d","n",0,0,3000000000,1,1,true])",
                    "invalid value: integer `3000000000`, expected i32"},
        FailureCase{"controller_no_paired_at", R"({"id":"a","name":"","host":"","ip":"","transportPublicKey":"k","clusterId":"c"})",
                    "missing field `pairedAtMs`"},
        FailureCase{"controller_array_5", R"(["a","n","h","i","k"])",
                    "invalid length 6, expected struct PairedController with 8 elements"},
        FailureCase{"controller_array_4", R"(["a","n","h","i"])",
                    "invalid length 4, expected struct PairedController with 8 elements"},
        FailureCase{"controller_negative_time", R"(["a","n","h","i","k",1,"c",-5])",
                    "invalid value: integer `-5`, expected u64"},
        FailureCase{"controller_fraction_time", R"(["a","n","h","i","k",1,"c",1.5])",
                    "invalid type: floating point `1.5`, expected u64"},
        FailureCase{"modifiers_number", R"({"control":1})", "invalid type: integer `1`, expected a string"},
        FailureCase{"modifiers_string", R"("meta")", "invalid type: string \"meta\", expected struct ModifierMap"},
        FailureCase{"hotkeys_five", R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
        FailureCase{"hotkeys_string", R"("alt+left")",
                    "invalid type: string \"alt+left\", expected struct ScreenSwitchHotkeys"}),
    [](const testing::TestParamInfo<FailureCase>& param_info) { return std::string(param_info.param.name); });

TEST(LayoutJson, TextReaderRefusesTrailingContentAndInvalidText) {
  std::string good = "{" + kLayoutHead + "}";
  // White space after the value is allowed, but a second value or any other text is not.
  EXPECT_TRUE(deserialize_layout_state_text(good + " \n\t").ok());
  EXPECT_FALSE(deserialize_layout_state_text(good + " x").ok());
  EXPECT_FALSE(deserialize_layout_state_text(good + good).ok());
  // In a raw string \xff stays as four characters, so the reader meets a backslash escape that
  // JSON does not define.
  EXPECT_FALSE(deserialize_layout_state_text(R"({"devices":[],"activeDeviceId":"\xff","selectedScreenId":""})").ok());
  EXPECT_FALSE(deserialize_layout_state_text("").ok());
}

TEST(LayoutJson, ValueReaderKeepsLastRepeatedKey) {
  // Parsing has already dropped the first "language" when the reader gets the value, so the
  // duplicate error of the text reader cannot arise here.
  Json value = Json::parse("{" + kLayoutHead + R"(,"language":"en","language":"cn"})");
  auto read = deserialize_layout_state(value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->language, "cn");
}

TEST(LayoutJson, ValueReaderArrayOf21ValidFieldsFails) {
  LayoutState layout = sample_layout();
  Json positional = Json::array();
  Json object = layout_state_json(layout);
  for (auto& [key, value] : object.items()) {
    positional.push_back(value);
    if (key == "clusterId") positional.push_back("secret");
  }
  ASSERT_EQ(positional.size(), 20u);
  EXPECT_TRUE(deserialize_layout_state(positional).ok());
  // All 20 fields are valid, so only the surplus element can cause this error, and its wording
  // differs from that of a list that is too short.
  positional.push_back(1);
  EXPECT_EQ(deserialize_layout_state(positional).error(), "invalid length 21, expected fewer elements in array");
}

TEST(LayoutJson, SmallRecordsDefaultEveryField) {
  struct Case {
    const char* text;
    ModifierMap expected;
  };
  // No field is required in this record, so both {} and [] give the defaults. With ["alt"] only
  // the first place changes, and an unknown key such as "other" is skipped whatever its type.
  for (const Case& c : {Case{"{}", {}}, Case{"[]", {}}, Case{R"(["alt"])", {"alt", "same", "control"}},
                        Case{R"({"meta":"alt","other":5})", {"meta", "same", "alt"}}}) {
    auto read = deserialize_modifier_map_text(c.text);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  auto hotkeys = deserialize_screen_switch_hotkeys_text(R"(["a","b","c","d"])");
  ASSERT_TRUE(hotkeys.ok());
  EXPECT_EQ(*hotkeys, (ScreenSwitchHotkeys{"a", "b", "c", "d"}));
  EXPECT_EQ(deserialize_screen_switch_hotkeys_text("{}").value(), default_screen_switch_hotkeys());
}

TEST(LayoutJson, ControllerDefaultsAndRoundTrip) {
  // Only protocolVersion is left out, the one field of this record with a default. The empty
  // strings are accepted as given.
  auto read = deserialize_paired_controller_text(
      R"({"id":"a","name":"","host":"","ip":"","transportPublicKey":"k","clusterId":"c","pairedAtMs":1700000000000,"x":[1]})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->protocolVersion, 1);
  EXPECT_EQ(read->pairedAtMs, 1'700'000'000'000u);
  // Written, parsed and read as a value, so the round trip covers the value reader and not the
  // text reader used above.
  auto again = deserialize_paired_controller(Json::parse(paired_controller_json(*read).dump()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *read);
}

TEST(LayoutJson, ArgumentReaderNamesArgumentAndCommand) {
  EXPECT_EQ(parse_layout_argument(Json::object()).error(), "command save_layout missing required key layout");
  // The outer braces make an object with the key "layout". Its value is a list of two elements,
  // which lacks the third required field.
  Json arguments = {{"layout", Json::array({Json::array(), ""})}};
  EXPECT_EQ(parse_layout_argument(arguments).error(),
            "invalid args `layout` for command `save_layout`: invalid length 2, expected struct LayoutState with 20 elements");
}

TEST(LayoutJson, ReadersFailWhenTheGeneratorFails) {
  platform::fake::FakeRandom random;
  random.fail_with("failed to read random bytes: no entropy");
  // The text has neither clusterId nor pairSecret, so the reader needs random bytes. The
  // generator's error must come out unchanged, with no layout built on weak or empty credentials.
  auto read = deserialize_layout_state_text("{" + kLayoutHead + "}", random);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "failed to read random bytes: no entropy");
}

}  // namespace
}  // namespace velto::layout
