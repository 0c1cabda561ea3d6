#include <system_error>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/autostart.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

Result<fs::path> xdg_autostart_dir() {
  auto base = xdg_base_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / "autostart";
}

std::string quote_exec_argument(std::string_view argument) {
  // The quoting rule of Exec first, then the string escape of the entry's values, which doubles
  // every backslash the first step wrote.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string autostart_entry_text(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velto\n"
         "Exec=" +
         quote_exec_argument(executable.string()) + " " + kAutostartArgument +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(fs::path executable, fs::path autostart_dir)
    : executable_(std::move(executable)), entry_(std::move(autostart_dir) / (std::string(kAppIdentifier) + ".desktop")) {}

Status XdgAutostart::enable() {
  const std::string path = executable_.string();
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the program's path " + path + " holds a control character");
    }
  }
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return fail("failed to create " + entry_.parent_path().string() + ": " + ec.message());
  return replace_file(entry_, autostart_entry_text(executable_), 0644);
}

Status XdgAutostart::disable() {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return fail("failed to remove " + entry_.string() + ": " + ec.message());
  return {};
}

Result<bool> XdgAutostart::is_enabled() const {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(entry_.string() + ": " + ec.message());
  return fs::is_regular_file(status);
}

namespace {

class SystemAutostart final : public Autostart {
 public:
  explicit SystemAutostart(const AppDirs& dirs) : dirs_(dirs) {}
  Status enable() override {
    auto entry = resolve();
    if (!entry) return entry.failure();
    return entry->enable();
  }
  Status disable() override {
    auto entry = resolve();
    if (!entry) return entry.failure();
    return entry->disable();
  }
  Result<bool> is_enabled() const override {
    auto entry = resolve();
    if (!entry) return entry.failure();
    return entry->is_enabled();
  }

 private:
  Result<XdgAutostart> resolve() const {
    auto executable = dirs_.executable_path();
    if (!executable) return executable.failure();
    auto dir = xdg_autostart_dir();
    if (!dir) return dir.failure();
    return XdgAutostart(*executable, *dir);
  }

  const AppDirs& dirs_;
};

}  // namespace

std::unique_ptr<Autostart> make_system_autostart(const AppDirs& dirs) { return std::make_unique<SystemAutostart>(dirs); }

}  // namespace velto::platform
