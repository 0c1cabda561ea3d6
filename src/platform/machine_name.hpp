// Where this machine's name comes from: environment variables and the "hostname" command.
#pragma once

#include <optional>
#include <string>

namespace velto::platform {

struct CommandOutput {
  int exit_code = 0;
  std::string standard_output;  // raw bytes
};

class MachineNameSources {
 public:
  virtual ~MachineNameSources() = default;
  // The raw value of an environment variable, none when it is not set.
  virtual std::optional<std::string> environment(const std::string& name) const = 0;
  // Runs "hostname" without arguments and waits for it; none when it could not be started.
  virtual std::optional<CommandOutput> run_hostname() const = 0;
};

// getenv and the "hostname" program found on PATH.
const MachineNameSources& system_machine_name_sources();

}  // namespace velto::platform
