/*
 * Checks the helper's folder and leaves a private trace of the latest outcome in it.
 * write_status_file() vets the folder first, then opens the file and empties it only once the
 * descriptor is known to be a regular file with the right owner and mode. Those checks use the
 * descriptor, not the path, so the file checked is the file written.
 */
#include "status_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto::helper {

Status ensure_helper_dir(const std::filesystem::path& dir) {
  auto failure = [&](const std::string& cause) { return fail("prepare helper folder " + dir.string() + ": " + cause); };
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failure(std::strerror(errno));
  struct stat info {};
  // lstat does not follow a link, so a link to a folder fails the next test. A folder that already
  // existed gets the same checks as a new one.
  if (lstat(dir.c_str(), &info) != 0) return failure(std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return failure("not a folder");
  if (info.st_uid != geteuid()) {
    return failure("owned by uid " + std::to_string(info.st_uid) + ", not uid " + std::to_string(geteuid()));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return failure("others may write to it");
  return success();
}

std::filesystem::path status_file_path(const std::filesystem::path& dir, std::string_view session) {
  return dir / ("input-helper-status-s" + std::string(session) + ".txt");
}

// There are three lines either way, one of them empty: a failure "x" at time 5 gives "5", an empty
// line, then "x".
std::string format_status(std::uint64_t unix_ms, const StatusOutcome& outcome) {
  std::string text = std::to_string(unix_ms) + "\n";
  text += (outcome.ok ? outcome.text : std::string()) + "\n";
  text += (outcome.ok ? std::string() : outcome.text) + "\n";
  return text;
}

void write_status_file(const std::filesystem::path& dir, std::string_view session, const StatusOutcome& outcome,
                       const platform::Clock& clock) {
  if (!ensure_helper_dir(dir)) return;
  const std::int64_t now = clock.now_ms();
  const std::string text = format_status(now > 0 ? static_cast<std::uint64_t>(now) : 0, outcome);
  const std::filesystem::path path = status_file_path(dir, session);
  // There is no O_TRUNC, so a file that fails the checks keeps its content. O_NONBLOCK keeps a
  // named pipe in its place from blocking the open.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // An older helper left the file readable by everyone: close it to others before writing.
  const bool private_file = regular && (info.st_uid == geteuid() || fchown(fd, geteuid(), getegid()) == 0) &&
                            ((info.st_mode & 0777) == 0600 || fchmod(fd, 0600) == 0);
  if (private_file && ftruncate(fd, 0) == 0) {
    std::size_t written = 0;
    while (written < text.size()) {
      ssize_t n = write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  close(fd);
}

}  // namespace velto::helper
