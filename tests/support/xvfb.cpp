#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <utility>

namespace velto::test {
namespace {

constexpr int kStartAttempts = 8;
constexpr int kAnswerTimeoutMs = 10000;

// Reads the display number Xvfb writes to the -displayfd pipe, waiting at most timeout_ms.
std::string read_display_number(int fd, int timeout_ms) {
  std::string text;
  char buffer[32];
  while (text.find('\n') == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return {};
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  text.resize(text.find('\n'));
  return text;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// A server that could not listen on every socket of its display shares that display with another
// one (whose socket a client may reach instead), though it still answers on -displayfd.
bool shares_its_display(const std::string& output) {
  return output.find("SocketCreateListener() failed") != std::string::npos ||
         output.find("server already running") != std::string::npos;
}

// A display number no server has claimed through its lock file or socket file, from a wide range,
// so that test programs running side by side rarely pick the same one.
int pick_display_number(std::mt19937& random) {
  std::uniform_int_distribution<int> number(100, 29999);
  for (;;) {
    const int n = number(random);
    const std::string suffix = std::to_string(n);
    if (access(("/tmp/.X" + suffix + "-lock").c_str(), F_OK) == 0) continue;
    if (access(("/tmp/.X11-unix/X" + suffix).c_str(), F_OK) == 0) continue;
    return n;
  }
}

void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

Xvfb::Xvfb(int width, int height, std::filesystem::path framebuffer_dir, int first_display)
    : width_(width), height_(height), framebuffer_dir_(std::move(framebuffer_dir)) {
  std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::string attempts;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int number = attempt == 0 && first_display > 0 ? first_display : pick_display_number(random);
    if (start_at(number)) return;
    attempts += "Xvfb :" + std::to_string(number) + " did not start:\n" + output_ + "\n";
  }
  std::fprintf(stderr, "velto-test: no Xvfb started after %d attempts\n%s", kStartAttempts, attempts.c_str());
}

bool Xvfb::start_at(int number) {
  output_.clear();
  const int output_fd = memfd_create("xvfb-output", MFD_CLOEXEC);
  if (output_fd < 0) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(output_fd);
    return false;
  }
  const std::string display = ":" + std::to_string(number);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    close(output_fd);
    return false;
  }
  if (pid == 0) {
    // The server ends with the test program, however that ends (a crash, a kill, a time-out),
    // even when it ended before this line. SIGTERM lets it remove its lock and socket files. The
    // signal follows the thread that forked: test threads that start a server outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int out = dup(fds[1]);  // without O_CLOEXEC, so Xvfb inherits it
    std::string fd_text = std::to_string(out);
    std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
    std::vector<const char*> argv = {"Xvfb", display.c_str(), "-displayfd", fd_text.c_str(), "-screen", "0",
                                     screen.c_str()};
    if (!framebuffer_dir_.empty()) {
      argv.push_back("-fbdir");
      argv.push_back(framebuffer_dir_.c_str());
    }
    for (const char* arg : {"-nolisten", "tcp", "-noreset"}) argv.push_back(arg);
    argv.push_back(nullptr);
    dup2(output_fd, STDOUT_FILENO);
    dup2(output_fd, STDERR_FILENO);
    execvp("Xvfb", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  const std::string answer = read_display_number(fds[0], kAnswerTimeoutMs);
  close(fds[0]);
  // The server reports its sockets before it answers on -displayfd.
  output_ = read_all(output_fd);
  close(output_fd);
  int status = 0;
  const bool ended = waitpid(pid, &status, WNOHANG) == pid;
  if (answer == std::to_string(number) && !ended && !shares_its_display(output_)) {
    pid_ = pid;
    display_ = display;
    return true;
  }
  if (!ended) stop_server(pid);
  if (answer.empty()) output_ += "(no answer on -displayfd)\n";
  return false;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  if (pid_ <= 0) return;
  stop_server(pid_);
  pid_ = -1;
}

std::filesystem::path Xvfb::framebuffer_file() const {
  if (framebuffer_dir_.empty()) return {};
  return framebuffer_dir_ / "Xvfb_screen0";
}

void Xvfb::export_display() const { setenv("DISPLAY", display_.c_str(), 1); }

namespace {

int g_x_errors = 0;  // only touched inside set_monitors, on the test's thread

int count_x_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

}  // namespace

// The first monitor takes the screen's output, which replaces the automatic monitor (that one
// cannot be deleted); the others take no output.
bool Xvfb::set_monitors(const std::vector<MonitorSpec>& monitors) const {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return false;
  g_x_errors = 0;
  auto previous_handler = XSetErrorHandler(count_x_error);
  Window root = DefaultRootWindow(display);
  int count = 0;
  if (XRRMonitorInfo* existing = XRRGetMonitors(display, root, False, &count)) {
    for (int i = 0; i < count; ++i) {
      if (!existing[i].automatic) XRRDeleteMonitor(display, root, existing[i].name);
    }
    XRRFreeMonitors(existing);
  }
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  int mm_per_px_num = 254, mm_per_px_den = 960;  // 96 dpi
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorSpec& spec = monitors[i];
    bool takes_output = i == 0 && resources != nullptr && resources->noutput > 0;
    XRRMonitorInfo* info = XRRAllocateMonitor(display, takes_output ? 1 : 0);
    info->name = XInternAtom(display, spec.name.c_str(), False);
    info->primary = spec.primary ? True : False;
    info->automatic = False;
    info->x = spec.x;
    info->y = spec.y;
    info->width = spec.width;
    info->height = spec.height;
    info->mwidth = spec.width * mm_per_px_num / mm_per_px_den;
    info->mheight = spec.height * mm_per_px_num / mm_per_px_den;
    if (takes_output) info->outputs[0] = resources->outputs[0];
    XRRSetMonitor(display, root, info);
    XRRFreeMonitors(info);
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  int listed = 0;
  if (XRRMonitorInfo* active = XRRGetMonitors(display, root, True, &listed)) XRRFreeMonitors(active);
  XSync(display, False);
  XSetErrorHandler(previous_handler);
  XCloseDisplay(display);
  return g_x_errors == 0 && static_cast<std::size_t>(listed) == monitors.size();
}

}  // namespace velto::test
