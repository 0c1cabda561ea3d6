// File steps that record the system calls a writer makes, in order: "write file" (once for a run of
// writes), "fsync file" or "fsync folder", "close", "rename"; each then made as the system makes it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"

namespace velto::test {

inline platform::FileSteps recording_file_steps(std::vector<std::string>& steps) {
  auto kind = [](int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) ? "folder" : "file";
  };
  return platform::FileSteps{
      .write = [&steps, kind](int fd, const char* data, std::size_t size) {
        const std::string step = std::string("write ") + kind(fd);
        if (steps.empty() || steps.back() != step) steps.push_back(step);
        return ::write(fd, data, size);
      },
      .sync = [&steps, kind](int fd) {
        steps.push_back(std::string("fsync ") + kind(fd));
        return ::fsync(fd);
      },
      .close = [&steps](int fd) {
        steps.push_back("close");
        return ::close(fd);
      },
      .rename = [&steps](const char* from, const char* to) {
        steps.push_back("rename");
        return std::rename(from, to);
      },
  };
}

// Holds the first write until released; later ones pass at once. The writer of a test's change then
// stays in its write while the test does something else.
struct GatedWrite {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  platform::WriteBytes hook() {
    return [this](int fd, const char* data, std::size_t size) -> ssize_t {
      {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
      }
      return ::write(fd, data, size);
    };
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

}  // namespace velto::test
