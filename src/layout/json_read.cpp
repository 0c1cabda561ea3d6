/*
 * Turns JSON text or a JSON value into layout records and words the failures. A table per record
 * lists key, whether it is required, and a function that stores the value; read_record walks a
 * value against such a table, and nested rows call the reader of the inner record, so a layout is
 * read down through devices to screens. The text readers parse first, keeping repeated keys, then
 * use the same value readers. Reading stops at the first failure, whose message passes up
 * unchanged until parse_layout_argument puts a prefix before it.
 */
#include <functional>
#include <limits>
#include <vector>

#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "layout/json_dom.hpp"

namespace velto::layout {
namespace {

// What a value is, in the words of the failure messages.
std::string describe(const Json& value) {
  // The replace handler keeps dump() from throwing on a string that is not UTF-8, so a message can
  // still be built. dump() adds the quotes of a string itself.
  auto text = [&] { return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); };
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + text() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + text() + "`";
    case Json::value_t::number_float:
      return "floating point `" + text() + "`";
    case Json::value_t::string:
      return "string " + text();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unit";
  }
}

Failure invalid_type(const Json& value, std::string_view expected) { return fail(invalid_type_text(value, expected)); }

// For a value of the right JSON type that is out of range: the number 70000 for a u16 field ends
// here, while the string "70000" goes to invalid_type.
Failure invalid_value(const Json& value, std::string_view expected) {
  return fail("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

Failure invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Status read_into(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get_ref<const std::string&>();
  return success();
}

Status read_into(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return success();
}

// Range-checked read into Int, without wrapping or rounding. 3.0 is a floating-point value to
// nlohmann and fails as a type error, and so does an integer too large for 64 bits, which its
// parser stores as a double.
template <class Int>
Status read_integer(const Json& value, Int& out, std::string_view name) {
  using Limits = std::numeric_limits<Int>;
  // Tested first because is_number_integer() is also true for unsigned values: 2^63 read as
  // int64_t would turn negative, and a valid u64 would be refused.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(Limits::max())) return invalid_value(value, name);
    out = static_cast<Int>(number);
    return success();
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // The number >= 0 guard matters for signed targets: -5 is a valid i32, but cast to uint64_t it
    // becomes 18446744073709551611 and would exceed the maximum. For u16 and u64 the minimum is 0,
    // so -1 fails the first test.
    if (number < static_cast<std::int64_t>(Limits::min()) ||
        (number >= 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(Limits::max()))) {
      return invalid_value(value, name);
    }
    out = static_cast<Int>(number);
    return success();
  }
  return invalid_type(value, name);
}

Status read_into(const Json& value, std::uint16_t& out) { return read_integer(value, out, "u16"); }
Status read_into(const Json& value, std::uint64_t& out) { return read_integer(value, out, "u64"); }
Status read_into(const Json& value, std::int32_t& out) { return read_integer(value, out, "i32"); }

Status read_into(const Json& value, double& out) {
  // Integers count as numbers too, so a scale of 1 reads as 1.0.
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return success();
}

// One row of a record's table. Its place in the table is also the field's position in the array
// form, so moving a row changes how arrays are read.
template <class Record>
struct Field {
  const char* key;
  bool required;
  std::function<Status(const Json&, Record&)> read;
};

// A field read straight into a member of the record.
template <class Record, class Member>
Field<Record> member(const char* key, bool required, Member Record::*slot) {
  // The member's type picks the read_into overload at compile time; a member of a new type needs
  // an overload of its own.
  return {key, required, [slot](const Json& value, Record& record) { return read_into(value, record.*slot); }};
}

// A field read by another reader (a nested record or a list of records).
template <class Record, class Member, class Reader>
Field<Record> nested(const char* key, bool required, Member Record::*slot, Reader reader) {
  // The slot is assigned after the inner reader has succeeded, so a failure leaves it at its
  // default.
  return {key, required, [slot, reader](const Json& value, Record& record) -> Status {
            auto read = reader(value);
            if (!read) return read.failure();
            record.*slot = std::move(*read);
            return success();
          }};
}

// Makes a reader that applies the element reader to an array in order. An empty array gives an
// empty vector; the first bad element fails the whole list with its own message, without its
// index.
template <class Element>
auto list_of(Result<Element> (*reader)(const Json&)) {
  return [reader](const Json& value) -> Result<std::vector<Element>> {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<Element> elements;
    elements.reserve(value.size());
    for (const auto& item : value) {
      auto element = reader(item);
      if (!element) return element.failure();
      elements.push_back(std::move(*element));
    }
    return elements;
  };
}

struct RecordNames {
  const char* expecting;   // "struct Device"
  const char* positional;  // "struct Device with 16 elements"
};

// A record together with the table rows that were given, so that a caller can tell an absent field
// from one given as an empty string.
template <class Record>
struct ReadRecord {
  // Value-initialised: an absent optional field keeps the default from the record's own
  // definition.
  Record record{};
  std::vector<bool> present;
};

// Object form (any key order, unknown keys skipped, a known key twice fails) or array form (fields
// by position, trailing absent fields take their defaults).
template <class Record>
Result<ReadRecord<Record>> read_record(const Json& value, const std::vector<Field<Record>>& fields,
                                       const RecordNames& names) {
  ReadRecord<Record> out;
  out.present.assign(fields.size(), false);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t index = 0;
      while (index < fields.size() && it.key() != fields[index].key) ++index;
      // Unknown keys leave before the duplicate test, so one may occur twice without failing.
      if (index == fields.size()) continue;
      // Tested before the second value is read, so a repeated key fails as a duplicate even when
      // its second value is bad too.
      if (out.present[index]) return fail("duplicate field `" + it.key() + "`");
      out.present[index] = true;
      if (auto read = fields[index].read(it.value(), out.record); !read) return read.failure();
    }
    // Runs after the whole object has been read, so a bad value is reported before a missing
    // field. The missing field named is the first one in table order, whatever the order of the
    // keys.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!out.present[i] && fields[i].required) return fail(std::string("missing field `") + fields[i].key + "`");
    }
    return out;
  }
  if (value.is_array()) {
    std::size_t length = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= length) {
        // The number reported is the position of the first required field past the end, which can
        // exceed the array's length: a Device array of four elements passes over the optional
        // positions 4 to 7 and reports 8, the position of color.
        if (fields[i].required) return invalid_length(i, names.positional);
        continue;
      }
      out.present[i] = true;
      if (auto read = fields[i].read(value[i], out.record); !read) return read.failure();
    }
    // Checked last, so a bad value at a known position is reported before the excess. A Device
    // array of 17 good elements fails with length 17.
    if (length > fields.size()) return invalid_length(length, "fewer elements in array");
    return out;
  }
  return invalid_type(value, names.expecting);
}

