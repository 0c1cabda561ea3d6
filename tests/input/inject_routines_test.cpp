/*
 * Checks the Windows input helpers without a real desktop: the key flags, the pixel scaling, the
 * limit on refusal warnings and the routines that drive an injector. The first two are pure
 * functions compared with tables. The warning test passes in its own clock and limiter, so time
 * moves only when the test advances it. The last test goes through a fake injector that records
 * actions until told to refuse them, and reads the outcome from that record, the captured log and
 * the fake cursor.
 */
#include <gtest/gtest.h>

#include "platform/fake/clock.hpp"
#include "platform/fake/cursor.hpp"
#include "platform/fake/input_injection.hpp"
#include "support/log_capture.hpp"
#include "windows_input/injection_routines.hpp"

namespace velto::windows_input {
namespace {

TEST(KeyFlags, ExtendedKeysAndRelease) {
  const std::vector<std::uint16_t> extended = {33, 34, 35, 36, 37, 38, 39, 40, 44, 45, 46, 91, 92, 93, 111, 144, 163, 165};
  // Walking the full byte range catches a code wrongly marked extended as well as one left out of
  // the list.
  for (unsigned code = 0; code <= 0xFF; ++code) {
    bool want = std::find(extended.begin(), extended.end(), code) != extended.end();
    EXPECT_EQ(is_extended_key(static_cast<std::uint16_t>(code)), want) << code;
  }
  EXPECT_EQ(key_event_flags(163, true), kKeyEventExtendedKey);  // right Ctrl
  EXPECT_EQ(key_event_flags(162, true), 0u);                    // left Ctrl
  EXPECT_EQ(key_event_flags(164, true), 0u);                    // left Alt
  // The extended bit stays on the release, so the key-up names the same key as the key-down.
  EXPECT_EQ(key_event_flags(165, false), kKeyEventExtendedKey | kKeyEventKeyUp);
  EXPECT_EQ(key_event_flags(65, false), kKeyEventKeyUp);
}

TEST(AbsoluteNormalisation, Table) {
  const VirtualDesktop two_monitors{-1920, 0, 3840, 1080};
  struct Case {
    VirtualDesktop desktop;
    std::int32_t x, y;
    NormalizedPoint want;
  };
  // The last pixel, not the width, maps to 65535, and fractions are dropped: x 0 lies 1920 from
  // the left edge, 1920 * 65535 / 3839 = 32776.04, and y gives 540 * 65535 / 1079 = 32797.87,
  // hence 32797. Points outside clamp to the nearest edge, an empty or negative size must not
  // divide by zero, and the extreme coordinates must not overflow.
  for (const Case& c : {
           Case{two_monitors, -1920, 0, {0, 0}},
           Case{two_monitors, 1919, 1079, {65535, 65535}},
           Case{two_monitors, 0, 540, {32776, 32797}},
           Case{two_monitors, -5000, -1, {0, 0}},
           Case{two_monitors, 4000, 2000, {65535, 65535}},
           Case{{0, 0, 1, 1}, 0, 0, {0, 0}},
           Case{{0, 0, 1, 1}, 1, 1, {65535, 65535}},
           Case{{0, 0, 0, -5}, 0, 0, {0, 0}},
           Case{{0, 0, 3840, 1080}, 2147483647, -2147483647 - 1, {65535, 0}},
       }) {
    EXPECT_EQ(normalize_absolute(c.x, c.y, c.desktop), c.want) << c.x << "," << c.y;
  }
}

TEST(RefusalWarning, OnePerTenWholeSeconds) {
  platform::fake::FakeClock clock;
  LogLimiter limiter(LogLimiter::Settings{std::chrono::seconds(10)});
  test::LogCapture logs;
  warn_injection_refused("key", 5, limiter, clock);
  clock.advance_ms(5000);
  warn_injection_refused("mouse button", 87, limiter, clock);
  clock.advance_ms(4999);
  warn_injection_refused("key", 1, limiter, clock);
  // Now exactly 10000 ms after the first line. The suppressed calls at 5000 and 9999 ms must not
  // restart the wait, and keys and buttons share one limiter.
  clock.advance_ms(1);
  warn_injection_refused("mouse button", 2, limiter, clock);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "velto_lib::windows_input");
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].message, "injected key was refused: SendInput failed with error 5");
  EXPECT_EQ(lines[1].message, "injected mouse button was refused: SendInput failed with error 2");
}

TEST(Routines, DriveTheInjectorAndWarnOnARefusedKey) {
  platform::fake::FakeInjector injector;
  test::LogCapture logs;
  inject_key(injector, 163, true);
  platform::fake::FakeCursor unused;
  move_cursor_absolute(injector, -1920, 1079, &unused);
  EXPECT_TRUE(unused.warps().empty());
  using Kind = platform::fake::InjectedAction::Kind;
  // The injector receives raw desktop pixels, negative ones included, not values scaled to
  // 0..65535.
  EXPECT_EQ(injector.actions(), (std::vector<platform::fake::InjectedAction>{{Kind::Key, 163, true},
                                                                            {Kind::MoveAbsolute, 0, false, -1920, 1079}}));
  EXPECT_TRUE(logs.lines().empty());

  injector.refuse_with(2);
  inject_key(injector, 65, true);     // first refusal of the process: written at once
  inject_key(injector, 65, false);    // within 10 s: not written
  platform::fake::FakeCursor cursor;
  move_cursor_absolute(injector, 40, -7, &cursor);  // a refused move warps instead and writes nothing
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "injected key was refused: SendInput failed with error 2");
  EXPECT_EQ(cursor.warps(), (std::vector<platform::CursorPoint>{{40, -7}}));
}

}  // namespace
}  // namespace velto::windows_input
