// The JSON forms of the layout records: the compact form for the front end (without pairSecret),
// the indented form of layout.json (pairSecret protected), and the readers of both routes: the text
// of layout.json (a key twice fails, a byte-order mark fails) and a JSON value from the front end.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "layout/records.hpp"
#include "platform/random.hpp"
#include "platform/secret_protector.hpp"

namespace velto::layout {

using Json = nlohmann::ordered_json;

// Compact writers (front end). The layout leaves out pairSecret.
Json layout_state_json(const LayoutState& layout);
Json device_json(const Device& device);
Json screen_json(const Screen& screen);
Json paired_controller_json(const PairedController& controller);
Json modifier_map_json(const ModifierMap& map);
Json screen_switch_hotkeys_json(const ScreenSwitchHotkeys& hotkeys);
// Writes "scale": the shortest decimal that reads back, always with a fraction; null when not finite.
void serialize_scale_field(Json& object, double scale);

// The compact text of a record ({"devices":[...],...}, no whitespace).
Result<std::string> serialize_layout_state(const LayoutState& layout);
// The text of layout.json: indented by two spaces, all 20 members, pairSecret protected.
Result<std::string> serialize_layout_file(const LayoutState& layout, platform::SecretProtector& protector);

// Readers of the text of layout.json. pairSecret is taken as it stands.
Result<LayoutState> deserialize_layout_state_text(std::string_view text,
                                                  platform::RandomSource& random = platform::system_random());
Result<Device> deserialize_device_text(std::string_view text);
Result<Screen> deserialize_screen_text(std::string_view text);
Result<PairedController> deserialize_paired_controller_text(std::string_view text);
Result<ModifierMap> deserialize_modifier_map_text(std::string_view text);
Result<ScreenSwitchHotkeys> deserialize_screen_switch_hotkeys_text(std::string_view text);

// Readers of a JSON value from the front end.
Result<LayoutState> deserialize_layout_state(const Json& value,
                                             platform::RandomSource& random = platform::system_random());
Result<Device> deserialize_device(const Json& value);
Result<Screen> deserialize_screen(const Json& value);
Result<PairedController> deserialize_paired_controller(const Json& value);
Result<ModifierMap> deserialize_modifier_map(const Json& value);
Result<ScreenSwitchHotkeys> deserialize_screen_switch_hotkeys(const Json& value);

// The readers' text for a value of another JSON type: "invalid type: {what it is}, expected {}".
std::string invalid_type_text(const Json& value, std::string_view expected);

// The "layout" member of the save_layout arguments, read by the value reader. The failure names the
// argument and the command and ends with the reader's message.
Result<LayoutState> parse_layout_argument(const Json& arguments,
                                          platform::RandomSource& random = platform::system_random());

}  // namespace velto::layout
