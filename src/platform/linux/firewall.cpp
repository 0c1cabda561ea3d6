#include <mutex>
#include <system_error>
#include <unistd.h>

#include <filesystem>

#include "common/log.hpp"
#include "platform/elevation.hpp"
#include "platform/firewall.hpp"

namespace velto::platform {
namespace {

class LinuxFirewallRule final : public FirewallRule {
 public:
  Result<bool> is_process_elevated() const override { return platform::is_process_elevated(); }

  std::optional<std::string> executable_path() const override {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path.string();
  }

  // Linux firewalls (nftables, ufw, firewalld) belong to the administrator; adding a rule behind
  // their back would surprise more people than it helps.
  FirewallOutcome replace_inbound_udp_rule(const std::string& rule_name, const std::string&) override {
    std::call_once(logged_, [&] {
      log::get(log::kLib)->info(
          "leaving the firewall to the user: no rule \"{}\" is added on Linux; if LAN peers cannot find this "
          "device, allow Velto through the firewall for all networks",
          rule_name);
    });
    return FirewallOutcome::left_to_user;
  }

 private:
  std::once_flag logged_;
};

}  // namespace

FirewallRule& system_firewall_rule() {
  static LinuxFirewallRule rule;
  return rule;
}

}  // namespace velto::platform
