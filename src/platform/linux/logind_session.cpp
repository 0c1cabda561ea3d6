/*
 * Finds the active session on seat0, reads lock states from systemd-logind, and offers a
 * descriptor that signals session changes. sd-login supplies the id, uid and display, while the
 * leader process and the lock hint are bus properties read over one connection. A mutex serialises
 * the two queries; the change monitor is separate and works without it. Once the descriptor is
 * readable, clear_change must run, or it stays readable.
 */
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/session.hpp"

namespace velto::platform {
namespace {

// A string that sd-login allocated.
struct FreeText {
  char* text = nullptr;
  ~FreeText() { std::free(text); }
};

// A connection to the system bus, opened when first needed and again after a failed call.
class SystemBus {
 public:
  SystemBus() = default;
  ~SystemBus() { close(); }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;
  sd_bus* get() {
    // A failed open leaves null, so the next call tries again.
    if (bus_ == nullptr && sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
    return bus_;
  }
  void close() { bus_ = sd_bus_unref(bus_); }

 private:
  sd_bus* bus_ = nullptr;
};

// A trivial property ('b' or 'u') of a logind session.
template <class T>
std::optional<T> session_property(SystemBus& system_bus, const std::string& id, const char* name, char type) {
  sd_bus* bus = system_bus.get();
  if (bus == nullptr) return std::nullopt;
  char* path = nullptr;
  std::optional<T> answer;
  // Encoding escapes what an object path element cannot hold: session id 3 becomes
  // /org/freedesktop/login1/session/_33.
  if (sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path) >= 0) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    // T must match what sd-bus writes: it stores a boolean as an int, so 'b' needs int here and
    // not bool.
    T value{};
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path, "org.freedesktop.login1.Session", name,
                                    &error, type, &value) >= 0) {
      answer = value;
    }
    sd_bus_error_free(&error);
    std::free(path);
  }
  // A failure of any kind drops the connection, as it may be dead; the next property read opens a
  // new one.
  if (!answer) system_bus.close();
  return answer;
}

// XAUTHORITY from the environment of the session's leader, else the display manager's usual file.
std::string session_xauthority(SystemBus& bus, const std::string& id, std::optional<uid_t> uid) {
  // A leader that cannot be read becomes 0, which skips the environment lookup.
  const std::uint32_t leader = session_property<std::uint32_t>(bus, id, "Leader", 'u').value_or(0);
  if (leader > 0) {
    std::ifstream in("/proc/" + std::to_string(leader) + "/environ", std::ios::binary);
    const std::string key = "XAUTHORITY=";
    // Entries in environ end in NUL, not a newline. If the file cannot be opened, the loop ends at
    // once and the fallback below is tried.
    for (std::string entry; std::getline(in, entry, '\0');) {
      if (entry.starts_with(key)) return entry.substr(key.size());
    }
  }
  if (uid) {
    std::filesystem::path gdm = "/run/user/" + std::to_string(*uid) + "/gdm/Xauthority";
    std::error_code error;
    if (std::filesystem::is_regular_file(gdm, error)) return gdm.string();
  }
  return {};
}

class LogindSessionProvider final : public SessionProvider {
 public:
  LogindSessionProvider() {
    if (sd_login_monitor_new("session", &monitor_) < 0) monitor_ = nullptr;
  }
  ~LogindSessionProvider() override {
    if (monitor_ != nullptr) sd_login_monitor_unref(monitor_);
  }
  LogindSessionProvider(const LogindSessionProvider&) = delete;
  LogindSessionProvider& operator=(const LogindSessionProvider&) = delete;

  std::optional<ActiveSession> active_session() override {
    std::lock_guard lock(mutex_);
    FreeText id;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &id.text, &uid) < 0 || id.text == nullptr) return std::nullopt;
    ActiveSession session;
    session.id = id.text;
    session.uid = uid;
    FreeText display;
    // A missing display is no failure: the session is still returned.
    if (sd_session_get_display(id.text, &display.text) >= 0 && display.text != nullptr) session.display = display.text;
    session.xauthority = session_xauthority(bus_, session.id, session.uid);
    return session;
  }

  std::optional<bool> session_locked(const std::string& id) override {
    std::lock_guard lock(mutex_);
    std::optional<int> locked = session_property<int>(bus_, id, "LockedHint", 'b');
    if (!locked) return std::nullopt;
    return *locked != 0;
  }

  // Without a monitor the answer is -1, so there is no descriptor to poll.
  int change_fd() override { return monitor_ != nullptr ? sd_login_monitor_get_fd(monitor_) : -1; }
  void clear_change() override {
    if (monitor_ != nullptr) sd_login_monitor_flush(monitor_);
  }

 private:
  sd_login_monitor* monitor_ = nullptr;
  std::mutex mutex_;  // sd-bus connections are not for several threads at once
  SystemBus bus_;
};

}  // namespace

std::unique_ptr<SessionProvider> make_logind_session_provider() { return std::make_unique<LogindSessionProvider>(); }

}  // namespace velto::platform
