#include <X11/Xlib.h>
#undef Status

#include "platform/x11/x11_error.hpp"

#include <map>
#include <mutex>

#include "common/log.hpp"

namespace velto::platform::x11 {
namespace {

struct Registration {
  Display* display;
  XErrorListener listener;
};

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Registration> listeners;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

int on_x_error(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  XErrorInfo info{event->error_code, event->request_code, event->minor_code, event->resourceid, text};
  log::get(log::kInput)->warn("X error {} on request {}.{} (resource 0x{:x})", info.text, info.request_code,
                              info.minor_code, info.resource_id);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const auto& [id, registration] : reg.listeners) {
    if (registration.display == display) registration.listener(info);
  }
  return 0;
}

}  // namespace

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
  });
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

}  // namespace velto::platform::x11
