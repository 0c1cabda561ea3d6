/*
 * Unpacks a tar.gz package into a folder and puts that folder in the place of an install. The
 * parts fit together in this order: check that the install can be replaced, make a staging folder
 * beside it, unpack into that, write the marker, then swap. Until the swap, the install folder
 * itself is not changed. The unpacker reads the archive once from front to back, checks each
 * header before acting on it and stops at the first error. File calls that tests may replace go
 * through `steps`, with the system call used when a step is empty.
 */
#include "updater/update_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/outside_text.hpp"

namespace velto::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxNameBytes = 4096;
constexpr std::uint64_t kMaxPaxBytes = 64 * 1024;

Failure refused(const std::string& why) { return fail("update package refused: " + why); }

std::string errno_text() { return std::strerror(errno); }

// A path below the target names an entry of the package: outside text.
std::string path_text(const fs::path& path) { return cut_outside_text(path.string()); }

struct GzCloser {
  void operator()(gzFile_s* file) const { gzclose(file); }
};

// Reads the decompressed stream forwards only. Each entry's data and padding must therefore be
// consumed exactly, or the next header would be read from the wrong place.
class GzReader {
 public:
  explicit GzReader(const fs::path& path) : file_(gzopen(path.c_str(), "rb")) {}
  bool open() const { return file_ != nullptr; }
  // Reads exactly `size` bytes; fails on a short or broken stream.
  Status read(char* out, std::size_t size) {
    while (size > 0) {
      // gzread takes an unsigned count and returns an int, so large reads go in pieces of at most
      // 1 MiB.
      int got = gzread(file_.get(), out, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 20)));
      if (got < 0) {
        int code = 0;
        const char* text = gzerror(file_.get(), &code);
        return refused(std::string("broken gzip data: ") + (text ? text : "unknown error"));
      }
      if (got == 0) return refused("the archive ends too early");
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return success();
  }
  // Most skips are the padding of a block (under 512 bytes): the buffer is not cleared.
  Status skip(std::uint64_t size) {
    char sink[16 * 1024];
    while (size > 0) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof sink));
      if (auto done = read(sink, step); !done) return done;
      size -= step;
    }
    return success();
  }

 private:
  std::unique_ptr<gzFile_s, GzCloser> file_;
};

// A tar text field that fills its whole width has no closing NUL; then all `size` bytes are the
// value.
std::string field(const char* block, std::size_t offset, std::size_t size) {
  std::string_view raw(block + offset, size);
  return std::string(raw.substr(0, raw.find('\0')));
}

// Reads a tar number: leading spaces and NULs are passed over, and the first one after a digit
// ends it. "0000644" followed by a NUL gives 420. A field without digits has no value, which is
// not the same as zero.
std::optional<std::uint64_t> octal(const char* block, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  bool any = false;
  for (std::size_t i = 0; i < size; ++i) {
    char c = block[offset + i];
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;  // base-256 sizes are past any limit we take
    // Multiplying by 8 would overflow from here on.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

// The sum covers the whole header with the checksum's own eight bytes counted as spaces, as it was
// when the sum was made. Bytes are added as unsigned, so names with bytes above 127 add up the
// same on every platform.
bool checksum_ok(const char* block) {
  auto stored = octal(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  }
  return sum == *stored;
}

// The entry's name as a relative path of plain components; none when it is empty, absolute or
// climbs out ("..").
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path result;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    // Empty and "." parts are dropped: "./bin//tool" becomes "bin/tool", and "./" becomes an empty
    // path, which the caller accepts for a folder but not for a file.
    if (!part.empty() && part != ".") result /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return result;
}

// The "path" record of a pax extended header, when it has one.
Result<std::optional<std::string>> pax_path(std::string_view records) {
  std::optional<std::string> path;
  // Each record is "LENGTH KEY=VALUE" and a newline, where LENGTH counts the whole record, its own
  // digits included. In "18 path=some/file" plus newline, the space is at 2 and the record text is
  // the 18 - 2 - 2 = 14 bytes from position 3. When "path" is repeated, the last one counts.
  while (!records.empty()) {
    std::size_t space = records.find(' ');
    if (space == std::string_view::npos) return refused("malformed pax header");
    std::uint64_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return refused("malformed pax header");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so a long run of digits ends here before the number can overflow,
      // and the record cannot reach past the data.
      if (length > records.size()) return refused("malformed pax header");
    }
    if (length <= space + 1 || records[length - 1] != '\n') return refused("malformed pax header");
    std::string_view record = records.substr(space + 1, length - space - 2);
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    if (record.starts_with("linkpath=")) return refused("the package holds a link");
    records.remove_prefix(length);
  }
  return path;
}