// For records whose absent fields need nothing beyond their defaults; the presence flags are
// dropped. deserialize_layout_state calls read_record itself because it needs them.
template <class Record>
Result<Record> read_plain_record(const Json& value, const std::vector<Field<Record>>& fields,
                                 const RecordNames& names) {
  auto read = read_record(value, fields, names);
  if (!read) return read.failure();
  return std::move(read->record);
}

// Built once on first use and then shared by reference. The nine rows are all required, so the
// array form must have exactly nine elements.
const std::vector<Field<Screen>>& screen_fields() {
  static const std::vector<Field<Screen>> fields = {
      member("id", true, &Screen::id),         member("deviceId", true, &Screen::deviceId),
      member("name", true, &Screen::name),     member("x", true, &Screen::x),
      member("y", true, &Screen::y),           member("width", true, &Screen::width),
      member("height", true, &Screen::height), member("scale", true, &Screen::scale),
      member("isPrimary", true, &Screen::isPrimary),
  };
  return fields;
}

// The number of rows must agree with the "16 elements" text in deserialize_device. Optional rows
// can be left out of an object, but not out of an array: screens, the last row, is required, so an
// array needs all 16 positions.
const std::vector<Field<Device>>& device_fields() {
  static const std::vector<Field<Device>> fields = {
      member("id", true, &Device::id),
      member("name", true, &Device::name),
      member("platform", true, &Device::platform),
      member("host", true, &Device::host),
      member("transportPort", false, &Device::transportPort),
      member("quicPort", false, &Device::quicPort),
      member("transportPublicKey", false, &Device::transportPublicKey),
      member("protocolVersion", false, &Device::protocolVersion),
      member("color", true, &Device::color),
      member("online", true, &Device::online),
      member("inputReady", false, &Device::inputReady),
      member("upgrading", false, &Device::upgrading),
      member("upgradingUntilMs", false, &Device::upgradingUntilMs),
      member("role", true, &Device::role),
      member("source", false, &Device::source),
      nested("screens", true, &Device::screens, list_of(deserialize_screen)),
  };
  return fields;
}

