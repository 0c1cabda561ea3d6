// HTTP(S) downloads of the updater, through libcurl: the release manifest into memory and the
// package into a file. Every download is bounded: a connection time-out, a stall time-out (a server
// that sends nothing for that long ends the download with an error), an overall time limit that
// nothing the server says can lengthen, a largest size and, when asked, a stop request from another
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.hpp"
#include "platform/atomic_file.hpp"

namespace velto::updater {

struct DownloadLimits {
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds stall_timeout{30};
  std::uint64_t max_bytes = 1024 * 1024;
  std::chrono::seconds total_timeout{0};  // the whole transfer; 0: no limit beyond the others
};

// Bytes received so far, and the whole size when the server announced it.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The body of a successful answer. Fails with "download of {url} failed: {why}"; an HTTP error
// status reads "HTTP {code}".
Result<std::string> download_text(const std::string& url, const DownloadLimits& limits, std::stop_token stop = {});

// Writes the body into a new file beside `file` (mode 0600), syncs it and renames it over `file`;
// on failure nothing is left. `steps` replaces the system calls in tests.
Status download_file(const std::string& url, const std::filesystem::path& file, const DownloadLimits& limits,
                     const DownloadProgress& progress = {}, std::stop_token stop = {},
                     const platform::FileSteps& steps = {});

}  // namespace velto::updater
