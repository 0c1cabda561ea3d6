// The session lock watch: without logind there is no session lock information and nothing fails;
// with logind (a stand-in serving org.freedesktop.login1 on a private dbus-daemon) it follows
// LockedHint and counts Lock, telling its listeners of each.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/session_lock.hpp"
#include "support/private_bus.hpp"
#include "support/skip.hpp"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

// GetSessionByPID answers with this path, and the session's property and signals are served on it,
// so the watch finds them where it was sent.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

TEST(SessionLockWatch, WithoutASystemBusThereIsNoSessionLockInformation) {
  // A bus address nothing listens on, so the answer does not depend on this machine.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-bus", 1);
  // With no bus to reach, this still returns a watch, in its default state, while
  // open_logind_session_lock_watch returns null when it finds no logind. The environment change
  // outlasts this test; the next one passes its bus address explicitly.
  auto watch = open_session_lock_watch();
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->state(), SessionLockState{});
}

// org.freedesktop.login1 as far as the watch uses it: the manager's GetSessionByPID, the session's
// LockedHint and its Lock signal. Served on a thread of its own; the test's calls run there.
class StandInLogind {
 public:
  // A failed step returns early with serving_ still false and no thread started, so a test must
  // check serving() first. The objects are registered before the name is requested, so the name
  // never appears on the bus without them.
  StandInLogind(const std::string& address, bool locked) : locked_(locked) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      return;
    }
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 manager_vtable, this) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, kSessionPath, "org.freedesktop.login1.Session", session_vtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      return;
    }
    serving_ = true;
    // Once this thread runs, it alone uses bus_ until the destructor has joined it, because an
    // sd_bus connection must not be used from two threads at once. Each round handles pending
    // messages, then runs the posted tasks.
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        std::deque<std::function<void()>> tasks;
        {
          // The queue is emptied under the lock but run outside it, so post() never waits for a
          // task to finish.
          std::lock_guard lock(mutex_);
          tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        // The timeout is in microseconds. Posting a task or setting stop_ does not wake this wait,
        // so either can go unnoticed for up to 5 ms.
        sd_bus_wait(bus_, 5000);
      }
    });
  }
  ~StandInLogind() {
    stop_ = true;
    // The thread must be gone before the bus is closed under it. It is not joinable if the
    // constructor returned early.
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  bool serving() const { return serving_; }
  // Returns before the change is made, so callers have to wait for its effect. The task stores the
  // new value first, because sd-bus calls get_locked_hint to fill in the signal.
  void set_locked(bool locked) {
    post([this, locked] {
      locked_ = locked;
      sd_bus_emit_properties_changed(bus_, kSessionPath, "org.freedesktop.login1.Session", "LockedHint", nullptr);
    });
  }
  void emit_lock() { post([this] { sd_bus_emit_signal(bus_, kSessionPath, "org.freedesktop.login1.Session", "Lock", ""); }); }

 private:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }

  // Any process id gets the same session; the argument is read only to reject a malformed call.
  static int get_session_by_pid(sd_bus_message* message, void*, sd_bus_error*) {
    std::uint32_t pid = 0;
    if (sd_bus_message_read(message, "u", &pid) < 0) return -EINVAL;
    return sd_bus_reply_method_return(message, "o", kSessionPath);
  }
  static int get_locked_hint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                             sd_bus_error*) {
    // The userdata is the object registered with the vtable, and sd-bus reads a "b" value as an
    // int.
    return sd_bus_message_append(reply, "b", static_cast<StandInLogind*>(self)->locked_.load() ? 1 : 0);
  }

  static inline const sd_bus_vtable manager_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSessionByPID", "u", "o", &StandInLogind::get_session_by_pid, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static inline const sd_bus_vtable session_vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LockedHint", "b", &StandInLogind::get_locked_hint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_SIGNAL("Lock", "", 0), SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool serving_ = false;
  std::atomic<bool> locked_;
  std::atomic<bool> stop_{false};
  // Guards tasks_, which the test's thread fills and the bus thread empties.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

// Polls for about 5 seconds (500 times 10 ms) and returns as soon as the condition holds. The last
// call covers a change during the final sleep.
template <class Fn>
bool eventually(Fn done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(SessionLockWatch, FollowsLogindsLockedHintAndLockSignalAndTellsItsListeners) {
  test::PrivateBus bus;
  if (bus.address().empty()) VELTO_SKIP_WITHOUT_FIXTURE("dbus-daemon");
  EXPECT_EQ(open_logind_session_lock_watch(bus.address()), nullptr) << "no logind on the bus yet";

  // Starting locked shows that the watch reads LockedHint when it opens, as no change has been
  // signalled yet.
  StandInLogind logind(bus.address(), true);
  ASSERT_TRUE(logind.serving());
  auto watch = open_logind_session_lock_watch(bus.address());
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->state(), (SessionLockState{.known = true, .locked = true, .lock_requests = 0}));
  // Atomic, so that the listener may count on another thread while the test polls.
  std::atomic<int> told{0};
  ChangeListeners::Token token = watch->on_change([&] { ++told; });

  logind.set_locked(false);
  EXPECT_TRUE(eventually([&] { return told.load() == 1; })) << told.load();
  EXPECT_EQ(watch->state(), (SessionLockState{.known = true, .locked = false, .lock_requests = 0}));
  logind.emit_lock();
  EXPECT_TRUE(eventually([&] { return told.load() == 2; })) << told.load();
  // A Lock signal raises the request count; it is LockedHint that sets the locked state.
  EXPECT_EQ(watch->state().lock_requests, 1u);
  logind.set_locked(true);
  EXPECT_TRUE(eventually([&] { return watch->state().locked; }));
  EXPECT_EQ(told.load(), 3);

  token.reset();
  logind.emit_lock();
  // Waiting for the second request proves that the signal arrived, so an unchanged count of calls
  // means the listener is really detached.
  EXPECT_TRUE(eventually([&] { return watch->state().lock_requests == 2; }));
  EXPECT_EQ(told.load(), 3) << "told after the token was dropped";
}

}  // namespace
}  // namespace velto::platform
