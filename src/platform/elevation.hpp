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
  // Starts the program again, elevated, with these arguments. Fails when the approval was
  // declined or the start was blocked.
  virtual Status relaunch_elevated(const std::vector<std::string>& args) = 0;
};

inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// Runs "{pkexec} {program} {args...}" by absolute paths and waits for it: pkexec answers only
// after its prompt, so a declined prompt is seen; a pkexec that cannot be started counts as blocked.
std::unique_ptr<Relauncher> make_pkexec_relauncher(std::filesystem::path program);

}  // namespace velto::platform
