// The tar archive of a downloaded update package (read as it stands or gzip-compressed). Whatever it
// holds, unpacking leaves only folders and regular files, all inside the target folder. Before the
// archive is written, each header's checksum is set to match, so that the fuzzer's changes reach
// the entry types, names, sizes and pax records behind it. The caps are small (64 KiB, 8 entries),
// nothing is synced, and the checks after each run use the system's calls rather than paths, so
// that the runs go to the reader rather than to the file system and the allocator.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/update_package.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBlock = 512;

// A folder of its own for this process, in memory where the system has one; removed at exit.
struct WorkDir {
  WorkDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("velto-fuzz-tar-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

std::uint64_t octal_size(const std::uint8_t* header) {
  std::uint64_t value = 0;
  for (std::size_t i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i) value = value * 8 + (header[i] - '0');
  return value;
}

// Walks the headers as a tar reader does and writes each one's checksum.
void fix_checksums(std::vector<std::uint8_t>& tar) {
  for (std::size_t at = 0; at + kBlock <= tar.size();) {
    std::uint8_t* header = tar.data() + at;
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += header[i];
    std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum);
    header[155] = ' ';
    const std::uint64_t data_blocks = (octal_size(header) + kBlock - 1) / kBlock;
    if (data_blocks > tar.size() / kBlock) break;
    at += kBlock * (1 + data_blocks);
  }
}

[[noreturn]] void finding(const char* what, const std::string& name) {
  std::fprintf(stderr, "%s: %s\n", what, name.c_str());
  std::abort();
}

// Walks the folder open at `fd` with the system's calls (a run's time goes to the reader, not to
// building paths), aborting on anything but folders and regular files, and empties it.
void expect_only_folders_and_files_and_empty(int fd, const std::string& shown) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) finding("cannot read a folder unpacking made", shown);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) finding("cannot inspect", shown + "/" + name);
    if (S_ISDIR(info.st_mode)) {
      const int inner = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) finding("cannot open a folder unpacking made", shown + "/" + name);
      expect_only_folders_and_files_and_empty(inner, shown + "/" + name);
      if (::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) finding("cannot remove", shown + "/" + name);
    } else if (S_ISREG(info.st_mode)) {
      if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0) finding("cannot remove", shown + "/" + name);
    } else {
      finding("unpacking left something other than a folder or file", shown + "/" + name);
    }
  }
  ::closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::updater;
  std::vector<std::uint8_t> archive(data, data + size);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (!gzip) fix_checksums(archive);
  const fs::path& dir = work_dir();
  static const fs::path file = dir / "package.tar.gz";
  static const fs::path target = dir / "target";
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || ::write(out, archive.data(), archive.size()) != static_cast<ssize_t>(archive.size()) || ::close(out) != 0) {
    finding("cannot write the archive", file);
  }
  ::mkdir(target.c_str(), 0755);
  static const velto::platform::FileSteps no_sync{.sync = [](int) { return 0; }};
  (void)unpack_tar_gz(file, target, UnpackLimits{64 * 1024, 8}, no_sync);
  expect_only_folders_and_files_and_empty(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), target);
  // Nothing beside the archive and the (now empty) target.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) finding("cannot read the work folder", dir);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != "package.tar.gz" && name != "target") {
      finding("unpacking wrote outside the target", dir / name);
    }
  }
  ::closedir(listing);
  return 0;
}
