/*
 * Mirrors what is held on the X server into a second process, which lets go of it if this one ends
 * without a goodbye. InputGuard forks and executes the helper with one end of a socket pair as
 * descriptor 3, then sends two-byte messages, a letter and a number, as keys, buttons and the
 * repeat change. run_input_guard() keeps the matching record until it reads 'q', which ends it
 * without touching the display, or until the stream ends, which makes it connect and release what
 * is still marked.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

#include "platform/x11/input_guard.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "platform/x11/injected_key_repeat.hpp"

extern char** environ;

namespace velto::platform::x11 {
namespace {

constexpr int kGuardFd = 3;

// Reads one message (what, value); false at the end of the stream or an error.
bool read_message(int fd, unsigned char (&message)[2]) {
  // A stream socket may deliver the two bytes apart, so reading goes on until both are there.
  std::size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = read(fd, message + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Xlib's default handler ends the process on an error, which would leave the remaining keys held.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

void run_input_guard(const std::string& display_name) {
  std::array<bool, 256> keys{};
  std::array<bool, 256> buttons{};
  bool repeat_off = false;
  unsigned char message[2];
  // Capital letters clear what small ones set. The display is not opened until this loop ends, so
  // the guard holds no X connection while it waits.
  while (read_message(kGuardFd, message)) {
    switch (message[0]) {
      case 'k': keys[message[1]] = true; break;
      case 'K': keys[message[1]] = false; break;
      case 'b': buttons[message[1]] = true; break;
      case 'B': buttons[message[1]] = false; break;
      case 'r': repeat_off = true; break;
      case 'R': repeat_off = false; break;
      case 'q': _exit(0);
      default: break;
    }
  }
  XSetErrorHandler(ignore_errors);
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) _exit(1);
  for (unsigned code = 0; code < keys.size(); ++code) {
    if (keys[code]) XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  for (unsigned number = 0; number < buttons.size(); ++number) {
    if (buttons[number]) XTestFakeButtonEvent(display, number, False, CurrentTime);
  }
  if (repeat_off) InjectedKeyRepeat::restore(display);
  // Waits until the server has handled the releases before the connection closes.
  XSync(display, False);
  XCloseDisplay(display);
  _exit(0);
}

InputGuard::InputGuard(const std::string& display_name) {
  // Everything the child needs is made before the fork: after it, only calls that cannot lock.
  std::error_code error;
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / kInputGuardProgram;
  if (error || access(program.c_str(), X_OK) != 0) {
    log::get(log::kInput)->warn("no guard for injected input: {} is missing", program.string());
    return;
  }
  std::string path = program.string(), option = kInputGuardOption, display = display_name;
  char* arguments[] = {path.data(), option.data(), display.data(), nullptr};
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;

  const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // A number of 10 or more cannot be overwritten by the dup2 calls onto 0 to 3. It also differs
    // from 3, so the dup2 below really copies and leaves descriptor 3 open across execve.
    const int guard = fcntl(ends[1], F_DUPFD, 10);  // out of the way of what follows
    // Nothing of the program's output: a test runner waits for every holder of it to end.
    for (int fd = 0; fd < 3 && quiet >= 0; ++fd) {
      if (quiet == fd) {
        // dup2 onto the same number does nothing and would keep the close-on-exec flag, so it is
        // cleared by hand.
        fcntl(fd, F_SETFD, 0);
      } else {
        dup2(quiet, fd);
      }
    }
    dup2(guard, kGuardFd);
    // This also closes the child's copy of the parent's end. While the guard held that itself, it
    // would never see the stream end.
    close_range(kGuardFd + 1, ~0u, 0);
    setsid();  // a signal to the program's terminal group is not one to the guard
    execve(arguments[0], arguments, environ);
    _exit(127);
  }
  // Kept open here, this end would let sends succeed after the guard has gone.
  close(ends[1]);
  if (quiet >= 0) close(quiet);
  if (pid < 0) {
    close(ends[0]);
    return;
  }
  socket_ = ends[0];
  pid_ = pid;
}

InputGuard::~InputGuard() {
  if (socket_ < 0) return;
  const unsigned char goodbye[2] = {'q', 0};
  [[maybe_unused]] const ssize_t sent = ::send(socket_, goodbye, sizeof goodbye, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Closed before the wait: the end of the stream lets the guard finish even if the goodbye did
  // not fit.
  close(socket_);
  waitpid(pid_, nullptr, 0);
}

void InputGuard::key(unsigned keycode, bool down) {
  if (socket_ < 0 || keycode > 255) return;
  keys_[keycode] = down;
  tell(keycode);
}

void InputGuard::button(unsigned number, bool down) {
  if (socket_ < 0 || number > 255) return;
  buttons_[number] = down;
  tell(256 + number);
}

void InputGuard::repeat_off(bool off) {
  if (socket_ < 0 || off == repeat_off_) return;
  repeat_off_ = off;
  tell(512);
}

void InputGuard::tell(unsigned entry) {
  // Entries carry no history, only that something is untold; the value is read when sent. A key
  // pressed and released while the socket was full goes out as one 'K'.
  untold_.set(entry);
  for (std::size_t next = untold_._Find_first(); next < untold_.size(); next = untold_._Find_next(next)) {
    // Button 1 is entry 257, and 257 % 256 gives 1, sent as 'b' or 'B'; the repeat's entry 512
    // gives 0, which the guard does not read.
    const auto value = static_cast<unsigned char>(next % 256);
    unsigned char what = 0;
    if (next < 256) what = keys_[next] ? 'k' : 'K';
    else if (next < 512) what = buttons_[next - 256] ? 'b' : 'B';
    else what = repeat_off_ ? 'r' : 'R';
    const unsigned char message[2] = {what, value};
    // A guard that went leaves no signal here; a full socket keeps the entry for the next change.
    if (::send(socket_, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof message) return;
    untold_.reset(next);
  }
}

}  // namespace velto::platform::x11
