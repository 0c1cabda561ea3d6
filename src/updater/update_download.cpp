/*
 * Fetches a URL with one blocking libcurl transfer, into a string or a file. Both public functions
 * fill a Transfer and hand it to run, which sets up the handle and passes the same Transfer to two
 * callbacks: one stores the body, the other watches for a stop request and the time limit. A
 * callback can only tell libcurl to abort, so it leaves the reason in a flag, which run turns into
 * the error message afterwards. The file variant works on a ".part" file that takes the final name
 * as its last step.
 */
#include "updater/update_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/outside_text.hpp"

namespace velto::updater {
namespace {

struct Transfer {
  std::string* text = nullptr;  // the body goes here, or
  int fd = -1;                  // into this file
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool write_failed = false;
  bool timed_out = false;
  const DownloadProgress* progress = nullptr;
  const platform::WriteBytes* write = nullptr;
  std::stop_token stop;
  // The total time limit counts from the construction of the Transfer; the steady clock keeps
  // changes of the system time out of it.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::seconds time_limit{0};
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  // Checked before storing, so a body without an announced size is bounded too. With a limit of
  // 1000 and 900 bytes received, a chunk of 200 is dropped whole. Returning less than was handed
  // over makes libcurl end the transfer.
  if (transfer.received + bytes > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  if (transfer.text) {
    transfer.text->append(data, bytes);
  } else {
    for (std::size_t done = 0; done < bytes;) {
      ssize_t wrote = (transfer.write && *transfer.write) ? (*transfer.write)(transfer.fd, data + done, bytes - done)
                                                          : ::write(transfer.fd, data + done, bytes - done);
      if (wrote < 0) {
        // An interrupted call wrote nothing and is repeated; a short write moves `done` on and the
        // loop sends the rest.
        if (errno == EINTR) continue;
        transfer.write_failed = true;
        return 0;
      }
      done += static_cast<std::size_t>(wrote);
    }
  }
  transfer.received += bytes;
  return bytes;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  // libcurl also calls this while no data arrives, so a stop or the time limit takes effect on a
  // silent connection. A nonzero return aborts the transfer.
  if (transfer.stop.stop_requested()) return 1;
  if (transfer.time_limit.count() > 0 && std::chrono::steady_clock::now() - transfer.started >= transfer.time_limit) {
    transfer.timed_out = true;
    return 1;
  }
  if (transfer.progress && *transfer.progress && now > 0) {
    std::optional<std::uint64_t> whole;
    // libcurl gives 0 as the total when the size is unknown; the receiver then gets no total.
    if (total > 0) whole = static_cast<std::uint64_t>(total);
    (*transfer.progress)(static_cast<std::uint64_t>(now), whole);
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

Status run(const std::string& url, const DownloadLimits& limits, Transfer& transfer) {
  // The global set-up of libcurl is done once per process, even when several threads start
  // downloads together.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto failed = [&](const std::string& why) {
    return fail("download of " + cut_outside_text(url) + " failed: " + cut_outside_text(why));
  };
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failed("libcurl could not start a transfer");
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so the protocol limit has to cover them too: an answer cannot lead on
  // to a "file:" address.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  // Without this, the page sent with a 404 would count as a successful body.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  // Less than one byte a second for the stall time-out ends the transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without them neither the stop request nor the total time
  // limit would work.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "velto-updater");
  transfer.max_bytes = limits.max_bytes;
  transfer.time_limit = limits.total_timeout;
  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) return success();
  // The flags are read before the general codes: a refused chunk and a failed write both come back
  // as the same libcurl write error, and a time-out as the same abort as a stop request.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return failed("larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (transfer.write_failed) return failed("could not write the download");
  if (transfer.timed_out) return failed("timed out after " + std::to_string(transfer.time_limit.count()) + " s");
  if (code == CURLE_ABORTED_BY_CALLBACK) return failed("cancelled");
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return failed("HTTP " + std::to_string(status));
  }
  std::string why = curl_easy_strerror(code);
  if (error_text[0] != '\0') why += " (" + std::string(error_text) + ")";
  return failed(why);
}

}  // namespace

Result<std::string> download_text(const std::string& url, const DownloadLimits& limits, std::stop_token stop) {
  std::string body;
  Transfer transfer;
  transfer.text = &body;
  transfer.stop = std::move(stop);
  // A partly received body is dropped on failure.
  if (auto done = run(url, limits, transfer); !done) return done.failure();
  return body;
}

Status download_file(const std::string& url, const std::filesystem::path& file, const DownloadLimits& limits,
                     const DownloadProgress& progress, std::stop_token stop, const platform::FileSteps& steps) {
  auto failed = [&](const std::string& why) {
    return fail("download of " + cut_outside_text(url) + " failed: " + why);
  };
  // The suffix is appended to the name, "a.tar.gz" becoming "a.tar.gz.part", so both names are in
  // one folder and the rename stays on one file system.
  std::filesystem::path part = file;
  part += ".part";
  // O_TRUNC empties what an earlier attempt left under this name, and O_NOFOLLOW refuses a
  // symbolic link there.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed("cannot create " + part.string());
  Transfer transfer;
  transfer.fd = fd;
  transfer.progress = &progress;
  transfer.write = &steps.write;
  transfer.stop = std::move(stop);
  Status done = run(url, limits, transfer);
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // a half-written file.
  if (done && (steps.sync ? steps.sync(fd) : ::fsync(fd)) != 0) done = failed("cannot write " + part.string());
  // The descriptor is closed after a failure as well; `&& done` keeps the first error from being
  // replaced.
  if ((steps.close ? steps.close(fd) : ::close(fd)) != 0 && done) done = failed("cannot write " + part.string());
  if (done && (steps.rename ? steps.rename(part.c_str(), file.c_str()) : std::rename(part.c_str(), file.c_str())) != 0) {
    done = failed("cannot rename " + part.string());
  }
  if (!done) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  }
  return done;
}

}  // namespace velto::updater