// `chunk` is the unpack's one buffer, grown as an entry needs (to 64 KiB at most).
Status write_entry(GzReader& in, const fs::path& target, std::uint64_t size, mode_t mode,
                   const platform::FileSteps& steps, std::vector<char>& chunk) {
  // O_EXCL makes the file a new one: a second entry of the same name fails with EEXIST, and a link
  // already at that name is not followed.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return refused(cut_outside_text(target.filename().string()) + " appears twice");
    return fail("failed to create " + path_text(target) + ": " + errno_text());
  }
  chunk.resize(std::max(chunk.size(), static_cast<std::size_t>(std::min<std::uint64_t>(size, 64 * 1024))));
  Status result;
  std::uint64_t left = size;
  // A failed read or write ends both loops through `result` instead of returning, so that the
  // descriptor is still closed below.
  while (left > 0 && result) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    result = in.read(chunk.data(), step);
    for (std::size_t done = 0; result && done < step;) {
      ssize_t wrote = steps.write ? steps.write(fd, chunk.data() + done, step - done)
                                  : ::write(fd, chunk.data() + done, step - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) result = fail("failed to write " + path_text(target) + ": " + errno_text());
      else done += static_cast<std::size_t>(wrote);
    }
    left -= step;
  }
  if (result && (steps.sync ? steps.sync(fd) : ::fsync(fd)) != 0) {
    result = fail("failed to write " + path_text(target) + ": " + errno_text());
  }
  if ((steps.close ? steps.close(fd) : ::close(fd)) != 0 && result) {
    result = fail("failed to write " + path_text(target) + ": " + errno_text());
  }
  if (!result) return result;
  // File data fills whole blocks: 1000 bytes are followed by 24 of padding, 1024 by none. The
  // outer remainder turns a full 512 into 0.
  std::uint64_t padding = (kBlock - size % kBlock) % kBlock;
  return in.skip(padding);
}

Result<std::string> read_long_text(GzReader& in, std::uint64_t size, std::uint64_t limit, const char* what) {
  // The size comes from the archive, so it is checked before memory is reserved for it.
  if (size > limit) return refused(std::string(what) + " too long");
  std::string text(static_cast<std::size_t>(size), '\0');
  if (auto done = in.read(text.data(), text.size()); !done) return done.failure();
  if (auto done = in.skip((kBlock - size % kBlock) % kBlock); !done) return done.failure();
  return text;
}

// Syncs the folder and every folder in it, so that the names of the unpacked files are on disk.
Status sync_folders(const fs::path& top, const platform::FileSteps& steps) {
  std::vector<fs::path> folders{top};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Links to folders are left out; only folders of the tree itself are synced.
    if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
  }
  if (error) return fail("failed to read " + path_text(top) + ": " + error.message());
  // The iterator gives a folder before its contents, so going backwards syncs the inner folders
  // first and `top` last.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("failed to open " + path_text(*folder) + ": " + errno_text());
    const bool synced = (steps.sync ? steps.sync(fd) : ::fsync(fd)) == 0;
    // Taken before close, which may change errno.
    const std::string why = errno_text();
    ::close(fd);
    if (!synced) return fail("failed to sync " + path_text(*folder) + ": " + why);
  }
  return success();
}

}  // namespace

