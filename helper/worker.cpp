/*
 * Serves one client at a time on a session's Unix socket and turns its length-prefixed frames into
 * injected input. listen() must succeed before serve(), as it takes the session's lock and sets
 * listener_. serve() accepts and checks a client, serve_connection() gathers its bytes, and
 * take_frames() cuts out whole frames and carries out their commands. held_ outlives a connection,
 * so input left pressed can be released after a disconnect or at the stop. Outcomes go through
 * record() to the status file.
 */
#include "worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "input/helper_pipe.hpp"

namespace velto::helper {
namespace {

std::string error_text(int error) { return std::strerror(error); }

// Least significant byte first: the bytes 5, 1, 0, 0 give 5 + 256 = 261.
std::uint32_t read_length(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

Worker::Worker(WorkerSettings settings, platform::InputInjector& injector, platform::InputDesktop& desktop,
               const platform::Clock& clock)
    : settings_(std::move(settings)), injector_(injector), desktop_(desktop), clock_(clock) {
  // A constructor cannot return a Status, so the failure is kept as -1 and reported by listen().
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

Worker::~Worker() {
  // Only a worker that got as far as listening removes the socket; one refused the lock leaves the
  // other's alone. The lock is let go last, so a successor cannot bind a new socket that this
  // unlink would then delete.
  if (listener_ >= 0) {
    close(listener_);
    unlink(socket_path().c_str());
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::filesystem::path Worker::socket_path() const {
  return settings_.root_dir / input::helper_pipe_name(settings_.session);
}

Status Worker::listen() {
  if (!input::is_session_name(settings_.session)) return fail("invalid worker session id: " + settings_.session);
  if (stop_pipe_[0] < 0) return fail("create worker stop pipe: " + error_text(errno));
  if (Status dir = ensure_helper_dir(settings_.root_dir); !dir) return dir;
  const std::string path = socket_path().string();
  auto failure = [&](const std::string& cause) { return fail("listen on " + path + ": " + cause); };
  // Holding this lock is what permits the unlink below. It vanishes with the process, so a lock
  // file left by a crashed worker does not block the next one. After a later step fails, a
  // repeated listen() reuses the lock.
  if (lock_fd_ < 0) {
    const std::string lock_path = path + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return failure("open " + lock_path + ": " + error_text(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(lock);
      if (error == EWOULDBLOCK) return failure("another input helper worker serves session " + settings_.session);
      return failure("lock " + lock_path + ": " + error_text(error));
    }
    lock_fd_ = lock;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminator needs room too: with the 108 bytes Linux gives sun_path, 107 characters fit.
  if (path.size() >= sizeof address.sun_path) return failure("path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(error_text(errno));
  // A socket file left by a dead worker would make bind fail with "address in use".
  unlink(path.c_str());
  const mode_t old_mask = umask(0177);  // the socket is never reachable by others, not even briefly
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    close(fd);
    return failure(error_text(bind_error));
  }
  // With no known session user the socket stays with root. The owner is set before listen(), so
  // nobody can connect while it is still wrong; -1 leaves the group unchanged.
  const uid_t owner = settings_.session_uid.value_or(0);
  if (lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::listen(fd, 4) != 0) {
    const int error = errno;
    close(fd);
    unlink(path.c_str());
    return failure(error_text(error));
  }
  listener_ = fd;
  return success();
}

// Nothing here reads the byte back, so the stop stays visible to each later poll, first in
// serve_connection() and then in serve().
void Worker::request_stop() {
  const char byte = 1;
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], &byte, 1);
}

void Worker::record(const StatusOutcome& outcome, bool client_changed) {
  // A run of equal outcomes, such as one per mouse move, is written once. A client change forces a
  // write, which also renews the time.
  if (!client_changed && written_ == outcome) return;
  written_ = outcome;
  write_status_file(settings_.root_dir, settings_.session, outcome, clock_);
}

bool Worker::admitted(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  // The kernel supplies the peer's uid, not the client. With session user 1000, uids 0 and 1000
  // pass and 1001 is refused; with no known session user only root passes.
  if (peer.uid == 0 || (settings_.session_uid && peer.uid == *settings_.session_uid)) return true;
  record(StatusOutcome::failure("refused input helper client running as uid " + std::to_string(peer.uid)));
  return false;
}

StatusOutcome Worker::switch_to_input_desktop() {
  std::optional<std::string> name = desktop_.input_desktop_name();
  if (!name) return StatusOutcome::failure("OpenInputDesktop failed");
  return StatusOutcome::success(*name);
}

StatusOutcome Worker::release_on_disconnect() {
  StatusOutcome outcome = switch_to_input_desktop();
  // When the probe fails, held_ stays as it is, so a later disconnect or the end of serve() can
  // still release it.
  if (outcome.ok) release_all(held_, injector_);
  return outcome;
}

bool Worker::take_frames(std::vector<std::uint8_t>& buffer) {
  std::size_t offset = 0;
  bool in_range = true;
  while (buffer.size() - offset >= 4) {
    const std::uint32_t length = read_length(buffer.data() + offset);
    // A bad length loses the place where the next frame starts, so the connection has to end. A
    // frame that merely fails to decode has a known length and is skipped.
    if (length == 0 || length > kMaxFrameLength) {
      record(StatusOutcome::failure("invalid input command length: " + std::to_string(length)));
      in_range = false;
      break;
    }
    // An incomplete frame waits for more bytes. With 17 bytes holding a length of 10, the first
    // frame takes 14 and the last 3 stay in the buffer for the next read.
    if (buffer.size() - offset - 4 < length) break;
    Result<protocol::InputCommand> command = decode_command(std::span(buffer).subspan(offset + 4, length));
    offset += 4 + length;
    if (!command) {
      record(StatusOutcome::failure(command.error()));
      continue;
    }
    // A failed probe is recorded but does not hold back the command.
    record(switch_to_input_desktop());
    handle_command(*command, held_, injector_);
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return in_range;
}

Worker::End Worker::serve_connection(int client) {
  std::vector<std::uint8_t> buffer;
  std::uint8_t chunk[16384];
  while (true) {
    pollfd fds[3] = {{client, POLLIN, 0}, {listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return End::ListenerFailed;
    }
    if ((fds[2].revents & POLLIN) != 0) return End::Stop;
    // The client first: when it has just gone, a waiting connection is the next client, not a busy one.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // One read per turn, at most 16384 bytes, so a busy client cannot keep the loop from seeing
      // a stop.
      ssize_t n = read(client, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return End::Disconnected;  // a partial frame is dropped
      if (n > 0) {
        buffer.insert(buffer.end(), chunk, chunk + n);
        if (!take_frames(buffer)) return End::Disconnected;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // Accepting and closing lets a second client see the end at once instead of waiting in the
      // queue.
      int busy = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (busy >= 0) close(busy);  // one client at a time
    }
  }
}

Status Worker::serve() {
  if (listener_ < 0) return fail("worker is not listening");
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("wait for input helper clients: " + error_text(errno));
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return fail("input helper listener failed");
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The listener does not block, so a client that left before the accept causes an error here,
    // not a wait.
    if (client < 0) continue;
    if (!admitted(client)) {
      close(client);
      continue;
    }
    record(switch_to_input_desktop(), true);
    End end = serve_connection(client);
    close(client);
    // The release is left to the end of this method, which does it even when the probe fails.
    if (end == End::Stop) break;
    record(release_on_disconnect(), true);
    if (end == End::ListenerFailed) return fail("wait for input helper frames: " + error_text(errno));
  }
  // Nothing may stay pressed once the worker is gone, whatever the probe answers.
  StatusOutcome outcome = switch_to_input_desktop();
  release_all(held_, injector_);
  record(outcome, true);
  return success();
}

}  // namespace velto::helper
