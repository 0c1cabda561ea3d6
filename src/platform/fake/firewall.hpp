// A firewall that records the commands a Windows machine would run, with a chosen outcome.
#pragma once

#include <mutex>

#include "platform/firewall.hpp"

namespace velto::platform::fake {

class FakeFirewallRule final : public FirewallRule {
 public:
  Result<bool> elevated = false;
  std::optional<std::string> path = std::string("/opt/velto/velto");
  int add_exit_code = 0;  // anything but 0 is a failure

  Result<bool> is_process_elevated() const override { return elevated; }
  std::optional<std::string> executable_path() const override { return path; }
  FirewallOutcome replace_inbound_udp_rule(const std::string& rule_name, const std::string& program) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(netsh_delete_rule_command(rule_name));
    commands_.push_back(netsh_add_rule_command(rule_name, program));
    return add_exit_code == 0 ? FirewallOutcome::added : FirewallOutcome::failed;
  }
  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace velto::platform::fake
