// Input injection: synthetic keys, pointer moves, buttons and wheel steps delivered to this
// machine's desktop as if typed here. Keys are Windows virtual-key codes; positions are physical
// pixels of the virtual desktop (X11: root-window coordinates); wheel steps are whole notches,
// positive up and right.
//
// Implementations may be called from several threads at once. They remember which keys and
// buttons they hold down, so a lost release can be repaired with `release_all`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/input_capture.hpp"

namespace velto::platform {

// An unassigned virtual key that types nothing (the usual menu mask): pressed between a modifier's
// press and release so that programs do not take the release as a tap of the modifier alone.
inline constexpr std::uint16_t kMenuMaskVk = 0xE8;

// The one button vocabulary of capture and injection.
using InjectedButton = MouseButton;

// Whether the system took an injected event; `error` is the system's error number when it did not
// (0 when the refusal carries none).
struct InjectResult {
  bool accepted = true;
  std::uint32_t error = 0;
  explicit operator bool() const { return accepted; }
};

inline InjectResult injected() { return {}; }
inline InjectResult refused(std::uint32_t error) { return {false, error}; }

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // A key pressed by injection does not auto-repeat on its own: repeats are the controller's.
  virtual InjectResult key(std::uint16_t vk, bool down) = 0;
  // The controller's repeat of a key this injector holds: typed again (a release and a press)
  // when the key auto-repeats in this machine's keyboard settings, nothing otherwise. A key not
  // held is pressed. By default a second press, which a system that repeats by presses takes so.
  virtual InjectResult repeat_key(std::uint16_t vk) { return key(vk, true); }
  virtual InjectResult move_absolute(std::int32_t x, std::int32_t y) = 0;
  virtual InjectResult move_relative(std::int32_t dx, std::int32_t dy) = 0;
  virtual InjectResult button(InjectedButton button, bool down) = 0;
  virtual InjectResult wheel_vertical(std::int32_t notches) = 0;    // positive: away from the user
  virtual InjectResult wheel_horizontal(std::int32_t notches) = 0;  // positive: right
  // Releases every key and button this injector holds down.
  virtual void release_all() = 0;
};

// The system's injector on the given X display ("" = $DISPLAY), with a connection of its own. The
// keys an older build left without auto-repeat, recorded in `key_repeat_record` (empty: nowhere),
// repeat again from its start. A guard process lets go of what it holds if the program dies.
Result<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display_name = {},
                                                           const std::filesystem::path& key_repeat_record = {});

}  // namespace velto::platform
