// velto-install: the build-time tool behind `make install` and `make uninstall`.
//   velto-install install FOLDER ICON PROGRAM...
//       puts the programs and the icon (as "velto.png") in a new folder beside FOLDER, which then
//       takes FOLDER's place in one exchange, as an update does (a velto running from the old folder
//       runs on); then writes the application menu's entry $XDG_DATA_HOME/applications/
//       com.qorin.velto.desktop, which starts FOLDER/velto.
//   velto-install uninstall FOLDER
//       removes FOLDER, and the menu's and the launch-at-login entries when they start its velto.
//   velto-install check-release FOLDER VERSION [LIMIT_MS]
//       succeeds when FOLDER is what the updater takes as a release of VERSION (scripts/make-release
//       asks before it signs); its velto is given LIMIT_MS to answer (default the updater's 30 s).
// An existing FOLDER is replaced or removed only when it is an install: it holds the marker file
// that the install writes, or (from an install older than the marker) exactly the files an install
// writes. An empty FOLDER may be installed into.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/autostart.hpp"
#include "updater/update_package.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace velto;

namespace {

constexpr const char* kProgramName = "velto";
constexpr const char* kIconName = "velto.png";
constexpr const char* kMarkerName = updater::kInstallMarkerName;
constexpr std::string_view kMarkerText = updater::kInstallMarkerText;
// What an install wrote before it wrote the marker.
constexpr const char* kOlderInstallFiles[] = {"velto", "velto-input-helper", "velto.png"};

std::string entry_name() { return std::string(platform::kAppIdentifier) + ".desktop"; }

Result<fs::path> install_folder(const std::string& argument) {
  if (argument.empty()) return fail("no install folder given");
  std::error_code error;
  fs::path folder = fs::absolute(argument, error).lexically_normal();
  if (error) return fail("install folder " + argument + ": " + error.message());
  if (folder.filename().empty()) folder = folder.parent_path();  // a trailing slash
  if (folder == folder.root_path()) return fail("the install folder cannot be " + folder.string());
  if (auto checked = platform::check_entry_path(folder); !checked) return checked.failure();
  return folder;
}

bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

bool holds_marker(const fs::path& folder) {
  if (!regular_file(folder / kMarkerName)) return false;
  const std::optional<std::string> text = platform::read_whole_file(folder / kMarkerName);
  return text && *text == kMarkerText;
}

// Exactly the files an install wrote before the marker, each a regular file, velto a program.
bool holds_older_install(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  if (error || names != std::set<std::string>(std::begin(kOlderInstallFiles), std::end(kOlderInstallFiles))) return false;
  for (const std::string& name : names) {
    if (!regular_file(folder / name)) return false;
  }
  const std::optional<std::string> program = platform::read_whole_file(folder / kProgramName);
  return program && program->starts_with("\x7f" "ELF");
}

// A folder may be replaced or removed only when it is an install (the empty folder of a new
// install may be replaced too): anything else is not ours to delete.
Status check_velto_folder(const fs::path& folder, bool empty_allowed) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return fail(folder.string() + " is not a folder");
  if ((empty_allowed && fs::is_empty(folder, error)) || holds_marker(folder) || holds_older_install(folder)) {
    return success();
  }
  return fail(folder.string() + " holds no " + kMarkerName +
              " written by an install, so it is not a Velto install folder; choose another PREFIX");
}

Result<fs::path> applications_dir() {
  auto base = platform::xdg_base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base.failure();
  return *base / "applications";
}

Status copy_into(const fs::path& source, const fs::path& target, mode_t mode) {
  const std::optional<std::string> bytes = platform::read_whole_file(source);
  if (!bytes) return fail("failed to read " + source.string());
  if (auto written = platform::replace_file(target, *bytes, mode); !written) {
    return fail("failed to write " + target.string() + ": " + written.error());
  }
  return success();
}

