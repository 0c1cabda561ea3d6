// The tar archive of a downloaded update package (read as it stands or gzip-compressed). Whatever it
// holds, unpacking leaves only folders and regular files, all inside the target folder. Before the
// archive is written, each header's checksum is set to match, so that the fuzzer's changes reach
// the entry types, names, sizes and pax records behind it. The caps are small (64 KiB, 8 entries) and
// nothing is synced, so that the runs go to the reader rather than to the file system.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

void expect_only_folders_and_files(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
      std::fprintf(stderr, "unpacking left something other than a folder or file: %s\n", entry.path().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::updater;
  std::vector<std::uint8_t> archive(data, data + size);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (!gzip) fix_checksums(archive);
  const fs::path& dir = work_dir();
  const fs::path file = dir / "package.tar.gz";
  const fs::path target = dir / "target";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  fs::create_directory(target);
  static const velto::platform::FileSteps no_sync{.sync = [](int) { return 0; }};
  (void)unpack_tar_gz(file, target, UnpackLimits{64 * 1024, 8}, no_sync);
  expect_only_folders_and_files(target);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path() != file && entry.path() != target) {
      std::fprintf(stderr, "unpacking wrote outside the target: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  fs::remove_all(target);
  return 0;
}
