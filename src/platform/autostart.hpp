// Launch at login for the current user: enable, disable and read the entry that starts the program
// with "--velto-autostart" when the user signs in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace velto::platform {

inline constexpr const char* kAutostartArgument = "--velto-autostart";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() const = 0;
};

// The XDG autostart entry "com.qorin.velto.desktop" in `autostart_dir`, whose Exec line quotes
// `executable` and passes "--velto-autostart".
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path executable, std::filesystem::path autostart_dir);
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() const override;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path executable_;
  std::filesystem::path entry_;
};

class AppDirs;

// The entry of the running executable in xdg_autostart_dir(), both resolved at every call (a
// failure to resolve either is the call's failure).
std::unique_ptr<Autostart> make_system_autostart(const AppDirs& dirs);

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
Result<std::filesystem::path> xdg_autostart_dir();
// The desktop entry's text for the executable.
std::string autostart_entry_text(const std::filesystem::path& executable);
// An Exec argument quoted by the desktop-entry rules: in double quotes, with `"`, `` ` ``, `$` and
// `\` escaped by a backslash, and `%` doubled.
std::string quote_exec_argument(std::string_view argument);

}  // namespace velto::platform
