// Opening an address or a folder with the desktop's default program: xdg-open, found by absolute
// path and started with an argument vector (never through a shell). The child is never waited for
// and leaves no zombie behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace velto::platform {

class ExternalOpener {
 public:
  virtual ~ExternalOpener() = default;
  // Starts the opener with `target` as its only argument; fails with the system's message when it
  // cannot be started.
  virtual Status open(std::string_view target) = 0;
};

// The first executable "xdg-open" in the folders of $PATH that are absolute, else /usr/bin/xdg-open
// when it exists.
Result<std::filesystem::path> find_xdg_open();

class XdgOpener final : public ExternalOpener {
 public:
  // Empty: look xdg-open up on every call.
  explicit XdgOpener(std::filesystem::path program = {}) : program_(std::move(program)) {}
  Status open(std::string_view target) override;

 private:
  std::filesystem::path program_;
};

// Starts `program` with argv {program, target} in a grandchild (so the system reaps it), reaping the
// intermediate child at once; the exec failure, if any, comes back through a close-on-exec pipe.
Status spawn_detached(const std::filesystem::path& program, std::string_view target);

}  // namespace velto::platform
