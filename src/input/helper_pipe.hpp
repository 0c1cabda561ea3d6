// The client side of the input helper's channel: each InputCommand as one frame (a little-endian
// u32 body length, then the MessagePack body) on a Unix stream socket named after the session,
// "velto-input-s{session}". One connection is kept across commands; after a failed connect no new
// attempt is made for a second, so a missing helper costs one failed connect per second. Before a
// connection is used, its server must run as root or as this user. The helper never answers.
// The session is logind's session id ("c2", "3"), the text the helper names its socket with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "platform/clock.hpp"
#include "protocol/helper_command.hpp"

namespace velto::input {

struct HelperPipeSettings {
  std::filesystem::path socket_dir = "/run/velto";  // made by the helper, which runs as root
  std::chrono::milliseconds retry_cool_down{1000};
  std::optional<std::string> session;  // none: this process's login session
};

// "velto-input-s" followed by the session id.
std::string helper_pipe_name(std::string_view session);

// Whether a text can be a session id in a socket name: 1 to 64 ASCII letters, digits, "_" or "-".
bool is_session_name(std::string_view text);

// The frame of one command, or "encode input command: {}" / "input command is too large".
Result<protocol::Bytes> encode_helper_pipe_frame(const protocol::InputCommand& command);

// An open connection to the helper; closed when destroyed.
class HelperConnection {
 public:
  explicit HelperConnection(int fd) : fd_(fd) {}
  ~HelperConnection();
  HelperConnection(HelperConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HelperConnection& operator=(HelperConnection&& other) noexcept;
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects to the helper of this session and checks that its server runs as root or as this user.
// Errors: "failed to resolve current Windows session id", "open input helper pipe {path}: {cause}".
Result<HelperConnection> open_helper_pipe(const HelperPipeSettings& settings = {});

// The kept connection. Safe to call from several threads: frames never interleave.
class HelperPipe {
 public:
  explicit HelperPipe(HelperPipeSettings settings = {}, const platform::Clock& clock = platform::system_clock());

  // Writes one command, connecting first when no connection is kept. A failed write, or one the
  // helper has not taken within 250 ms, drops the connection; the next command connects again at once.
  Status send_helper_command(const protocol::InputCommand& command);

 private:
  HelperPipeSettings settings_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::optional<HelperConnection> connection_;
  std::mutex retry_mutex_;
  platform::Clock::Monotonic retry_not_before_;
};

}  // namespace velto::input
