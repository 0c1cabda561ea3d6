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
  X11InputDesktop(std::string display_name, std::shared_ptr<const SessionLockWatch> session_lock)
      : display_name_(std::move(display_name)), session_lock_(std::move(session_lock)) {}

  std::optional<std::string> input_desktop_name() override {
    if (session_lock_ && session_lock_->state().locked) return std::string(kLockedDesktop);
    std::lock_guard lock(mutex_);
    if (display_ && connection_lost(display_.get())) display_.reset();  // opened again below
    if (!display_ && !open()) return std::nullopt;
    if (!has_screen_saver_) return std::string(kDefaultInputDesktop);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    const bool queried = XScreenSaverQueryInfo(display_.get(), XDefaultRootWindow(display_.get()), info) != 0;
    const bool on = queried && info->state == ScreenSaverOn;
    XFree(info);
    if (!queried || connection_lost(display_.get())) return std::nullopt;
    return std::string(on ? kScreenSaverDesktop : kDefaultInputDesktop);
  }

 private:
  bool open() {
    display_ = open_display(display_name_);
    if (!display_) return false;
    int event_base = 0, error_base = 0;
    has_screen_saver_ = XScreenSaverQueryExtension(display_.get(), &event_base, &error_base) != 0;
    return true;
  }

  const std::string display_name_;
  const std::shared_ptr<const SessionLockWatch> session_lock_;
  std::mutex mutex_;
  DisplayHandle display_;
  bool has_screen_saver_ = false;
};

}  // namespace

std::unique_ptr<InputDesktop> make_x11_input_desktop(std::string display_name,
                                                    std::shared_ptr<const SessionLockWatch> session_lock) {
  return std::make_unique<X11InputDesktop>(std::move(display_name), std::move(session_lock));
}

}  // namespace velto::platform::x11
