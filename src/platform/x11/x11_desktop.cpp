#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

#include "platform/x11/x11_desktop.hpp"

#include <mutex>

#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {
namespace {

class X11InputDesktop final : public InputDesktop {
 public:
  explicit X11InputDesktop(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11InputDesktop() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<std::string> input_desktop_name() override {
    std::lock_guard lock(mutex_);
    if (display_ == nullptr && !open()) return std::nullopt;
    if (!has_screen_saver_) return std::string(kDefaultInputDesktop);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    const bool queried = XScreenSaverQueryInfo(display_, XDefaultRootWindow(display_), info) != 0;
    const bool on = queried && info->state == ScreenSaverOn;
    XFree(info);
    if (!queried) return std::nullopt;
    return std::string(on ? kScreenSaverDesktop : kDefaultInputDesktop);
  }

 private:
  bool open() {
    install_error_handler();
    display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (display_ == nullptr) return false;
    int event_base = 0, error_base = 0;
    has_screen_saver_ = XScreenSaverQueryExtension(display_, &event_base, &error_base) != 0;
    return true;
  }

  const std::string display_name_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  bool has_screen_saver_ = false;
};

}  // namespace

std::unique_ptr<InputDesktop> make_x11_input_desktop(std::string display_name) {
  return std::make_unique<X11InputDesktop>(std::move(display_name));
}

}  // namespace velto::platform::x11
