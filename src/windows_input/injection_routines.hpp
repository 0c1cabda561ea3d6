// The injection routines both programs build in: a key press or release, an absolute pointer
// move, and the warning written when the system refuses injected input (at most one per 10 s,
// shared by every subject). They drive a platform::InputInjector; the Windows key flags and the
// 0..65535 absolute-move normalisation are kept as pure functions for a SendInput backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/log_limiter.hpp"
#include "platform/clock.hpp"
#include "platform/cursor.hpp"
#include "platform/input_injection.hpp"

namespace velto::windows_input {

inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;        // KEYEVENTF_KEYUP

// The 18 virtual-key codes that Windows sends with the extended flag.
bool is_extended_key(std::uint16_t key_code);
// KEYEVENTF_KEYUP for a release, KEYEVENTF_EXTENDEDKEY for an extended key.
std::uint32_t key_event_flags(std::uint16_t key_code, bool down);

struct VirtualDesktop {
  std::int32_t left = 0, top = 0, width = 1, height = 1;
};
struct NormalizedPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const NormalizedPoint&) const = default;
};
// A virtual-desktop pixel as SendInput's absolute 0..65535 coordinates.
NormalizedPoint normalize_absolute(std::int32_t x, std::int32_t y, const VirtualDesktop& desktop);

void inject_key(platform::InputInjector& injector, std::uint16_t key_code, bool down);
// x, y: physical pixels of the virtual desktop (X11: root coordinates, taken directly). A refused
// move puts the cursor there through `cursor` instead, when one is given; nothing is logged.
void move_cursor_absolute(platform::InputInjector& injector, std::int32_t x, std::int32_t y,
                          platform::Cursor* cursor = nullptr);

// The text of a refusal; on this platform always the generic one.
std::string injection_refused_message(std::string_view subject, std::uint32_t error);
// Logs the refusal at warn under velto_lib::windows_input, at most once per 10 s in this process.
void warn_injection_refused(std::string_view subject, std::uint32_t error);
void warn_injection_refused(std::string_view subject, std::uint32_t error, LogLimiter& limiter,
                            const platform::Clock& clock);

}  // namespace velto::windows_input
