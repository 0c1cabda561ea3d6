// The update package and the swap of the install folder. A user install is one self-contained
// folder (the program, velto-input-helper and their files) that the user owns; a package is a
// tar.gz of that folder's contents. Unpacking takes only folders and regular files whose names stay
// inside the target; links, devices and names that climb out are refused. The swap exchanges the
// unpacked folder with the install folder in one rename, so the install is whole before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/atomic_file.hpp"

namespace velto::updater {

// Written into every install folder (by the install and by each update); only a folder holding it,
// as written, is removed whole by an uninstall.
inline constexpr const char* kInstallMarkerName = ".velto-install";
inline constexpr std::string_view kInstallMarkerText =
    "This folder is a Velto install, written by velto-install: make uninstall removes it whole.\n";

struct UnpackLimits {
  std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;  // all files together
  std::uint64_t max_entries = 100000;
};

// Unpacks the archive into the existing empty folder `target`: each file written, synced and
// closed, then the folders synced, so that a swap after it puts whole files in place. On failure
// the folder may hold part of the archive; the caller removes it. `steps` replaces the system
// calls in tests (its rename is not used).
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& target,
                     const UnpackLimits& limits = {}, const platform::FileSteps& steps = {});

// Writes the install marker into an unpacked package, so that the updated install stays one that an
// uninstall removes, whatever the package held under that name.
Status write_install_marker(const std::filesystem::path& folder);

// Success when this user may replace the install folder: the folder and its parent can be written.
// Fails with "install folder {} cannot be replaced by this user: {why}".
Status check_install_replaceable(const std::filesystem::path& install_dir);

// A fresh empty folder beside the install folder (so that the swap is one rename on one file
// system), for unpacking the package. Folders of earlier attempts that a crash left there go first.
Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& install_dir);

// Puts `staged` in the place of `install_dir`: atomically where the file system can exchange two
// names, else by moving the old folder aside first and back when the second rename fails. The old
// folder is removed only after the new one is in place.
Status swap_install_folder(const std::filesystem::path& install_dir, const std::filesystem::path& staged);

}  // namespace velto::updater
