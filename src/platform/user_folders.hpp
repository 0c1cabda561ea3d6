// The user's own folders that received files go to: Downloads and the desktop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velto::platform {

class UserFolders {
 public:
  virtual ~UserFolders() = default;
  // The Downloads folder; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
  // The desktop folder; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> desktop_dir() const = 0;
};

// The raw value of an environment variable, none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// XDG user folders: $XDG_DOWNLOAD_DIR / $XDG_DESKTOP_DIR from the environment, else from
// "user-dirs.dirs" in $XDG_CONFIG_HOME (else ~/.config); else $HOME/Downloads or $HOME/Desktop when
// that folder exists. Only absolute paths count; a folder that is $HOME itself counts as unset.
// Read afresh on every call.
class XdgUserFolders final : public UserFolders {
 public:
  explicit XdgUserFolders(EnvironmentLookup environment);
  std::optional<std::filesystem::path> downloads_dir() const override;
  std::optional<std::filesystem::path> desktop_dir() const override;

 private:
  std::optional<std::filesystem::path> lookup(const std::string& variable, const char* fallback_name) const;
  EnvironmentLookup environment_;
};

// Over the process's environment.
const UserFolders& system_user_folders();

}  // namespace velto::platform
