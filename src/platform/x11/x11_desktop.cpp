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
    // The saver's state follows its notify events: reading what has arrived needs no round trip,
    // so a check several times a second costs no wake-up of this thread or of the X server.
    Display* d = display_.get();
    while (!connection_lost(d) && XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == screen_saver_event_ + ScreenSaverNotify) {
        const int state = reinterpret_cast<const XScreenSaverNotifyEvent*>(&event)->state;
        saver_on_ = state == ScreenSaverOn || state == ScreenSaverCycle;
      }
    }
    if (connection_lost(d)) return std::nullopt;
    return std::string(saver_on_ ? kScreenSaverDesktop : kDefaultInputDesktop);
  }

 private:
  bool open() {
    display_ = open_display(display_name_);
    if (!display_) return false;
    Display* d = display_.get();
    int error_base = 0;
    has_screen_saver_ = XScreenSaverQueryExtension(d, &screen_saver_event_, &error_base) != 0;
    if (!has_screen_saver_) return true;
    // Notified from now on, then asked once for where it stands.
    XScreenSaverSelectInput(d, XDefaultRootWindow(d), ScreenSaverNotifyMask);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) {
      display_.reset();
      return false;
    }
    const bool queried = XScreenSaverQueryInfo(d, XDefaultRootWindow(d), info) != 0;
    saver_on_ = queried && info->state == ScreenSaverOn;
    XFree(info);
    if (!queried || connection_lost(d)) {
      display_.reset();
      return false;
    }
    return true;
  }

  const std::string display_name_;
  const std::shared_ptr<const SessionLockWatch> session_lock_;
  std::mutex mutex_;
  DisplayHandle display_;
  bool has_screen_saver_ = false;
  int screen_saver_event_ = 0;  // the extension's first event code
  bool saver_on_ = false;
};

}  // namespace

std::unique_ptr<InputDesktop> make_x11_input_desktop(std::string display_name,
                                                    std::shared_ptr<const SessionLockWatch> session_lock) {
  return std::make_unique<X11InputDesktop>(std::move(display_name), std::move(session_lock));
}

}  // namespace velto::platform::x11
