/*
 * Carries input commands to the helper over a local stream socket, connecting only when a command
 * needs it. Each command is encoded into a length-prefixed frame, then written over the kept
 * connection or over one just opened. Opening resolves the session, builds the socket path from it
 * and checks the server's uid before any byte is sent. A failed open starts the cool-down, while a
 * failed write only discards the connection.
 */
#include "input/helper_pipe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

namespace velto::input {
namespace {

// The login session of this process: logind's XDG_SESSION_ID, else the kernel's audit session
// (which logind uses as the session id when there is one).
std::optional<std::string> current_session() {
  const char* xdg = std::getenv("XDG_SESSION_ID");
  if (xdg != nullptr && is_session_name(xdg)) return std::string(xdg);
  std::ifstream file("/proc/self/sessionid");
  std::string text;
  // 4294967295 is the kernel's unset session id, -1 as an unsigned 32-bit number, so it names no
  // session.
  if (file >> text && text != "4294967295" && is_session_name(text)) return text;
  return std::nullopt;
}

std::string error_text(int error) { return std::strerror(error); }

Result<HelperConnection> connect_helper(const std::filesystem::path& path) {
  std::string name = path.string();
  auto failure = [&](const std::string& cause) { return fail("open input helper pipe " + name + ": " + cause); };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave one byte for the terminating zero, which the copy below includes.
  if (name.size() >= sizeof address.sun_path) return failure("path is too long");
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(error_text(errno));
  // Owns the descriptor from here on, so each failure return below closes it.
  HelperConnection connection(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failure(error_text(errno));
  }
  // Keys typed for the lock screen must never reach a socket someone else put in the helper's place.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return failure(error_text(errno));
  if (peer.uid != 0 && peer.uid != geteuid()) {
    return failure("server runs as uid " + std::to_string(peer.uid) + ", not root or this user");
  }
  return connection;
}

// A helper that stopped reading must not hold every injecting thread behind the pipe's lock.
constexpr std::chrono::milliseconds kWriteTimeout{250};

Status write_all(int fd, const protocol::Bytes& frame) {
  // One deadline covers the whole frame: a helper that takes a few bytes at a time doesn't extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  std::size_t written = 0;
  while (written < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process; MSG_DONTWAIT leaves the waiting to the poll below, which has a limit.
    ssize_t n = send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and time out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLOUT, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
        return fail("timed out after " + std::to_string(kWriteTimeout.count()) + " ms");
      }
      // A writable socket, a socket error and an interrupted poll all lead back to send, which
      // makes progress or reports the cause.
      continue;
    }
    if (n < 0) return fail(error_text(errno));
    if (n == 0) return fail("failed to write whole buffer");
    written += static_cast<std::size_t>(n);
  }
  return success();
}

}  // namespace

std::string helper_pipe_name(std::string_view session) { return "velto-input-s" + std::string(session); }

// Slashes and dots are refused, so a session name stays a single file name inside the socket
// directory.
bool is_session_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<protocol::Bytes> encode_helper_pipe_frame(const protocol::InputCommand& command) {
  Result<protocol::Bytes> body = protocol::encode(command);
  if (!body) return fail("encode input command: " + body.error());
  // Checked before the cast, which would otherwise cut the length and put the reader out of step
  // with the frames.
  if (body->size() > std::numeric_limits<std::uint32_t>::max()) return fail("input command is too large");
  auto length = static_cast<std::uint32_t>(body->size());
  protocol::Bytes frame;
  frame.reserve(4 + body->size());
  // Lowest byte first: a body of 300 bytes gets the prefix 44, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), body->begin(), body->end());
  return frame;
}

HelperConnection::~HelperConnection() {
  if (fd_ >= 0) close(fd_);
}

HelperConnection& HelperConnection::operator=(HelperConnection&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Linux has no console session apart from the login sessions, so the only candidate is this
// process's session (or the one the settings name).
Result<HelperConnection> open_helper_pipe(const HelperPipeSettings& settings) {
  // A session given in the settings takes precedence, and an invalid one fails below instead of
  // falling back to this process's session.
  std::optional<std::string> session = settings.session ? settings.session : current_session();
  if (!session || !is_session_name(*session)) return fail("failed to resolve current Windows session id");
  return connect_helper(settings.socket_dir / helper_pipe_name(*session));
}

// The retry time starts at the current time, so the first command may connect at once.
HelperPipe::HelperPipe(HelperPipeSettings settings, const platform::Clock& clock)
    : settings_(std::move(settings)), clock_(clock), retry_not_before_(clock.monotonic()) {}

Status HelperPipe::send_helper_command(const protocol::InputCommand& command) {
  Result<protocol::Bytes> frame = encode_helper_pipe_frame(command);
  if (!frame) return frame.failure();
  // Held through connecting and writing, so one frame is complete before another thread's begins;
  // encoding needs no shared state and is done before it.
  std::lock_guard lock(mutex_);
  if (!connection_) {
    platform::Clock::Monotonic now = clock_.monotonic();
    {
      std::lock_guard retry(retry_mutex_);
      if (now < retry_not_before_) return fail("input helper pipe retry is cooling down");
    }
    Result<HelperConnection> opened = open_helper_pipe(settings_);
    if (!opened) {
      std::lock_guard retry(retry_mutex_);
      // Counted from before the attempt: with the default 1000 ms, a failed attempt begun at 5000
      // ms blocks commands until 6000 ms.
      retry_not_before_ = now + settings_.retry_cool_down;
      return opened.failure();
    }
    connection_.emplace(std::move(opened.value()));
  }
  Status written = write_all(connection_->fd(), *frame);
  if (!written) {
    // Part of the frame may already be in the stream, so a further frame there would be read as
    // the rest of this one.
    connection_.reset();
    return fail("write input helper pipe: " + written.error());
  }
  return success();
}

}  // namespace velto::input
