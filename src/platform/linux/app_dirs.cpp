/*
 * Resolves the per-user folders from the XDG variables, with HOME as the fallback, and finds the
 * running executable through /proc. The config, data and log lookups share one path: pick the base
 * folder, then append the application's identifier. These lookups create nothing on disk; making a
 * folder and closing it to other users is a separate step.
 */
#include <cstdlib>
#include <system_error>

#include "platform/app_dirs.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
Result<fs::path> xdg_base_dir(const char* variable, const char* fallback_below_home) {
  // An empty or relative value falls through to HOME, just as an unset one does.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(std::string("neither ") + variable + " nor HOME is set");
  return fs::path(home) / fallback_below_home;
}

namespace {

class XdgAppDirs final : public AppDirs {
 public:
  Result<fs::path> config_dir() const override { return below("XDG_CONFIG_HOME", ".config"); }
  Result<fs::path> data_dir() const override { return below("XDG_DATA_HOME", ".local/share"); }
  Result<fs::path> log_dir() const override {
    auto state = below("XDG_STATE_HOME", ".local/state");
    if (!state) return state;
    // Logs sit one level below the application's state folder.
    return *state / "logs";
  }
  Result<fs::path> executable_path() const override {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe;
  }

 private:
  static Result<fs::path> below(const char* variable, const char* fallback) {
    auto base = xdg_base_dir(variable, fallback);
    if (!base) return base;
    return *base / kAppIdentifier;
  }
};

}  // namespace

const AppDirs& system_app_dirs() {
  // Built on first use and kept until the program ends, so callers may hold the reference.
  static XdgAppDirs dirs;
  return dirs;
}

Status create_private_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error here, so the call can be repeated.
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Replaces the mode even on an existing folder, leaving 0700 whatever the umask. Parent folders
  // created on the way keep their default modes.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(ec.message());
  return success();
}

}  // namespace velto::platform
