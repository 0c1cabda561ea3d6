#include "platform/session_lock.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stop_token>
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
  if (result >= 0 && sd_bus_message_read(reply, "o", &text) >= 0 && text != nullptr) path = text;
  sd_bus_message_unref(reply);
  return path;
}

// logind's view of the session: LockedHint, kept current from PropertiesChanged, and the Lock
// signal, counted. The bus is served on a thread of its own.
class LogindSessionLock final : public SessionLockWatch {
 public:
  static std::shared_ptr<LogindSessionLock> open() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return nullptr;
    BusHandle bus(raw);
    std::string path = session_path(bus.get());
    if (path.empty()) return nullptr;
    auto watch = std::shared_ptr<LogindSessionLock>(new LogindSessionLock(std::move(bus), std::move(path)));
    if (!watch->subscribe()) return nullptr;
    watch->read_locked_hint();
    watch->start();
    return watch;
  }

  ~LogindSessionLock() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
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

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int processed = sd_bus_process(bus_.get(), nullptr);
        if (processed < 0) {
          log::get(log::kInput)->warn("session lock watch stopped: the system bus failed");
          return;
        }
        if (processed == 0) sd_bus_wait(bus_.get(), 250000);
      }
    });
  }

  void read_locked_hint() {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    int locked = 0;
    if (sd_bus_get_property_trivial(bus_.get(), kLogind, path_.c_str(), kSessionInterface, "LockedHint", &error, 'b',
                                    &locked) >= 0) {
      std::lock_guard lock(mutex_);
      state_.locked = locked != 0;
    }
    sd_bus_error_free(&error);
  }

  static int on_lock(sd_bus_message*, void* user_data, sd_bus_error*) {
    auto* self = static_cast<LogindSessionLock*>(user_data);
    std::lock_guard lock(self->mutex_);
    ++self->state_.lock_requests;
    return 0;
  }

  static int on_properties(sd_bus_message*, void* user_data, sd_bus_error*) {
    static_cast<LogindSessionLock*>(user_data)->read_locked_hint();
    return 0;
  }

  BusHandle bus_;
  const std::string path_;
  sd_bus_slot* lock_slot_ = nullptr;
  sd_bus_slot* properties_slot_ = nullptr;
  mutable std::mutex mutex_;
  SessionLockState state_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<SessionLockWatch> open_session_lock_watch() {
  if (auto logind = LogindSessionLock::open()) return logind;
  return std::make_shared<NoSessionLockInformation>();
}

}  // namespace velto::platform
