// What the main window's page may reach, decided without a toolkit: the page comes only from our own
// origin, navigations and frames stay there, and the bridge takes messages only from our pages. The
// shell's own operations (the window's theme, the updater, the relaunch) are granted by the
// configuration's permission table; the program's commands stand outside that table but still need
// one of our pages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/app_context.hpp"
#include "shell/embedded_files.hpp"

namespace velto::shell {

// Where the window's page starts.
std::string app_start_uri();

// Whether the URI lies on our origin (kAppOrigin).
bool is_app_uri(std::string_view uri);

// Whether a navigation may go ahead: only the main frame, only to our origin. Links to elsewhere,
// subframes, dropped files (file:), data:, blob: and about: pages are all refused.
bool navigation_allowed(std::string_view uri, bool main_frame);

// One message of the page's bridge: {"command": text, "args": object}.
struct BridgeMessage {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// Reads a message; a missing args is the empty object. Fails with the text the page is answered.
Result<BridgeMessage> read_bridge_message(const nlohmann::json& message);

// The shell's own operations carry this prefix; everything else is a command of the program.
bool is_shell_operation(std::string_view command);

// Whether the page of this window, at this address, may send bridge messages at all.
Status check_bridge_sender(std::string_view window_label, std::string_view page_uri);

// Whether the page may call this shell operation, by the permission table.
Status check_shell_operation(const PermissionTable& permissions, std::string_view window_label,
                             std::string_view page_uri, std::string_view operation);

}  // namespace velto::shell