// protocolVersion may be absent from an object; in an array its position must be filled, because
// required fields follow it.
const std::vector<Field<PairedController>>& paired_controller_fields() {
  static const std::vector<Field<PairedController>> fields = {
      member("id", true, &PairedController::id),
      member("name", true, &PairedController::name),
      member("host", true, &PairedController::host),
      member("ip", true, &PairedController::ip),
      member("transportPublicKey", true, &PairedController::transportPublicKey),
      member("protocolVersion", false, &PairedController::protocolVersion),
      member("clusterId", true, &PairedController::clusterId),
      member("pairedAtMs", true, &PairedController::pairedAtMs),
  };
  return fields;
}

// With no required row, an empty object or an empty array gives the default map.
const std::vector<Field<ModifierMap>>& modifier_map_fields() {
  static const std::vector<Field<ModifierMap>> fields = {
      member("control", false, &ModifierMap::control),
      member("alt", false, &ModifierMap::alt),
      member("meta", false, &ModifierMap::meta),
  };
  return fields;
}

// A partial object is accepted: when it holds left alone, the other three directions keep their
// defaults.
const std::vector<Field<ScreenSwitchHotkeys>>& screen_switch_hotkeys_fields() {
  static const std::vector<Field<ScreenSwitchHotkeys>> fields = {
      member("left", false, &ScreenSwitchHotkeys::left),
      member("right", false, &ScreenSwitchHotkeys::right),
      member("up", false, &ScreenSwitchHotkeys::up),
      member("down", false, &ScreenSwitchHotkeys::down),
  };
  return fields;
}

// Zero-based rows of clusterId and pairSecret in layout_state_fields(). deserialize_layout_state
// uses them to look up presence, so a row inserted or moved ahead of these two means changing the
// constants as well.
constexpr std::size_t kClusterIdField = 5;
constexpr std::size_t kPairSecretField = 6;

// The three required rows come first, so the shortest array accepted has three elements. The
// number of rows must match the "20 elements" text in deserialize_layout_state.
const std::vector<Field<LayoutState>>& layout_state_fields() {
  static const std::vector<Field<LayoutState>> fields = {
      nested("devices", true, &LayoutState::devices, list_of(deserialize_device)),
      member("activeDeviceId", true, &LayoutState::activeDeviceId),
      member("selectedScreenId", true, &LayoutState::selectedScreenId),
      member("inputMode", false, &LayoutState::inputMode),
      member("machineRole", false, &LayoutState::machineRole),
      member("clusterId", false, &LayoutState::clusterId),
      member("pairSecret", false, &LayoutState::pairSecret),
      nested("pairedControllers", false, &LayoutState::pairedControllers, list_of(deserialize_paired_controller)),
      member("clipboardSync", false, &LayoutState::clipboardSync),
      member("fileTransferEnabled", false, &LayoutState::fileTransferEnabled),
      member("language", false, &LayoutState::language),
      member("themeMode", false, &LayoutState::themeMode),
      member("performanceMonitor", false, &LayoutState::performanceMonitor),
      member("transportPortMode", false, &LayoutState::transportPortMode),
      member("transportPort", false, &LayoutState::transportPort),
      member("quicPort", false, &LayoutState::quicPort),
      member("modifierRemap", false, &LayoutState::modifierRemap),
      nested("modifierMap", false, &LayoutState::modifierMap, deserialize_modifier_map),
      member("edgeSwitchHotkey", false, &LayoutState::edgeSwitchHotkey),
      nested("screenSwitchHotkeys", false, &LayoutState::screenSwitchHotkeys, deserialize_screen_switch_hotkeys),
  };
  return fields;
}

