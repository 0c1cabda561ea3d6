#include "shell/page_policy.hpp"

#include <array>

#include "shell/desktop_shell.hpp"

namespace velto::shell {
namespace {

constexpr std::array<std::string_view, 5> kGrantedShellOperations = {
    "shell:window_theme", "shell:set_window_theme", "shell:update_check", "shell:update_install", "shell:relaunch"};

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool navigation_allowed(std::string_view uri, bool main_frame) { return main_frame && is_app_uri(uri); }

Result<BridgeMessage> read_bridge_message(const nlohmann::json& message) {
  if (!message.is_object()) return fail("bridge message must be an object");
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    return fail("bridge message has no command");
  }
  BridgeMessage read;
  read.command = command->get<std::string>();
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return fail("arguments of " + read.command + " must be an object");
    read.args = *args;
  }
  return read;
}

bool is_shell_operation(std::string_view command) { return command.starts_with("shell:"); }

Status check_bridge_sender(std::string_view window_label, std::string_view page_uri) {
  if (window_label != kMainWindowLabel) return fail("window " + std::string(window_label) + " has no bridge");
  if (!is_app_uri(page_uri)) return fail("messages from " + std::string(page_uri) + " are refused");
  return success();
}

Status check_shell_operation(std::string_view window_label, std::string_view page_uri, std::string_view operation) {
  if (auto sender = check_bridge_sender(window_label, page_uri); !sender) return sender;
  for (const std::string_view granted : kGrantedShellOperations) {
    if (operation == granted) return success();
  }
  return fail(std::string(operation) + " not allowed on window " + std::string(window_label));
}

}  // namespace velto::shell
