// What the main window's page may reach, decided without a toolkit: the page comes only from our own
// scheme, navigations and frames stay there, and the bridge takes messages only from our pages. The
// shell's own operations (the window's theme, the updater, the relaunch) are an allow-list granted to
// the window "main"; the program's commands stand outside that list but still need one of our pages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace velto::shell {

// The page is served from "velto://app/": a custom scheme registered as secure, as WebKit refuses
// to serve an http origin of its own.
inline constexpr std::string_view kAppScheme = "velto";
inline constexpr std::string_view kAppOrigin = "velto://app";
inline constexpr std::string_view kAppStartUri = "velto://app/index.html";

// The security policy of every page served from our scheme: our own files only, no inline or
// evaluated script, no frames, no plugins, no form posts, no other origin to talk to.
inline constexpr std::string_view kAppContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Whether the URI lies on our origin ("velto://app" followed by nothing, "/", "?" or "#").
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

// Whether the page may call this shell operation: granted to the window "main" and our pages only.
Status check_shell_operation(std::string_view window_label, std::string_view page_uri, std::string_view operation);

}  // namespace velto::shell
