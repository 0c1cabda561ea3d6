// The helper's folder (/run/velto: the sockets and the status files) and the status file, a trace
// of the worker's last outcome in three lines: the time in ms since 1970, the input desktop's name
// after a success, the error after a failure. The folder belongs to the helper's user (root); a
// folder owned by anyone else is refused, and files in it are opened without following links. The
// status file is readable by the helper's user alone (0600): its times would show other users
// when someone types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/clock.hpp"

namespace velto::helper {

struct StatusOutcome {
  bool ok = false;
  std::string text;  // the desktop's name, or the error
  static StatusOutcome success(std::string name) { return {true, std::move(name)}; }
  static StatusOutcome failure(std::string error) { return {false, std::move(error)}; }
  bool operator==(const StatusOutcome&) const = default;
};

// Creates the folder (mode 0755) when it is missing; refuses a link, a folder owned by another
// user than this process's, and one that others may write to.
Status ensure_helper_dir(const std::filesystem::path& dir);

// "input-helper-status-s{session}.txt" in the folder.
std::filesystem::path status_file_path(const std::filesystem::path& dir, std::string_view session);
// The three lines for an outcome written at `unix_ms`.
std::string format_status(std::uint64_t unix_ms, const StatusOutcome& outcome);
// Rewrites the status file, mode 0600 and owned by this process's user (an existing file is made
// so); every failure (a refused folder, a link in the file's place) is ignored.
void write_status_file(const std::filesystem::path& dir, std::string_view session, const StatusOutcome& outcome,
                       const platform::Clock& clock = platform::system_clock());

}  // namespace velto::helper
