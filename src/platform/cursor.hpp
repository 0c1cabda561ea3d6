// Cursor control: where the local cursor is, moving it, hiding and showing it, and the state of the
// left button and the modifier keys at this instant. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace velto::platform {

struct CursorPoint {
  std::int32_t x = 0;  // physical pixels of the virtual desktop
  std::int32_t y = 0;
  bool operator==(const CursorPoint&) const = default;
};

// Which modifiers are held now, either side counting.
struct ModifierState {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool windows = false;  // the Super (Windows) key
  bool operator==(const ModifierState&) const = default;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // The cursor's position; none when it cannot be read.
  virtual std::optional<CursorPoint> position() = 0;
  // Moves the cursor there at once (no input event is generated); false when it failed.
  virtual bool warp(CursorPoint point) = 0;
  // Adds 1 (show) or takes 1 (hide) from the display counter, which starts at 0, and returns the
  // new value; the cursor is visible while the counter is 0 or more.
  virtual int show_cursor(bool show) = 0;
  virtual bool left_button_down() = 0;
  virtual ModifierState modifiers() = 0;
};

}  // namespace velto::platform
