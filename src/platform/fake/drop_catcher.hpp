// A drop catcher that records arm, disarm, pulls and left-button releases; the test sets the
// drag-entered flag and the hand-off.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/drop_catcher.hpp"

namespace velto::platform::fake {

// Calls are logged and the test's answers handed out under one mutex. Arming, the drag-entered
// flag and the hand-off are independent: disarm leaves the other two as they were.
class FakeDropCatcher final : public DropCatcher {
 public:
  // The arguments of one arm call, comparable so that a test can check the whole list at once.
  struct Arm {
    std::string device_id;
    std::int32_t x = 0, y = 0;
    bool operator==(const Arm&) const = default;
  };

  void arm(const std::string& device_id, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    arms_.push_back({device_id, x, y});
    // A flag, not a count: after two arms, one disarm is enough to make armed() false.
    armed_ = true;
  }
  void disarm() override {
    std::lock_guard lock(mutex_);
    // Counted even when nothing is armed, so this can exceed the number of arms.
    ++disarms_;
    armed_ = false;
  }
  bool drag_entered() const override {
    std::lock_guard lock(mutex_);
    return drag_entered_;
  }
  void clear_drag_entered() override {
    std::lock_guard lock(mutex_);
    drag_entered_ = false;
  }
  std::optional<std::string> take_handoff() override {
    std::lock_guard lock(mutex_);
    // Reads and empties the slot in one locked step, so a hand-off is given out once; the next
    // call gets none until set_handoff runs again.
    return std::exchange(handoff_, std::nullopt);
  }
  void spawn_drag_pull(const DragPullTarget& target) override {
    std::lock_guard lock(mutex_);
    pulls_.push_back(target);
  }
  void release_left_button() override {
    std::lock_guard lock(mutex_);
    ++left_releases_;
  }

  void set_drag_entered(bool entered) {
    std::lock_guard lock(mutex_);
    drag_entered_ = entered;
  }
  void set_handoff(std::string device_id) {
    std::lock_guard lock(mutex_);
    // There is one slot, so a new id replaces one not yet taken.
    handoff_ = std::move(device_id);
  }
  std::vector<Arm> arms() const {
    std::lock_guard lock(mutex_);
    // Returned as a copy, so the test can walk the list unlocked while further calls are being
    // recorded.
    return arms_;
  }
  int disarms() const {
    std::lock_guard lock(mutex_);
    return disarms_;
  }
  bool armed() const {
    std::lock_guard lock(mutex_);
    return armed_;
  }
  std::vector<DragPullTarget> pulls() const {
    std::lock_guard lock(mutex_);
    return pulls_;
  }
  int left_releases() const {
    std::lock_guard lock(mutex_);
    return left_releases_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Arm> arms_;
  int disarms_ = 0;
  bool armed_ = false;
  bool drag_entered_ = false;
  std::optional<std::string> handoff_;
  std::vector<DragPullTarget> pulls_;
  int left_releases_ = 0;
};


}  // namespace velto::platform::fake
