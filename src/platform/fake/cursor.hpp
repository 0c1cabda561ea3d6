// A cursor the test positions by hand; records warps and the display counter.
#pragma once

#include <mutex>
#include <vector>

#include "platform/cursor.hpp"

namespace velto::platform::fake {

// Test controls and the Cursor interface share one state under one mutex, so a test thread can
// steer the cursor while other code uses it.
class FakeCursor final : public Cursor {
 public:
  std::optional<CursorPoint> position() override {
    std::lock_guard lock(mutex_);
    return position_;
  }
  bool warp(CursorPoint point) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so warps() lists refused attempts too, while position_
    // changes only on success.
    warps_.push_back(point);
    if (warp_fails_) return false;
    // This also makes position() succeed again after a test had set it to none.
    position_ = point;
    return true;
  }
  int show_cursor(bool show) override {
    std::lock_guard lock(mutex_);
    ++show_cursor_calls_;
    // A counter rather than a flag, so hides and shows must balance: from 0, two hides give -2,
    // and one show then gives -1, still hidden.
    counter_ += show ? 1 : -1;
    return counter_;
  }
  bool left_button_down() override {
    std::lock_guard lock(mutex_);
    return left_button_down_;
  }
  ModifierState modifiers() override {
    std::lock_guard lock(mutex_);
    return modifiers_;
  }

  // Test controls. A position of none makes position() fail.
  void set_position(std::optional<CursorPoint> point) {
    std::lock_guard lock(mutex_);
    position_ = point;
  }
  void set_warp_fails(bool fails) {
    std::lock_guard lock(mutex_);
    warp_fails_ = fails;
  }
  void set_left_button_down(bool down) {
    std::lock_guard lock(mutex_);
    left_button_down_ = down;
  }
  void set_modifiers(ModifierState state) {
    std::lock_guard lock(mutex_);
    modifiers_ = state;
  }

  std::vector<CursorPoint> warps() const {
    std::lock_guard lock(mutex_);
    return warps_;
  }
  int display_counter() const {
    std::lock_guard lock(mutex_);
    return counter_;
  }
  // Leaves the locking to display_counter(); taking the mutex here as well would deadlock. Zero
  // counts as shown.
  bool hidden() const { return display_counter() < 0; }
  int show_cursor_calls() const {
    std::lock_guard lock(mutex_);
    return show_cursor_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CursorPoint> position_ = CursorPoint{0, 0};
  std::vector<CursorPoint> warps_;
  bool warp_fails_ = false;
  int counter_ = 0;
  int show_cursor_calls_ = 0;
  bool left_button_down_ = false;
  ModifierState modifiers_;
};

}  // namespace velto::platform::fake