// A syntax error returns here before any field is looked at; otherwise the reader gets the parsed
// value, repeated keys included.
template <class Record, class Reader>
Result<Record> from_text(std::string_view text, Reader reader) {
  auto value = detail::parse_keeping_duplicates(text);
  if (!value) return value.failure();
  return reader(*value);
}

}  // namespace

Result<Screen> deserialize_screen(const Json& value) {
  return read_plain_record(value, screen_fields(), {"struct Screen", "struct Screen with 9 elements"});
}

Result<Device> deserialize_device(const Json& value) {
  return read_plain_record(value, device_fields(), {"struct Device", "struct Device with 16 elements"});
}

Result<PairedController> deserialize_paired_controller(const Json& value) {
  return read_plain_record(value, paired_controller_fields(),
                           {"struct PairedController", "struct PairedController with 8 elements"});
}

Result<ModifierMap> deserialize_modifier_map(const Json& value) {
  return read_plain_record(value, modifier_map_fields(), {"struct ModifierMap", "struct ModifierMap with 3 elements"});
}

Result<ScreenSwitchHotkeys> deserialize_screen_switch_hotkeys(const Json& value) {
  return read_plain_record(value, screen_switch_hotkeys_fields(),
                           {"struct ScreenSwitchHotkeys", "struct ScreenSwitchHotkeys with 4 elements"});
}

// Reads the layout, then generates clusterId and pairSecret where they were absent. An empty
// string counts as present and is kept, while null fails as a type error. When the generator
// fails, the whole read fails rather than returning a layout with a default in either field.
Result<LayoutState> deserialize_layout_state(const Json& value, platform::RandomSource& random) {
  auto read = read_record(value, layout_state_fields(), {"struct LayoutState", "struct LayoutState with 20 elements"});
  if (!read) return read.failure();
  // Moves out the record alone; the presence flags in read are still needed below.
  LayoutState layout = std::move(read->record);
  if (!read->present[kClusterIdField]) {
    auto cluster = new_cluster_id(random);
    if (!cluster) return cluster.failure();
    layout.clusterId = std::move(*cluster);
  }
  if (!read->present[kPairSecretField]) {
    // 32 random bytes give 64 hexadecimal digits.
    auto secret = random_hex(32, random);
    if (!secret) return secret.failure();
    layout.pairSecret = std::move(*secret);
  }
  return layout;
}

Result<LayoutState> deserialize_layout_state_text(std::string_view text, platform::RandomSource& random) {
  // The lambda carries random along, since from_text calls its reader with the value alone.
  return from_text<LayoutState>(text, [&random](const Json& value) { return deserialize_layout_state(value, random); });
}
Result<Device> deserialize_device_text(std::string_view text) {
  return from_text<Device>(text, [](const Json& v) { return deserialize_device(v); });
}
Result<Screen> deserialize_screen_text(std::string_view text) {
  return from_text<Screen>(text, [](const Json& v) { return deserialize_screen(v); });
}
Result<PairedController> deserialize_paired_controller_text(std::string_view text) {
  return from_text<PairedController>(text, [](const Json& v) { return deserialize_paired_controller(v); });
}
Result<ModifierMap> deserialize_modifier_map_text(std::string_view text) {
  return from_text<ModifierMap>(text, [](const Json& v) { return deserialize_modifier_map(v); });
}
Result<ScreenSwitchHotkeys> deserialize_screen_switch_hotkeys_text(std::string_view text) {
  return from_text<ScreenSwitchHotkeys>(text, [](const Json& v) { return deserialize_screen_switch_hotkeys(v); });
}

// For null and "struct Device" the text is "invalid type: null, expected struct Device".
std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<LayoutState> parse_layout_argument(const Json& arguments, platform::RandomSource& random) {
  // operator[] on a const value requires the key to exist, so its presence is settled first.
  if (!arguments.is_object() || !arguments.contains("layout")) {
    return fail("command save_layout missing required key layout");
  }
  // A "layout" of null passes the check above and fails in the reader, so the message ends with
  // "invalid type: null, expected struct LayoutState".
  auto layout = deserialize_layout_state(arguments["layout"], random);
  if (!layout) return fail("invalid args `layout` for command `save_layout`: " + layout.error());
  return layout;
}

}  // namespace velto::layout
