// Files read and replaced whole: a replacement is a temporary file in the same folder, written,
// synced and renamed over it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.hpp"

namespace velto::platform {

// How the bytes reach the temporary file: write(2) by default; tests pass one that fails part-way.
using WriteBytes = std::function<ssize_t(int fd, const char* data, std::size_t size)>;

// The system calls replace_file makes after creating the temporary file; an empty member is the
// system's own. Tests record their order or make one fail. `sync` is called for the temporary file
// and, after the rename, for the folder.
struct FileSteps {
  WriteBytes write;
  std::function<int(int fd)> sync;
  std::function<int(int fd)> close;
  std::function<int(const char* from, const char* to)> rename;
};

// Writes the contents to a new file beside the target with the given mode, fsyncs it, renames it
// over the target and syncs the folder. On failure the target is left as it was and the temporary
// file is removed; the failure is the system's message.
Status replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                    const FileSteps& steps);
Status replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                    const WriteBytes& write_bytes = {});

// The whole contents of a file; none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace velto::platform
