#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace velto::test {
namespace {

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

}  // namespace

Xvfb::Xvfb(int width, int height, std::filesystem::path framebuffer_dir)
    : width_(width), height_(height), framebuffer_dir_(std::move(framebuffer_dir)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    int out = dup(fds[1]);  // without O_CLOEXEC, so Xvfb inherits it
    std::string fd_text = std::to_string(out);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<const char*> argv = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str()};
    if (!framebuffer_dir_.empty()) {
      argv.push_back("-fbdir");
      argv.push_back(framebuffer_dir_.c_str());
    }
    for (const char* arg : {"-nolisten", "tcp", "-noreset"}) argv.push_back(arg);
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execvp("Xvfb", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  std::string number = read_display_number(fds[0], 10000);
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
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
