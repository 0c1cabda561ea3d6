// Elevation: whether this process runs with the rights to install a system service, and starting
// this program again with those rights for one command-line action. On Linux "elevated" means an
// effective user id of 0, and the relaunch goes through polkit's pkexec, which asks for approval.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velto::platform {

Result<bool> is_process_elevated();

class Relauncher {
 public:
  virtual ~Relauncher() = default;
  // Runs the program again, elevated, with these arguments, and waits for it. Fails when the
  // approval was declined or the start was blocked, and with the elevated program's own error
  // when its action failed.
  virtual Status relaunch_elevated(const std::vector<std::string>& args) = 0;
};

inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// Runs "{approval} {program} {args...}" by absolute paths and waits for it: pkexec answers after its
// prompt and the action, so a declined prompt (exit code 126 or 127) is seen, and so is the
// action's failure (another exit code, its standard error the text); a pkexec that cannot be
// started counts as blocked. Tests pass another approval program.
std::unique_ptr<Relauncher> make_pkexec_relauncher(std::filesystem::path program,
                                                   std::filesystem::path approval = kPkexec);

}  // namespace velto::platform
