// Launch at login for the current user: enable, disable and read the entry that starts the program
// with "--velto-autostart" when the user signs in.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// The class of velto's windows (WM_CLASS), which the menu entry names as StartupWMClass so that
// docks and launchers tie the window to the entry, whatever the program file is called.
inline constexpr const char* kWindowClass = "Velto";
// The application menu's entry "com.qorin.velto.desktop" for the executable, with its icon file.
std::string application_entry_text(const std::filesystem::path& executable, const std::filesystem::path& icon);
// An Exec argument quoted by the desktop-entry rules: in double quotes, with `"`, `` ` ``, `$` and
// `\` escaped by a backslash, and `%` doubled.
std::string quote_exec_argument(std::string_view argument);
// A path an entry may name: one without control characters, which would end or break its line.
// Fails with "the program's path {} holds a control character".
Status check_entry_path(const std::filesystem::path& path);
// The program that an entry's Exec line starts (its first argument, unquoted), or none when the
// entry has no Exec line.
std::optional<std::filesystem::path> entry_program(std::string_view entry_text);

// Whether the program lies inside a CMake build tree (a folder above it holds CMakeCache.txt).
bool runs_from_build_tree(const std::filesystem::path& program);

// Launch at login moves to `executable`, which does not run from a build tree, when the entry in
// `autostart_dir` starts a program that does, or one that is gone. Answers the program the entry
// started before when it was rewritten, none when it was left alone (absent, or another install's).
Result<std::optional<std::filesystem::path>> take_over_autostart_entry(const std::filesystem::path& autostart_dir,
                                                                       const std::filesystem::path& executable);

}  // namespace velto::platform
