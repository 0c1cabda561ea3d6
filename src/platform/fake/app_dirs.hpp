// Application folders under a root the test owns (usually a TempDir).
#pragma once

#include "platform/app_dirs.hpp"

namespace velto::platform::fake {

// Builds its folders by joining names onto the root and creates none of them on disk.
class FakeAppDirs final : public AppDirs {
 public:
  // exe_ reads the member root_, not the moved-from parameter; that works because root_ is
  // declared first and so initialised first.
  explicit FakeAppDirs(std::filesystem::path root) : root_(std::move(root)), exe_(root_ / "bin" / "velto") {}
  Result<std::filesystem::path> config_dir() const override { return root_ / "config" / kAppIdentifier; }
  Result<std::filesystem::path> data_dir() const override { return root_ / "data" / kAppIdentifier; }
  Result<std::filesystem::path> log_dir() const override { return root_ / "state" / kAppIdentifier / "logs"; }
  Result<std::filesystem::path> executable_path() const override {
    // An empty cause means no failure, so fail_executable_path("") brings back the path last set.
    if (!exe_error_.empty()) return fail(exe_error_);
    return exe_;
  }
  void set_executable_path(std::filesystem::path exe) { exe_ = std::move(exe); }
  void fail_executable_path(std::string cause) { exe_error_ = std::move(cause); }

 private:
  std::filesystem::path root_;
  std::filesystem::path exe_;
  std::string exe_error_;
};

}  // namespace velto::platform::fake
