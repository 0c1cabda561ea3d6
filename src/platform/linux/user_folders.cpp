/*
 * Finds the user's download and desktop folders from the environment, then from user-dirs.dirs,
 * then from a folder of the usual name in the home. A later source is tried only when the earlier
 * ones gave nothing usable, and a configured value is usable when it is absolute and is not the
 * home folder itself. Variables are read through a lookup function given to the constructor.
 */
#include "platform/user_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// One value of user-dirs.dirs: `NAME="$HOME/dir"` or `NAME="/abs/dir"`, with \-escapes.
std::optional<std::string> user_dirs_value(const fs::path& file, const std::string& variable, const std::string& home) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // The comparison includes the equals sign, so a longer name that starts with the same letters
    // does not match.
    if (line.compare(start, variable.size() + 1, variable + "=") != 0) continue;
    std::string_view rest = std::string_view(line).substr(start + variable.size() + 1);
    if (rest.size() < 2 || rest.front() != '"') continue;
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0) {
      if (home.empty()) continue;
      // Drops the five characters of $HOME: with home /home/u, "$HOME/Files" becomes
      // /home/u/Files.
      value = home + value.substr(5);
    }
    found = value;  // the last assignment wins, as in a shell
  }
  return found;
}

bool is_home(const fs::path& dir, const std::string& home) {
  // Appending an empty part gives both sides a trailing slash, so /home/u and /home/u/ compare
  // equal.
  return !home.empty() && dir.lexically_normal() / "" == fs::path(home).lexically_normal() / "";
}

}  // namespace

XdgUserFolders::XdgUserFolders(EnvironmentLookup environment) : environment_(std::move(environment)) {}

std::optional<fs::path> XdgUserFolders::downloads_dir() const { return lookup("XDG_DOWNLOAD_DIR", "Downloads"); }
std::optional<fs::path> XdgUserFolders::desktop_dir() const { return lookup("XDG_DESKTOP_DIR", "Desktop"); }

std::optional<fs::path> XdgUserFolders::lookup(const std::string& variable, const char* fallback_name) const {
  auto absolute = [](const std::optional<std::string>& text) { return text && !text->empty() && text->front() == '/'; };
  const auto home_value = environment_("HOME");
  const std::string home = absolute(home_value) ? *home_value : std::string();
  auto usable = [&](const std::optional<std::string>& text) -> std::optional<fs::path> {
    // xdg-user-dirs points a folder at the home to switch it off, so such a value leads on to the
    // next source.
    if (!absolute(text) || is_home(*text, home)) return std::nullopt;
    return fs::path(*text);
  };

  if (auto from_environment = usable(environment_(variable))) return from_environment;
  const auto config_home = environment_("XDG_CONFIG_HOME");
  std::optional<fs::path> config;
  if (absolute(config_home)) config = fs::path(*config_home);
  else if (!home.empty()) config = fs::path(home) / ".config";
  if (config) {
    if (auto from_file = usable(user_dirs_value(*config / "user-dirs.dirs", variable, home))) return from_file;
  }
  if (home.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path fallback = fs::path(home) / fallback_name;
  // Only this guess has to exist on disk; configured paths are returned without a check.
  if (fs::is_directory(fallback, ec)) return fallback;
  return std::nullopt;
}

const UserFolders& system_user_folders() {
  // The object is built once, on first use, but the variables are read again at each lookup.
  static XdgUserFolders folders([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return folders;
}

}  // namespace velto::platform
