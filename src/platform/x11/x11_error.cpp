#include <X11/Xlib.h>
#undef Status

#include "platform/x11/x11_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/log.hpp"

namespace velto::platform::x11 {
namespace {

struct Registration {
  Display* display;
  XErrorListener listener;
};

using ErrorHandler = int (*)(Display*, XErrorEvent*);

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Registration> listeners;
  std::set<Display*> ours;  // opened through open_display
  std::set<Display*> lost;
  // The error handler a toolkit installed before ours were put back; none until then.
  ErrorHandler foreign_error = nullptr;
  std::function<void()> display_gone;
  bool checking = false;  // a thread is finding out whether the display is still there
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

[[noreturn]] void end_for_gone_display() {
  auto& reg = registry();
  std::function<void()> handler;
  {
    std::lock_guard lock(reg.mutex);
    handler = reg.display_gone;
  }
  if (handler) handler();
  std::fflush(nullptr);
  std::_Exit(1);
}

// A fresh connection tells whether the display still lives; only a connection of ours broke then.
bool display_reachable(const std::string& name) {
  Display* fresh = XOpenDisplay(name.c_str());
  if (fresh == nullptr) return false;
  XSetIOErrorExitHandler(fresh, [](Display*, void*) {}, nullptr);
  XCloseDisplay(fresh);
  return true;
}

// Xlib calls this first and then the connection's exit handler; returning from both keeps the
// process alive, and Xlib then fails every further call on that connection at once.
int on_io_error(Display* display) {
  auto& reg = registry();
  bool ours = false;
  bool first = false;
  bool check = false;
  {
    std::lock_guard lock(reg.mutex);
    ours = reg.ours.count(display) != 0;
    if (ours) first = reg.lost.insert(display).second;
    // Without a display-gone handler a broken connection of ours is only marked lost.
    if (first && reg.display_gone && !reg.checking) check = reg.checking = true;
  }
  if (!ours) {
    // The toolkit cannot open its display again, and returning would hand it a dead connection.
    log::get(log::kInput)->warn("the toolkit's connection to the X display {} was lost", DisplayString(display));
    end_for_gone_display();
  }
  if (first) log::get(log::kInput)->warn("the connection to the X server was lost");
  if (check) {
    // Not inside Xlib on the owner's thread: the owner goes on (and stops using the connection).
    std::thread([name = std::string(DisplayString(display))] {
      const bool reachable = display_reachable(name);
      if (!reachable) {
        log::get(log::kInput)->warn("the X display {} is gone", name);
        end_for_gone_display();
      }
      auto& registry_then = registry();
      std::lock_guard lock(registry_then.mutex);
      registry_then.checking = false;
    }).detach();
  }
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
  XSetIOErrorHandler(on_io_error);
  // The first time, the previous handler is Xlib's own, which ends the process: never call it.
  if (installed && previous_error != on_x_error) reg.foreign_error = previous_error;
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
  auto& reg = registry();
  {
    // Xlib can leave a broken connection's lock to the thread that met the break, and closing it
    // then waits for ever: a broken connection stays allocated (and marked lost) instead.
    std::lock_guard lock(reg.mutex);
    if (reg.lost.count(display) != 0) return;
  }
  XCloseDisplay(display);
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
  reg.lost.erase(display);
  return DisplayHandle(display);
}

void adopt_toolkit_display(_XDisplay* display) {
  install_error_handler();
  if (display != nullptr) XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
}

void set_display_gone_handler(std::function<void()> handler) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.display_gone = std::move(handler);
}

bool connection_lost(_XDisplay* display) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.lost.count(display) != 0;
}

}  // namespace velto::platform::x11
