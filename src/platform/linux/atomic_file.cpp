/*
 * Replaces a file as a whole, so a reader sees either the old contents or the new. The contents go
 * to a temporary file beside the target, which is given its mode, written, synced and closed, and
 * only then renamed over the target. A failure before or at the rename removes the temporary file
 * and leaves the target as it was. Callers can substitute the write, sync, close and rename steps
 * one by one; an empty step uses the system call.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.hpp"

namespace velto::platform {
namespace {

// Must run directly after the failing call, before anything else can change errno.
Failure errno_failure() { return fail(std::strerror(errno)); }

Status write_all(int fd, std::string_view contents, const WriteBytes& write_bytes) {
  std::size_t done = 0;
  // A write may take only part: if 4 of 10 bytes go out, the next round offers the 6 from offset
  // 4. An interrupted call is repeated.
  while (done < contents.size()) {
    ssize_t n = write_bytes ? write_bytes(fd, contents.data() + done, contents.size() - done)
                            : ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure();
    // Zero bytes taken counts as a failure, as retrying could loop forever.
    if (n == 0) return fail("short write");
    done += static_cast<std::size_t>(n);
  }
  return success();
}

int sync_fd(const FileSteps& steps, int fd) { return steps.sync ? steps.sync(fd) : fsync(fd); }

void sync_folder(const std::filesystem::path& folder, const FileSteps& steps) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: by now the rename has succeeded, so a folder that cannot be opened or synced does
  // not turn the result into a failure.
  if (fd < 0) return;
  sync_fd(steps, fd);
  close(fd);
}

}  // namespace

Status replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                    const FileSteps& steps) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file shares the target's folder because rename cannot cross file systems. For
  // "/a/b.json" the pattern is "/a/.b.json.XXXXXX", and mkostemp writes the final name into it.
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return errno_failure();
  // mkostemp creates the file for its owner only; fchmod then sets the exact mode, unaffected by
  // the umask.
  Status status = fchmod(fd, mode) == 0 ? write_all(fd, contents, steps.write) : Status(errno_failure());
  // Syncing before the rename keeps a crash from leaving the target's name on data that never
  // reached the disk.
  if (status && sync_fd(steps, fd) != 0) status = errno_failure();
  // The descriptor is closed even after a failure, but a close error is reported only when no
  // earlier one exists.
  if ((steps.close ? steps.close(fd) : close(fd)) != 0 && status) status = errno_failure();
  if (status && (steps.rename ? steps.rename(pattern.c_str(), target.c_str())
                              : std::rename(pattern.c_str(), target.c_str())) != 0) {
    status = errno_failure();
  }
  if (!status) {
    unlink(pattern.c_str());
    return status;
  }
  sync_folder(folder, steps);
  return success();
}

Status replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                    const WriteBytes& write_bytes) {
  return replace_file(target, contents, mode, FileSteps{.write = write_bytes, .sync = {}, .close = {}, .rename = {}});
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not the text stream: copying an empty file sets the latter's fail bit,
  // yet the result should be an empty text.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace velto::platform