// Each turn of the loop handles one header. Long-name and pax headers only set the name for a
// later entry; folders and files are created at once. The first all-zero block ends the archive,
// and the folders are synced only then, when all names exist. A stream that stops without such a
// block is an error, even between two entries.
Status unpack_tar_gz(const fs::path& archive, const fs::path& target, const UnpackLimits& limits,
                     const platform::FileSteps& steps) {
  GzReader in(archive);
  if (!in.open()) return fail("failed to open " + archive.string() + ": " + errno_text());
  std::optional<std::string> next_name;  // from a GNU long-name entry or a pax header
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;
  std::array<char, kBlock> block{};
  std::vector<char> chunk;
  for (;;) {
    if (auto done = in.read(block.data(), kBlock); !done) return done;
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return sync_folders(target, steps);
    if (!checksum_ok(block.data())) return refused("a tar header has a wrong checksum");
    // Long-name and pax headers count too, so a file with a long name can use up two entries.
    if (++entries > limits.max_entries) return refused("more than " + std::to_string(limits.max_entries) + " entries");
    auto size = octal(block.data(), 124, 12);
    if (!size) return refused("a tar header has a bad size");
    char type = block[156];
    if (type == 'L') {
      auto name = read_long_text(in, *size, kMaxNameBytes, "long name");
      if (!name) return name.failure();
      next_name = name->substr(0, name->find('\0'));
      continue;
    }
    if (type == 'x' || type == 'g') {
      auto records = read_long_text(in, *size, kMaxPaxBytes, "pax header");
      if (!records) return records.failure();
      auto path = pax_path(*records);
      if (!path) return path.failure();
      // A global header is checked like the others, links included, but its path is not used: one
      // name cannot fit all the entries after it.
      if (type == 'x' && *path) next_name = **path;
      continue;
    }
    std::string name = next_name.value_or("");
    // A long name holds for one entry only; kept, it would rename the next one as well.
    next_name.reset();
    if (name.empty()) {
      name = field(block.data(), 0, 100);
      // The ustar form splits a long path over two fields: prefix "share/icons" and name "app.png"
      // give "share/icons/app.png". Other formats may use those bytes differently, hence the test
      // for the magic text.
      std::string prefix = std::string_view(block.data() + 257, 5) == "ustar" ? field(block.data(), 345, 155) : "";
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    auto relative = safe_relative(name);
    const std::string shown = "the entry \"" + cut_outside_text(name) + "\"";
    if (!relative) return refused(shown + " would land outside the install folder");
    if (type == '1' || type == '2') return refused(shown + " is a link");
    // '0' and NUL both mark a regular file, NUL in older archives; '7', a contiguous file, is
    // unpacked as a regular one.
    if (type != '0' && type != '\0' && type != '5' && type != '7') return refused(shown + " is not a file or a folder");
    fs::path destination = target / *relative;
    std::error_code error;
    if (type == '5') {
      // An entry such as "./" stands for the target itself, which already exists.
      if (!relative->empty()) fs::create_directories(destination, error);
      if (error) return fail("failed to create " + path_text(destination) + ": " + error.message());
      // Any data of a folder entry is skipped in whole blocks: a size of 0 skips nothing, 1 skips
      // 512.
      if (auto done = in.skip((*size + kBlock - 1) / kBlock * kBlock); !done) return done;
      continue;
    }
    if (relative->empty()) return refused("a file entry has no name");
    // Adds the size the header states, so an archive over the limit is refused before the file
    // that crosses it is created.
    unpacked += *size;
    if (unpacked > limits.max_bytes) return refused("more than " + std::to_string(limits.max_bytes) + " bytes unpacked");
    // An archive may hold a file without an earlier entry for its folder.
    if (relative->has_parent_path()) fs::create_directories(destination.parent_path(), error);
    if (error) return fail("failed to create " + path_text(destination.parent_path()) + ": " + error.message());
    auto header_mode = octal(block.data(), 100, 8).value_or(0644);
    // Of the archived mode only the execute bits matter: 0750 becomes 0755 and 0600 becomes 0644.
    // Set-user-ID and write bits for others are not carried over.
    mode_t mode = (header_mode & 0111) != 0 ? 0755 : 0644;
    if (auto done = write_entry(in, destination, *size, mode, steps, chunk); !done) return done;
  }
}

Status write_install_marker(const fs::path& folder) {
  const fs::path marker = folder / kInstallMarkerName;
  std::error_code error;
  // A folder under the marker's name is cleared away so that a file can take it. symlink_status
  // looks at the name itself, so a link to a folder is not treated as one.
  if (fs::is_directory(fs::symlink_status(marker, error))) fs::remove_all(marker, error);
  if (auto written = platform::replace_file(marker, kInstallMarkerText, 0644); !written) {
    return fail("failed to write " + marker.string() + ": " + written.error());
  }
  return success();
}

Status check_install_replaceable(const fs::path& install_dir) {
  auto refusal = [&](const std::string& why) {
    return fail("install folder " + install_dir.string() + " cannot be replaced by this user: " + why);
  };
  fs::path parent = install_dir.parent_path();
  // Refuses "/", which is its own parent, and a path with a slash at the end, which has no last
  // name to build the staging name from.
  if (install_dir.empty() || parent == install_dir || install_dir.filename().empty()) {
    return refusal("it has no parent folder");
  }
  struct stat info {};
  // lstat does not follow links, so an install path that is a symbolic link is refused as not
  // being a folder.
  if (::lstat(install_dir.c_str(), &info) != 0) return refusal(errno_text());
  if (!S_ISDIR(info.st_mode)) return refusal("it is not a folder");
  if (info.st_uid != ::geteuid()) return refusal("it belongs to another user");
  // Emptying the old install needs write and search rights on it, and renaming it needs them on
  // its parent.
  if (::access(install_dir.c_str(), W_OK | X_OK) != 0) return refusal("it is not writable");
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return refusal("its parent folder is not writable");
  return success();
}

Result<fs::path> make_staging_dir(const fs::path& install_dir) {
  // For an install folder "app" the names look like ".app.update-Ab12Cd". Everything beside it
  // with this prefix is removed below, so no staging folder that is still needed may exist when
  // this is called.
  std::string prefix = "." + install_dir.filename().string() + ".update-";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(install_dir.parent_path(), ignored)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove_all(entry.path(), ignored);
  }
  std::string pattern = (install_dir.parent_path() / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen name into its argument, so it needs a writable copy that ends in
  // NUL. It creates the folder with mode 0700; the chmod widens that, since this folder becomes
  // the install.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return fail("failed to create a folder beside " + install_dir.string() + ": " + errno_text());
  ::chmod(buffer.data(), 0755);
  return fs::path(buffer.data());
}

Status swap_install_folder(const fs::path& install_dir, const fs::path& staged) {
  std::error_code ignored;
  // After the exchange the name `staged` stands for the old install, which is why that is what
  // gets removed.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staged, ignored);  // now the old install
    return success();
  }
  // These two codes mean that the exchange is not supported here. Any other error is final, and
  // nothing has been moved.
  if (errno != EINVAL && errno != ENOSYS) {
    return fail("failed to swap " + install_dir.string() + " with the update: " + errno_text());
  }
  // No exchange on this file system: move the old install aside, the new one in, the old one out.
  fs::path aside = staged;
  // The name stays beside the install folder, so these renames remain on one file system too.
  aside += ".old";
  if (::rename(install_dir.c_str(), aside.c_str()) != 0) {
    return fail("failed to move " + install_dir.string() + " aside: " + errno_text());
  }
  if (::rename(staged.c_str(), install_dir.c_str()) != 0) {
    // Kept now, because the rename that restores the old install can overwrite errno.
    std::string why = errno_text();
    if (::rename(aside.c_str(), install_dir.c_str()) != 0) {
      return fail("failed to put the update in place (" + why + ") and to restore " + install_dir.string() +
                  " (left at " + aside.string() + ")");
    }
    return fail("failed to put the update in place: " + why);
  }
  // The new install is already in place, so a failure to delete the old one does not make the
  // update fail.
  fs::remove_all(aside, ignored);
  return success();
}

}  // namespace velto::updater
