/*
 * Decides, without keeping state, where the page may navigate and which bridge messages are
 * accepted. Each decision about an address rests on comparing its origin with kAppOrigin; shell
 * operations must also pass the permission table, after the sender check.
 */
#include "shell/page_policy.hpp"

#include "shell/desktop_shell.hpp"

namespace velto::shell {

std::string app_start_uri() { return std::string(kAppOrigin) + "/index.html"; }

// The whole origin is compared, not a prefix, so a longer host name that merely begins like ours
// does not match.
bool is_app_uri(std::string_view uri) { return origin_of_url(uri) == kAppOrigin; }

bool navigation_allowed(std::string_view uri, bool main_frame) { return main_frame && is_app_uri(uri); }

Result<BridgeMessage> read_bridge_message(const nlohmann::json& message) {
  if (!message.is_object()) return fail("bridge message must be an object");
  const auto command = message.find("command");
  // get_ptr gives null for a value that is not a string, so a numeric command gets the same answer
  // as a missing one.
  const std::string* text = command == message.end() ? nullptr : command->get_ptr<const std::string*>();
  if (text == nullptr || text->empty()) return fail("bridge message has no command");
  BridgeMessage read;
  read.command = *text;
  // An explicit null counts as missing and keeps the default empty object; an array or text is
  // refused.
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return fail("arguments of " + read.command + " must be an object");
    read.args = *args;
  }
  return read;
}

bool is_shell_operation(std::string_view command) { return command.starts_with("shell:"); }

Status check_bridge_sender(std::string_view window_label, std::string_view page_uri) {
  if (window_label != kMainWindowLabel) return fail("window " + std::string(window_label) + " has no bridge");
  if (!is_app_uri(page_uri)) return fail("messages from " + origin_of_url(page_uri) + " are refused");
  return success();
}

Status check_shell_operation(const PermissionTable& permissions, std::string_view window_label,
                             std::string_view page_uri, std::string_view operation) {
  if (auto sender = check_bridge_sender(window_label, page_uri); !sender) return sender;
  // The table is asked about the origin, so the page's path plays no part.
  if (!permissions.permits(operation, window_label, origin_of_url(page_uri))) {
    return fail(std::string(operation) + " not allowed on window " + std::string(window_label));
  }
  return success();
}

}  // namespace velto::shell
