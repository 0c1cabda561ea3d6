/*
 * Manages the desktop entry that starts the program at login, and builds the text of its
 * application menu entry. Writing and reading an entry mirror each other: quoting an Exec argument
 * applies the Exec rules and then the string escape, and reading undoes them in reverse order.
 * XdgAutostart works on one entry file in a given folder, while the system version finds the
 * executable and folder anew for each call and delegates to it. The takeover step reads an
 * existing entry and rewrites it for the current executable only when the program it names is gone
 * or runs from a build tree.
 */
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

namespace {

// A string value of an entry: a backslash is written as two.
std::string escape_entry_string(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Undoes the escapes of a string value: \s, \n, \t, \r and \\.
std::string unescape_entry_string(std::string_view value) {
  std::string plain;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      plain += value[i];
      continue;
    }
    switch (const char next = value[++i]) {
      case 's': plain += ' '; break;
      case 'n': plain += '\n'; break;
      case 't': plain += '\t'; break;
      case 'r': plain += '\r'; break;
      default: plain += next;
    }
  }
  return plain;
}

}  // namespace

// One backslash in the path ends up as four: two from the quoting, each doubled by the escape. A
// dollar sign becomes two backslashes and the sign, and "100%" becomes "100%%", since a single
// percent sign starts a field code.
std::string quote_exec_argument(std::string_view argument) {
  // The quoting rule of Exec first, then the string escape of the entry's values, which doubles
  // every backslash the first step wrote.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return escape_entry_string(quoted);
}

// A newline in the path would end the Exec line and let the rest be read as further keys, so
// enable checks this before writing.
Status check_entry_path(const fs::path& path) {
  const std::string text = path.string();
  for (char c : text) {
    // Without the cast, bytes of non-ASCII characters could be negative where char is signed and
    // be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the program's path " + text + " holds a control character");
    }
  }
  return success();
}

// Takes the first Exec line and returns its program without the arguments. For Exec="/opt/a
// b/velto" -x the result is /opt/a b/velto. None means there is no such line, or it holds only
// spaces.
std::optional<fs::path> entry_program(std::string_view entry_text) {
  std::size_t start = 0;
  while (start < entry_text.size()) {
    std::size_t end = entry_text.find('\n', start);
    // The last line may lack a newline; its end is then the end of the text.
    if (end == std::string_view::npos) end = entry_text.size();
    const std::string_view line = entry_text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("Exec=")) continue;
    const std::string exec = unescape_entry_string(line.substr(5));
    std::string program;
    std::size_t i = exec.find_first_not_of(' ');
    if (i == std::string::npos) return std::nullopt;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        // Skipping the backslash takes the next character literally, so an escaped quote does not
        // end the program name.
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        program += exec[i];
      }
    } else {
      // With no space after the program, find gives npos and substr stops at the end of the text.
      program = exec.substr(i, exec.find(' ', i) - i);
    }
    std::string plain;
    for (std::size_t k = 0; k < program.size(); ++k) {
      plain += program[k];
      // Only a doubled percent sign is folded into one; a single one stays as it is.
      if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    }
    return fs::path(plain);
  }
  return std::nullopt;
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

std::string application_entry_text(const fs::path& executable, const fs::path& icon) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velto\n"
         "Exec=" +
         quote_exec_argument(executable.string()) +
         "\n"
         "Icon=" +
         escape_entry_string(icon.string()) +
         "\n"
         "Terminal=false\n"
         "Categories=Utility;\n"
         "StartupWMClass=" +
         kWindowClass + "\n";
}

// Climbs from the program's folder to the root, looking for CMake's cache file. For
// /src/build/bin/velto it tries /src/build/bin, /src/build, /src and /. A folder that cannot be
// examined counts as having none.
bool runs_from_build_tree(const fs::path& program) {
  std::error_code ignored;
  const fs::path absolute = fs::absolute(program, ignored).lexically_normal();
  for (fs::path folder = absolute.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder / "CMakeCache.txt", ignored)) return true;
    // The root is its own parent, so without this stop the climb would never end.
    if (folder == folder.root_path()) break;
  }
  return false;
}

// Returns the program that was replaced, or an empty optional when the entry was left alone. It
// fails only when the new entry cannot be written.
Result<std::optional<fs::path>> take_over_autostart_entry(const fs::path& autostart_dir, const fs::path& executable) {
  // A build-tree copy never claims the entry, or a developer's run would displace the installed
  // program.
  if (runs_from_build_tree(executable)) return std::optional<fs::path>();
  XdgAutostart entry(executable, autostart_dir);
  const std::optional<std::string> text = read_whole_file(entry.entry_path());
  if (!text) return std::optional<fs::path>();
  std::optional<fs::path> program = entry_program(*text);
  // A bare command name is resolved through PATH at login, so its file cannot be checked here and
  // the entry stays.
  if (!program || !program->is_absolute() || *program == executable) return std::optional<fs::path>();
  std::error_code error;
  // Only a definite absence counts as gone; an error such as a denied folder leaves the entry
  // untouched.
  const bool gone = !fs::exists(*program, error) && !error;
  if (!gone && !runs_from_build_tree(*program)) return std::optional<fs::path>();
  if (auto written = entry.enable(); !written) return written.failure();
  return program;
}

XdgAutostart::XdgAutostart(fs::path executable, fs::path autostart_dir)
    : executable_(std::move(executable)), entry_(std::move(autostart_dir) / (std::string(kAppIdentifier) + ".desktop")) {}

Status XdgAutostart::enable() {
  if (auto checked = check_entry_path(executable_); !checked) return checked;
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return fail("failed to create " + entry_.parent_path().string() + ": " + ec.message());
  // Goes through replace_file, so a login never reads a half-written entry, and enabling again
  // simply rewrites it.
  return replace_file(entry_, autostart_entry_text(executable_), 0644);
}

Status XdgAutostart::disable() {
  std::error_code ec;
  // Removing a missing file is no error, so disabling twice succeeds.
  fs::remove(entry_, ec);
  if (ec) return fail("failed to remove " + entry_.string() + ": " + ec.message());
  return {};
}

Result<bool> XdgAutostart::is_enabled() const {
  std::error_code ec;
  // Looks at the entry itself without following links, so a symbolic link does not count as
  // enabled. A missing entry means false rather than a failure, and the text is not read.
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
  // Built afresh on each call, so nothing is cached and a failed lookup can succeed later. The
  // executable's failure is reported before the folder's.
  Result<XdgAutostart> resolve() const {
    auto executable = dirs_.executable_path();
    if (!executable) return executable.failure();
    auto dir = xdg_autostart_dir();
    if (!dir) return dir.failure();
    return XdgAutostart(*executable, *dir);
  }

  // Borrowed, not owned: the AppDirs passed to make_system_autostart must outlive the object it
  // returns.
  const AppDirs& dirs_;
};

}  // namespace

std::unique_ptr<Autostart> make_system_autostart(const AppDirs& dirs) { return std::make_unique<SystemAutostart>(dirs); }

}  // namespace velto::platform
