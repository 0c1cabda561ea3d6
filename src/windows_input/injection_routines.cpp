/*
 * Sends key and pointer input through an injector and deals with refusals: a refused key is logged
 * through a rate limiter, while a refused absolute move falls back to warping the cursor. The flag
 * and coordinate helpers are pure calculations that the injecting functions here do not use.
 */
#include "windows_input/injection_routines.hpp"

#include <algorithm>
#include <array>

#include "common/log.hpp"

namespace velto::windows_input {
namespace {

constexpr std::array<std::uint16_t, 18> kExtendedKeys = {33, 34, 35, 36, 37, 38, 39, 40, 44,
                                                         45, 46, 91, 92, 93, 111, 144, 163, 165};

constexpr std::chrono::seconds kRefusalWarningPeriod{10};

LogLimiter& refusal_warning_limiter() {
  static LogLimiter limiter(LogLimiter::Settings{kRefusalWarningPeriod});
  return limiter;
}

// Maps a pixel so that the first gives 0 and the last 65535: with origin 0 and extent 1920, 1919
// gives 65535 and 960 gives 32784. The span is at least 1, so an extent of 0 or 1 cannot divide by
// zero. The product needs 64 bits, and pixels outside the range are clamped to its ends.
std::int32_t normalize_axis(std::int32_t value, std::int32_t origin, std::int32_t extent) {
  std::int64_t span = std::max<std::int64_t>(std::int64_t{std::max(extent, 1)} - 1, 1);
  std::int64_t scaled = (std::int64_t{value} - origin) * 65535 / span;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(scaled, 0, 65535));
}

}  // namespace

bool is_extended_key(std::uint16_t key_code) {
  return std::find(kExtendedKeys.begin(), kExtendedKeys.end(), key_code) != kExtendedKeys.end();
}

// Releasing key 39, which is in the table, gives 0x0003; pressing key 65, which is not, gives 0.
std::uint32_t key_event_flags(std::uint16_t key_code, bool down) {
  std::uint32_t flags = 0;
  if (!down) flags |= kKeyEventKeyUp;
  if (is_extended_key(key_code)) flags |= kKeyEventExtendedKey;
  return flags;
}

NormalizedPoint normalize_absolute(std::int32_t x, std::int32_t y, const VirtualDesktop& desktop) {
  return {normalize_axis(x, desktop.left, desktop.width), normalize_axis(y, desktop.top, desktop.height)};
}

void inject_key(platform::InputInjector& injector, std::uint16_t key_code, bool down) {
  platform::InjectResult result = injector.key(key_code, down);
  if (!result) warn_injection_refused("key", result.error);
}

void move_cursor_absolute(platform::InputInjector& injector, std::int32_t x, std::int32_t y, platform::Cursor* cursor) {
  if (injector.move_absolute(x, y)) return;
  if (cursor != nullptr) (void)cursor->warp({x, y});
}

std::string injection_refused_message(std::string_view subject, std::uint32_t error) {
  return "injected " + std::string(subject) + " was refused: SendInput failed with error " + std::to_string(error);
}

void warn_injection_refused(std::string_view subject, std::uint32_t error) {
  warn_injection_refused(subject, error, refusal_warning_limiter(), platform::system_clock());
}

void warn_injection_refused(std::string_view subject, std::uint32_t error, LogLimiter& limiter,
                            const platform::Clock& clock) {
  // The limiter gets the same two strings whatever the subject, so a refused key can use up the
  // period for other subjects too. Monotonic time keeps wall-clock changes from affecting it.
  if (!limiter.admit("", "injection refused", clock.monotonic())) return;
  log::get(log::kWindowsInput)->warn("{}", injection_refused_message(subject, error));
}

}  // namespace velto::windows_input
