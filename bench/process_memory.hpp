// What the benchmarks that measure another process's memory share: its resident figures read from
// /proc, and the pipe it answers on.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace velto::bench {

// A field of /proc/self/status in KiB.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Resets the peak resident size to the current one.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline bool write_all(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace velto::bench