Status install(const fs::path& folder, const fs::path& icon, const std::vector<fs::path>& programs) {
  std::error_code error;
  const bool replacing = fs::exists(fs::symlink_status(folder, error));
  if (replacing) {
    if (auto ours = check_velto_folder(folder, true); !ours) return ours;
    if (auto replaceable = updater::check_install_replaceable(folder); !replaceable) return replaceable;
  } else {
    fs::create_directories(folder.parent_path(), error);
    if (error) return fail("failed to create " + folder.parent_path().string() + ": " + error.message());
  }
  auto staged = updater::make_staging_dir(folder);
  if (!staged) return staged.failure();
  Status filled = copy_into(icon, *staged / kIconName, 0644);
  if (filled) {
    if (auto marked = platform::replace_file(*staged / kMarkerName, kMarkerText, 0644); !marked) {
      filled = fail("failed to write " + (*staged / kMarkerName).string() + ": " + marked.error());
    }
  }
  for (const fs::path& program : programs) {
    if (filled) filled = copy_into(program, *staged / program.filename(), 0755);
  }
  if (filled) {
    if (replacing) {
      filled = updater::swap_install_folder(folder, *staged);
    } else if (fs::rename(*staged, folder, error); error) {
      filled = fail("failed to move the new install to " + folder.string() + ": " + error.message());
    }
  }
  if (!filled) {
    fs::remove_all(*staged, error);
    return filled;
  }

  auto applications = applications_dir();
  if (!applications) return applications.failure();
  fs::create_directories(*applications, error);
  if (error) return fail("failed to create " + applications->string() + ": " + error.message());
  const fs::path entry = *applications / entry_name();
  const std::string text = platform::application_entry_text(folder / kProgramName, folder / kIconName);
  if (auto written = platform::replace_file(entry, text, 0644); !written) {
    return fail("failed to write " + entry.string() + ": " + written.error());
  }
  std::printf("Velto is installed in %s: start it from the application menu (\"Velto\") or as %s.\n",
              folder.c_str(), (folder / kProgramName).c_str());
  return success();
}

// Removes the entry when it starts `program`.
Status remove_entry_of(const fs::path& entry, const fs::path& program) {
  const std::optional<std::string> text = platform::read_whole_file(entry);
  if (!text || platform::entry_program(*text) != program) return success();
  std::error_code error;
  fs::remove(entry, error);
  if (error) return fail("failed to remove " + entry.string() + ": " + error.message());
  std::printf("removed %s\n", entry.c_str());
  return success();
}

Status uninstall(const fs::path& folder) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(folder, error))) {
    if (auto ours = check_velto_folder(folder, false); !ours) return ours;
    fs::remove_all(folder, error);
    if (error) return fail("failed to remove " + folder.string() + ": " + error.message());
    std::printf("removed %s\n", folder.c_str());
  }
  const fs::path program = folder / kProgramName;
  auto applications = applications_dir();
  if (!applications) return applications.failure();
  if (auto removed = remove_entry_of(*applications / entry_name(), program); !removed) return removed;
  auto autostart = platform::xdg_autostart_dir();
  if (!autostart) return autostart.failure();
  return remove_entry_of(*autostart / entry_name(), program);
}

Status check_release(const fs::path& folder, const std::string& version_text, const std::string& limit_text) {
  auto version = updater::parse_semver(version_text);
  if (!version) return version.failure();
  const updater::UpdaterSettings updater_defaults;
  std::chrono::milliseconds limit = updater_defaults.version_answer_limit;
  if (!limit_text.empty()) {
    char* end = nullptr;
    const long long value = std::strtoll(limit_text.c_str(), &end, 10);
    if (end == limit_text.c_str() || *end != '\0' || value <= 0) return fail("the time limit " + limit_text + " is no number of ms");
    limit = std::chrono::milliseconds(value);
  }
  std::error_code error;  // named through a link, it is the folder that the link leads to (and tar packs)
  if (!fs::is_directory(folder, error)) return fail(folder.string() + " is not a folder");
  return updater::check_release_folder(folder, kProgramName, *version, version_text, limit, updater_defaults.unpack_limits);
}

int usage() {
  std::fprintf(stderr,
               "usage: velto-install install FOLDER ICON PROGRAM...\n"
               "       velto-install uninstall FOLDER\n"
               "       velto-install check-release FOLDER VERSION [LIMIT_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  if (args[0] == "check-release") {
    if (args.size() != 3 && args.size() != 4) return usage();
    Status checked = check_release(args[1], args[2], args.size() == 4 ? args[3] : "");
    if (checked) return 0;
    std::fprintf(stderr, "velto-install: %s\n", checked.error().c_str());
    return 1;
  }
  auto folder = install_folder(args[1]);
  Status done;
  if (!folder) {
    done = folder.failure();
  } else if (args[0] == "install" && args.size() >= 4) {
    done = install(*folder, args[2], std::vector<fs::path>(args.begin() + 3, args.end()));
  } else if (args[0] == "uninstall" && args.size() == 2) {
    done = uninstall(*folder);
  } else {
    return usage();
  }
  if (done) return 0;
  std::fprintf(stderr, "velto-install: %s\n", done.error().c_str());
  return 1;
}
