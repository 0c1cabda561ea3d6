#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

#include "platform/x11/x11_desktop.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {
namespace {

class X11InputDesktop final : public InputDesktop {
 public:
  X11InputDesktop(std::string display_name, std::shared_ptr<const SessionLockWatch> session_lock)
      : display_name_(std::move(display_name)), session_lock_(std::move(session_lock)) {
    if (session_lock_) session_listener_ = session_lock_->on_change([this] { listeners_.notify(); });
  }

  ~X11InputDesktop() override {
    session_listener_.reset();
    stop_watcher();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  std::optional<std::string> input_desktop_name() override {
    if (session_lock_ && session_lock_->state().locked) return std::string(kLockedDesktop);
    std::lock_guard lock(mutex_);
    if (display_ && connection_lost(display_.get())) display_.reset();  // opened again below
    if (!display_ && !open()) return std::nullopt;
    if (!has_screen_saver_) return std::string(kDefaultInputDesktop);
    // The saver's state follows its notify events: reading what has arrived needs no round trip.
    read_notifications();
    if (connection_lost(display_.get())) return std::nullopt;
    if (watched_ && !watching_) start_watcher();
    return std::string(saver_on_ ? kScreenSaverDesktop : kDefaultInputDesktop);
  }

  // A thread waits on the connection and tells the listeners when the saver's state changes or
  // the connection is lost; it sleeps until then.
  std::shared_ptr<void> on_change(std::function<void()> listener) override {
    ChangeListeners::Token token = listeners_.subscribe(std::move(listener));
    std::lock_guard lock(mutex_);
    watched_ = true;
    if (display_ && !connection_lost(display_.get()) && !watching_) start_watcher();
    return token;
  }

 private:
  // Takes the saver notifications that have arrived; answers whether its state changed.
  bool read_notifications() {
    Display* d = display_.get();
    const bool was_on = saver_on_;
    while (!connection_lost(d) && XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == screen_saver_event_ + ScreenSaverNotify) {
        const int state = reinterpret_cast<const XScreenSaverNotifyEvent*>(&event)->state;
        saver_on_ = state == ScreenSaverOn || state == ScreenSaverCycle;
      }
    }
    return saver_on_ != was_on;
  }

  // Called with the lock held, on an open connection.
  void start_watcher() {
    if (watcher_.joinable()) watcher_.join();  // one that ended, or ends without the lock
    watching_ = true;
    const int fd = XConnectionNumber(display_.get());
    watcher_ = std::thread([this, fd] {
      pthread_setname_np(pthread_self(), "velto-desktop");
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const bool failed = poll(fds, 2, -1) < 0 && errno != EINTR;
        bool changed = false, lost = false;
        {
          std::lock_guard lock(mutex_);
          if (failed || fds[1].revents != 0 || !display_ || XConnectionNumber(display_.get()) != fd) {
            watching_ = false;
            return;
          }
          changed = read_notifications();
          lost = connection_lost(display_.get());
          if (lost) watching_ = false;  // the next question opens the connection again and starts a new one
        }
        if (changed || lost) listeners_.notify();
        if (lost) return;
      }
    });
  }

  void stop_watcher() {
    const std::uint64_t one = 1;
    if (stop_fd_ >= 0) [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
  }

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
  bool watched_ = false;   // a listener asked for changes
  bool watching_ = false;  // the watcher thread runs
  const int stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread watcher_;
  ChangeListeners listeners_;
  ChangeListeners::Token session_listener_;
};

}  // namespace

std::unique_ptr<InputDesktop> make_x11_input_desktop(std::string display_name,
                                                    std::shared_ptr<const SessionLockWatch> session_lock) {
  return std::make_unique<X11InputDesktop>(std::move(display_name), std::move(session_lock));
}

}  // namespace velto::platform::x11
