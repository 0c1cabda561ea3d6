/*
 * Builds ordered JSON objects from the layout records and turns them into text. Members appear in
 * the order in which the writers add them; a layout calls the device, controller, map and hotkey
 * writers for its inner parts, and a device calls the screen writer. Both text forms pass through
 * dump(), which adjusts the notation of floats afterwards. The two layout routes share
 * layout_members() and differ in indentation and in whether a protected pairSecret is handed in.
 */
#include <cctype>
#include <cmath>
#include <string_view>

#include "layout/json.hpp"

namespace velto::layout {
namespace {

// The JSON writer gives a double that needs an exponent no fraction ("1e+21"); floats are written
// with one, so such a number becomes "1.0e21". Integers never carry an exponent.
std::string with_float_fractions(const std::string& text) {
  constexpr std::string_view kNumberChars = "+-.eE0123456789";
  std::string out;
  out.reserve(text.size());
  // String contents are copied as they are, so a name such as "1e5" keeps its text. escaped marks
  // the character after a backslash: an escaped quote does not end the string, but a quote after
  // an escaped backslash does.
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    // A number starts with a digit or a minus sign. Starting on the other number characters too
    // would catch the last letter of true and write "tru.0e".
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) {
      out += c;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && kNumberChars.find(text[end]) != std::string_view::npos) ++end;
    std::string number = text.substr(i, end - i);
    // "1e+21" splits into "1" and "+21", which become "1.0" and "21" and are joined as "1.0e21".
    // "1.5e-07" already has a fraction and keeps its minus sign, so it comes out unchanged.
    if (auto e = number.find_first_of("eE"); e != std::string::npos) {
      std::string mantissa = number.substr(0, e);
      std::string exponent = number.substr(e + 1);
      if (mantissa.find('.') == std::string::npos) mantissa += ".0";
      if (!exponent.empty() && exponent[0] == '+') exponent.erase(0, 1);
      number = mantissa + "e" + exponent;
    }
    out += number;
    // The loop's ++i then lands on the first character after the number.
    i = end - 1;
  }
  return out;
}

// Every layout text is UTF-8; a string that is not fails the write rather than being altered.
Result<std::string> dump(const Json& value, int indent) {
  try {
    return with_float_fractions(value.dump(indent));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Json list_json(const auto& records, auto writer) {
  // Starts as an array so that an empty list is written as [] and not as null.
  Json list = Json::array();
  for (const auto& record : records) list.push_back(writer(record));
  return list;
}

// The 20 members in declaration order, pairSecret included only when given.
Json layout_members(const LayoutState& layout, const std::string* pair_secret) {
  Json object = Json::object();
  object["devices"] = list_json(layout.devices, device_json);
  object["activeDeviceId"] = layout.activeDeviceId;
  object["selectedScreenId"] = layout.selectedScreenId;
  object["inputMode"] = layout.inputMode;
  object["machineRole"] = layout.machineRole;
  object["clusterId"] = layout.clusterId;
  // The text to write comes from the caller, so the plain layout.pairSecret is not touched here. A
  // null pointer leaves the key out altogether instead of writing it empty.
  if (pair_secret != nullptr) object["pairSecret"] = *pair_secret;
  object["pairedControllers"] = list_json(layout.pairedControllers, paired_controller_json);
  object["clipboardSync"] = layout.clipboardSync;
  object["fileTransferEnabled"] = layout.fileTransferEnabled;
  object["language"] = layout.language;
  object["themeMode"] = layout.themeMode;
  object["performanceMonitor"] = layout.performanceMonitor;
  object["transportPortMode"] = layout.transportPortMode;
  object["transportPort"] = layout.transportPort;
  object["quicPort"] = layout.quicPort;
  object["modifierRemap"] = layout.modifierRemap;
  object["modifierMap"] = modifier_map_json(layout.modifierMap);
  object["edgeSwitchHotkey"] = layout.edgeSwitchHotkey;
  object["screenSwitchHotkeys"] = screen_switch_hotkeys_json(layout.screenSwitchHotkeys);
  return object;
}

}  // namespace

// Stores the double itself; its digits are chosen later by dump(), so 2.0 is written as 2.0 and
// 1e21 as 1.0e21. JSON has no NaN or infinity, hence the null.
void serialize_scale_field(Json& object, double scale) {
  if (std::isfinite(scale)) {
    object["scale"] = scale;
  } else {
    object["scale"] = nullptr;
  }
}

Json screen_json(const Screen& screen) {
  Json object = Json::object();
  object["id"] = screen.id;
  object["deviceId"] = screen.deviceId;
  object["name"] = screen.name;
  object["x"] = screen.x;
  object["y"] = screen.y;
  object["width"] = screen.width;
  object["height"] = screen.height;
  serialize_scale_field(object, screen.scale);
  object["isPrimary"] = screen.isPrimary;
  return object;
}

// upgradingUntilMs, which the reader accepts, is not written, so a device read back from this form
// has that field's default.
Json device_json(const Device& device) {
  Json object = Json::object();
  object["id"] = device.id;
  object["name"] = device.name;
  object["platform"] = device.platform;
  object["host"] = device.host;
  object["transportPort"] = device.transportPort;
  object["quicPort"] = device.quicPort;
  object["transportPublicKey"] = device.transportPublicKey;
  object["protocolVersion"] = device.protocolVersion;
  object["color"] = device.color;
  object["online"] = device.online;
  object["inputReady"] = device.inputReady;
  object["upgrading"] = device.upgrading;
  object["role"] = device.role;
  object["source"] = device.source;
  object["screens"] = list_json(device.screens, screen_json);
  return object;
}

Json paired_controller_json(const PairedController& controller) {
  Json object = Json::object();
  object["id"] = controller.id;
  object["name"] = controller.name;
  object["host"] = controller.host;
  object["ip"] = controller.ip;
  object["transportPublicKey"] = controller.transportPublicKey;
  object["protocolVersion"] = controller.protocolVersion;
  object["clusterId"] = controller.clusterId;
  object["pairedAtMs"] = controller.pairedAtMs;
  return object;
}

Json modifier_map_json(const ModifierMap& map) {
  Json object = Json::object();
  object["control"] = map.control;
  object["alt"] = map.alt;
  object["meta"] = map.meta;
  return object;
}

Json screen_switch_hotkeys_json(const ScreenSwitchHotkeys& hotkeys) {
  Json object = Json::object();
  object["left"] = hotkeys.left;
  object["right"] = hotkeys.right;
  object["up"] = hotkeys.up;
  object["down"] = hotkeys.down;
  return object;
}

// Because the key is absent, deserialize_layout_state generates a new pairSecret for a layout read
// back from this form; it does not restore the one held in layout.
Json layout_state_json(const LayoutState& layout) { return layout_members(layout, nullptr); }

Result<std::string> serialize_layout_state(const LayoutState& layout) { return dump(layout_state_json(layout), -1); }

Result<std::string> serialize_layout_file(const LayoutState& layout, platform::SecretProtector& protector) {
  // Protection comes before any text is built, so a failure returns an error and no file text with
  // the plain secret. The readers do not undo it: a layout read from this text holds the protected
  // form in pairSecret.
  auto protected_secret = protector.protect(layout.pairSecret);
  if (!protected_secret) return fail("failed to protect pair secret: " + protected_secret.error());
  return dump(layout_members(layout, &*protected_secret), 2);
}

}  // namespace velto::layout
