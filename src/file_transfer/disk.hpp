// The few file operations receiving needs, without replacing anything that is already there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"

namespace velto::file_transfer {

// The system's text for an errno value.
std::string system_error_text(int error);

// One owned file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failed close (the last chance to hear of a failed write).
  int close();

 private:
  int fd_;
};

// Creates the file, or truncates it to zero length, and closes it again.
Status create_file_for_write(const std::filesystem::path& path);
// Opens an existing file for appending (never creates it), writes every byte and closes it.
Status append_to_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

enum class MoveOutcome { moved, target_exists, cross_device, failed };
struct MoveResult {
  MoveOutcome outcome = MoveOutcome::failed;
  std::string error;  // the system's text when failed
};
// Renames without ever replacing the target (renameat2 RENAME_NOREPLACE, else link + unlink).
MoveResult move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies into a new file that must not exist yet; a failed copy leaves no target behind.
MoveResult copy_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velto::file_transfer
