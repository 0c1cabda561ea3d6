// The folders of the application (named after its identifier) and the running executable's path.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace velto::platform {

inline constexpr const char* kAppIdentifier = "com.qorin.velto";

class AppDirs {
 public:
  virtual ~AppDirs() = default;
  // Where layout.json and the transport identity live.
  virtual Result<std::filesystem::path> config_dir() const = 0;
  // Per-user data: the key of the secret protector.
  virtual Result<std::filesystem::path> data_dir() const = 0;
  virtual Result<std::filesystem::path> log_dir() const = 0;
  virtual Result<std::filesystem::path> executable_path() const = 0;
};

// XDG base directories: $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_STATE_HOME (else ~/.config,
// ~/.local/share, ~/.local/state) joined with the identifier, logs in "logs" below the state folder;
// the executable from /proc/self/exe.
const AppDirs& system_app_dirs();

// An XDG base folder: the variable when it holds an absolute path, else $HOME joined with the
// fallback ("neither {} nor HOME is set" when neither is usable).
Result<std::filesystem::path> xdg_base_dir(const char* variable, const char* fallback_below_home);

// Creates the folder with its parents and makes the folder itself readable by its owner only (0700).
// Fails with the system's message.
Status create_private_dir(const std::filesystem::path& dir);

}  // namespace velto::platform
