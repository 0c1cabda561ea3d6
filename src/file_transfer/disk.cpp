/*
 * Creates, appends to and moves files through direct system calls, so that errno can be turned
 * into a Status or a MoveOutcome. A UniqueFd closes its descriptor on early returns, while the
 * finished writes close explicitly to hear of a late error. move_no_replace reports cross_device
 * when the two paths lie on different file systems, and copy_no_replace can then do the work by
 * copying.
 */
#include "file_transfer/disk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace velto::file_transfer {
namespace {

// write may take fewer bytes than offered, so the loop goes on from where it stopped. On false,
// errno still holds the cause, and part of the data may already be in the file.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

MoveResult from_errno(int error) {
  if (error == EEXIST) return {MoveOutcome::target_exists, {}};
  if (error == EXDEV) return {MoveOutcome::cross_device, {}};
  return {MoveOutcome::failed, system_error_text(error)};
}

}  // namespace

std::string system_error_text(int error) { return std::strerror(error); }

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() {
  const int result = ::close(fd_);
  // The number is given up even when close fails, because Linux releases the descriptor in that
  // case too.
  fd_ = -1;
  return result;
}

Status create_file_for_write(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // link's target is not truncated.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return fail(system_error_text(errno));
  if (fd.close() != 0) return fail(system_error_text(errno));
  return success();
}

Status append_to_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(system_error_text(errno));
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail(system_error_text(errno));
  if (fd.close() != 0) return fail(system_error_text(errno));
  return success();
}

MoveResult move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {MoveOutcome::moved, {}};
  if (errno != EINVAL && errno != ENOSYS) return from_errno(errno);
  // The file system has no RENAME_NOREPLACE: a hard link refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return from_errno(errno);
  ::unlink(from.c_str());
  return {MoveOutcome::moved, {}};
}

MoveResult copy_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return {MoveOutcome::failed, system_error_text(errno)};
  // O_EXCL refuses an existing target, a symbolic link included. That return comes before the
  // cleanup below can run, so a file that belongs to someone else is not unlinked.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return from_errno(errno);
  // The error comes in by value, so the close and unlink here cannot change it before it becomes
  // text.
  auto failed = [&](int error) {
    out.close();
    ::unlink(to.c_str());
    return MoveResult{MoveOutcome::failed, system_error_text(error)};
  };
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (got == 0) break;
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) return failed(errno);
  }
  if (out.close() != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(to.c_str());
    return {MoveOutcome::failed, system_error_text(error)};
  }
  // The source is still there; removing it is left to the caller.
  return {MoveOutcome::moved, {}};
}

}  // namespace velto::file_transfer
