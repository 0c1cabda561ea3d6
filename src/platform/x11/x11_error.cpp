#include <X11/Xlib.h>
#undef Status

#include "platform/x11/x11_error.hpp"

#include <map>
#include <mutex>
#include <set>

#include "common/log.hpp"

namespace velto::platform::x11 {
namespace {

struct Registration {
  Display* display;
  XErrorListener listener;
};

using ErrorHandler = int (*)(Display*, XErrorEvent*);
using IOErrorHandler = int (*)(Display*);

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Registration> listeners;
  std::set<Display*> ours;  // opened through open_display
  std::set<Display*> lost;
  // Handlers a toolkit installed before ours were put back; none until then.
  ErrorHandler foreign_error = nullptr;
  IOErrorHandler foreign_io_error = nullptr;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

int on_x_error(Display* display, XErrorEvent* event) {
  auto& reg = registry();
  ErrorHandler foreign = nullptr;
  {
    std::lock_guard lock(reg.mutex);
    if (reg.ours.count(display) == 0) foreign = reg.foreign_error;
  }
  if (foreign != nullptr) return foreign(display, event);
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  XErrorInfo info{event->error_code, event->request_code, event->minor_code, event->resourceid, text};
  log::get(log::kInput)->warn("X error {} on request {}.{} (resource 0x{:x})", info.text, info.request_code,
                              info.minor_code, info.resource_id);
  std::lock_guard lock(reg.mutex);
  for (const auto& [id, registration] : reg.listeners) {
    if (registration.display == display) registration.listener(info);
  }
  return 0;
}

// Xlib calls this first and then the connection's exit handler; returning from both keeps the
// process alive, and Xlib then fails every further call on that connection at once.
int on_io_error(Display* display) {
  auto& reg = registry();
  IOErrorHandler foreign = nullptr;
  bool first = false;
  {
    std::lock_guard lock(reg.mutex);
    if (reg.ours.count(display) == 0) {
      foreign = reg.foreign_io_error;
    } else {
      first = reg.lost.insert(display).second;
    }
  }
  if (foreign != nullptr) return foreign(display);
  if (first) log::get(log::kInput)->warn("the connection to the X server was lost");
  return 0;
}

void on_io_error_exit(Display*, void*) {}

}  // namespace

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  static bool installed = false;
  ErrorHandler previous_error = XSetErrorHandler(on_x_error);
  IOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
  // The first time, the previous handlers are Xlib's own, which end the process: never call them.
  if (installed) {
    if (previous_error != on_x_error) reg.foreign_error = previous_error;
    if (previous_io != on_io_error) reg.foreign_io_error = previous_io;
  }
  installed = true;
}

std::uint64_t add_error_listener(_XDisplay* display, XErrorListener listener) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::uint64_t id = reg.next_id++;
  reg.listeners.emplace(id, Registration{display, std::move(listener)});
  return id;
}

void remove_error_listener(std::uint64_t id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.listeners.erase(id);
}

void DisplayCloser::operator()(_XDisplay* display) const {
  if (display == nullptr) return;
  XCloseDisplay(display);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.ours.erase(display);
  reg.lost.erase(display);
}

DisplayHandle open_display(const std::string& name) {
  install_error_handler();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.ours.insert(display);
  reg.lost.erase(display);  // a new connection may reuse the address of a closed one
  return DisplayHandle(display);
}

bool connection_lost(_XDisplay* display) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.lost.count(display) != 0;
}

}  // namespace velto::platform::x11
