// Environment values and a hostname command result set by the test.
#pragma once

#include <map>

#include "platform/machine_name.hpp"

namespace velto::platform::fake {

// Answers come from stored values, so no real environment is read and no command is run. A setter
// takes effect at the next query.
class FakeMachineNameSources final : public MachineNameSources {
 public:
  std::optional<std::string> environment(const std::string& name) const override {
    auto it = environment_.find(name);
    // A name never set gives none, while one set to an empty text gives that text, so the two stay
    // apart.
    if (it == environment_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<CommandOutput> run_hostname() const override {
    // Counted before the answer is returned, so a run that yields none counts too.
    ++hostname_runs_;
    return hostname_;
  }
  void set_environment(const std::string& name, std::string value) { environment_[name] = std::move(value); }
  void set_hostname(std::optional<CommandOutput> output) { hostname_ = std::move(output); }
  int hostname_runs() const { return hostname_runs_; }

 private:
  std::map<std::string, std::string> environment_;
  std::optional<CommandOutput> hostname_;
  mutable int hostname_runs_ = 0;
};

}  // namespace velto::platform::fake
