/*
 * Tracks whether this process's login session is locked by asking logind over D-Bus. Opening a
 * watch finds the session's object path, subscribes to its signals, reads the first value and then
 * starts a thread that serves the bus. Signal handlers run on that thread, update the state under
 * a mutex and notify listeners after releasing it, while state() may be read from any thread. The
 * bus belongs to the opening thread until the worker starts, and to the worker until the
 * destructor has joined it.
 */
#include "platform/session_lock.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.hpp"

namespace velto::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// Stands in where no session manager reports locks.
class NoSessionLockInformation final : public SessionLockWatch {
 public:
  SessionLockState state() const override { return {}; }
};

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusHandle = std::unique_ptr<sd_bus, BusCloser>;

// The object path of this process's login session, empty when logind does not know it.
std::string session_path(sd_bus* bus) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "GetSessionByPID", &error, &reply, "u", static_cast<std::uint32_t>(getpid()));
  sd_bus_error_free(&error);
  std::string path;
  const char* text = nullptr;
  // The text points into the reply's memory, so it is copied before the reply is released.
  if (result >= 0 && sd_bus_message_read(reply, "o", &text) >= 0 && text != nullptr) path = text;
  sd_bus_message_unref(reply);
  return path;
}

// logind's view of the session: LockedHint, kept current from PropertiesChanged, and the Lock
// signal, counted. The bus is served on a thread of its own.
class LogindSessionLock final : public SessionLockWatch {
 public:
  // On the system bus when `address` is empty.
  static std::shared_ptr<LogindSessionLock> open(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
      if (sd_bus_open_system(&raw) < 0) return nullptr;
    } else {
      if (sd_bus_new(&raw) < 0) return nullptr;
      BusHandle unstarted(raw);
      // A bus client says Hello to the daemon, which must happen before its method calls are
      // accepted. Until all three calls succeed, the handle frees the connection on return.
      if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
        return nullptr;
      }
      raw = unstarted.release();
    }
    BusHandle bus(raw);
    std::string path = session_path(bus.get());
    if (path.empty()) return nullptr;
    auto watch = std::shared_ptr<LogindSessionLock>(new LogindSessionLock(std::move(bus), std::move(path)));
    // Subscribing comes before the first read: a lock that happens between the two is then queued
    // as a signal and handled once the thread runs, where the reverse order would lose it. The
    // thread starts last because an sd-bus connection must not be used from two threads at once.
    if (!watch->subscribe()) return nullptr;
    watch->read_locked_hint();
    watch->start();
    return watch;
  }

  ~LogindSessionLock() override {
    const std::uint64_t one = 1;
    // The write wakes a poll that may have no timeout. The join must come before the descriptor is
    // closed and the slots are released, since the thread uses them until it returns.
    if (stop_fd_ >= 0) [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (stop_fd_ >= 0) close(stop_fd_);
    sd_bus_slot_unref(lock_slot_);
    sd_bus_slot_unref(properties_slot_);
  }

  SessionLockState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  LogindSessionLock(BusHandle bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {
    state_.known = true;
  }

  bool subscribe() {
    const std::string lock_match = "type='signal',sender='org.freedesktop.login1',interface='" +
                                   std::string(kSessionInterface) + "',member='Lock',path='" + path_ + "'";
    const std::string properties_match =
        "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path='" + path_ + "'";
    return sd_bus_add_match(bus_.get(), &lock_slot_, lock_match.c_str(), &LogindSessionLock::on_lock, this) >= 0 &&
           sd_bus_add_match(bus_.get(), &properties_slot_, properties_match.c_str(),
                            &LogindSessionLock::on_properties, this) >= 0;
  }

  // The bus is read when it has something and at the timeouts it asks for, never on a timer of its
  // own: an idle session costs this thread no wake-up.
  void start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "velto-lock-watch");
      for (;;) {
        int processed = sd_bus_process(bus_.get(), nullptr);
        if (processed < 0) {
          log::get(log::kInput)->warn("session lock watch stopped: the bus failed");
          return;
        }
        // A positive result means there may be more queued. Messages sd-bus has already read no
        // longer make the socket readable, so the queue is drained before polling.
        if (processed > 0) continue;
        const int bus_fd = sd_bus_get_fd(bus_.get()), events = sd_bus_get_events(bus_.get());
        if (bus_fd < 0 || events < 0) return;
        pollfd fds[2] = {{bus_fd, static_cast<short>(events), 0}, {stop_fd_, POLLIN, 0}};
        std::uint64_t until = 0;
        int wait_ms = -1;
        if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                       static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
          // The deadline is an absolute monotonic time in microseconds. The rest is rounded up, so
          // 1500 us gives (1500 + 999) / 1000 = 2 ms; rounding down would turn the last fraction
          // of a millisecond into a run of zero waits. The cap keeps the value within int, and the
          // loop computes the wait afresh after each wake-up.
          wait_ms = until <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60000));
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
      }
    });
  }

  // Answers whether the hint changed.
  bool read_locked_hint() {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    int locked = 0;
    bool changed = false;
    // On failure the previous value stays and no change is reported. The blocking call is made
    // before the mutex is taken, so state() does not wait for logind.
    if (sd_bus_get_property_trivial(bus_.get(), kLogind, path_.c_str(), kSessionInterface, "LockedHint", &error, 'b',
                                    &locked) >= 0) {
      std::lock_guard lock(mutex_);
      changed = state_.locked != (locked != 0);
      state_.locked = locked != 0;
    }
    sd_bus_error_free(&error);
    return changed;
  }

  static int on_lock(sd_bus_message*, void* user_data, sd_bus_error*) {
    auto* self = static_cast<LogindSessionLock*>(user_data);
    {
      std::lock_guard lock(self->mutex_);
      ++self->state_.lock_requests;
    }
    // Called outside the lock, because a listener that calls state() would otherwise block on the
    // mutex this thread holds.
    self->changed();
    return 0;
  }

  static int on_properties(sd_bus_message*, void* user_data, sd_bus_error*) {
    auto* self = static_cast<LogindSessionLock*>(user_data);
    // The signal also arrives for other properties of the session, so the hint is read again and
    // listeners hear only of a real change.
    if (self->read_locked_hint()) self->changed();
    return 0;
  }

  BusHandle bus_;
  const std::string path_;
  sd_bus_slot* lock_slot_ = nullptr;
  sd_bus_slot* properties_slot_ = nullptr;
  mutable std::mutex mutex_;
  SessionLockState state_;
  const int stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // written to end the thread
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SessionLockWatch> open_session_lock_watch() {
  if (auto logind = LogindSessionLock::open({})) return logind;
  return std::make_shared<NoSessionLockInformation>();
}

std::shared_ptr<SessionLockWatch> open_logind_session_lock_watch(const std::string& address) {
  return LogindSessionLock::open(address);
}

}  // namespace velto::platform
