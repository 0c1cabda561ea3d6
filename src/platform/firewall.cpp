/*
 * Builds the argument lists for deleting and adding an inbound rule with netsh, without running
 * either.
 */
#include "platform/firewall.hpp"

namespace velto::platform {

std::vector<std::string> netsh_delete_rule_command(const std::string& rule_name) {
  // The name and its prefix form one element, so a name with spaces stays one argument.
  return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + rule_name};
}

// netsh accepts several rules of one name, so adding without deleting first would pile up
// duplicates.
std::vector<std::string> netsh_add_rule_command(const std::string& rule_name, const std::string& program) {
  return {"netsh",         "advfirewall", "firewall",    "add",        "rule",        "name=" + rule_name,
          "dir=in",        "action=allow", "program=" + program, "protocol=udp", "profile=any", "enable=yes"};
}

}  // namespace velto::platform
