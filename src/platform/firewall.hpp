// The inbound firewall rule that lets peers reach the discovery port.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velto::platform {

enum class FirewallOutcome {
  added,         // the rule was replaced
  failed,        // the tool could not run or reported a failure
  left_to_user,  // this platform leaves the firewall to the user (and said so in the log)
};

class FirewallRule {
 public:
  virtual ~FirewallRule() = default;
  // Whether this process may change the firewall; an error text counts as not elevated.
  virtual Result<bool> is_process_elevated() const = 0;
  // The running executable's full path, or none when it cannot be read.
  virtual std::optional<std::string> executable_path() const = 0;
  // Deletes the inbound rule of that name (whatever the outcome), then adds it again as an
  // inbound UDP allow rule for the program on every profile.
  virtual FirewallOutcome replace_inbound_udp_rule(const std::string& rule_name, const std::string& program) = 0;
};

// The two command lines that replace the rule with the Windows tool "netsh".
std::vector<std::string> netsh_delete_rule_command(const std::string& rule_name);
std::vector<std::string> netsh_add_rule_command(const std::string& rule_name, const std::string& program);

// Linux: elevated means an effective user id of 0; the rule is left to the user, which is logged
// once per process.
FirewallRule& system_firewall_rule();

}  // namespace velto::platform
