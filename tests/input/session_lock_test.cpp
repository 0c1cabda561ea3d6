// Without logind on the system bus there is no session lock information, and nothing fails.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/session_lock.hpp"

namespace velto::platform {
namespace {

TEST(SessionLockWatch, WithoutASystemBusThereIsNoSessionLockInformation) {
  // A bus address nothing listens on, so the answer does not depend on this machine.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-bus", 1);
  auto watch = open_session_lock_watch();
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->state(), SessionLockState{});
}

}  // namespace
}  // namespace velto::platform
