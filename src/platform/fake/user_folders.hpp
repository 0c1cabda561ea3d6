// User folders the test names (or leaves unresolved).
#pragma once

#include "platform/user_folders.hpp"

namespace velto::platform::fake {

// Both folders are fixed at construction and returned as given, with no check that they exist on
// disk. They are independent: one may be none while the other is set.
class FakeUserFolders final : public UserFolders {
 public:
  FakeUserFolders(std::optional<std::filesystem::path> downloads, std::optional<std::filesystem::path> desktop)
      : downloads_(std::move(downloads)), desktop_(std::move(desktop)) {}
  std::optional<std::filesystem::path> downloads_dir() const override { return downloads_; }
  std::optional<std::filesystem::path> desktop_dir() const override { return desktop_; }

 private:
  std::optional<std::filesystem::path> downloads_;
  std::optional<std::filesystem::path> desktop_;
};

}  // namespace velto::platform::fake
