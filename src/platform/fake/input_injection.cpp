/*
 * Logs injections as actions and tracks which keys and buttons are down, so a test can check both
 * the sequence and the resulting state. The single-event methods build an action and pass it to
 * record, which applies the refusal and updates the held sets under mutex_. release_all bypasses
 * record, so a refusal does not stop it.
 */
#include "platform/fake/input_injection.hpp"

namespace velto::platform::fake {

using Kind = InjectedAction::Kind;

InjectResult FakeInjector::record(InjectedAction action) {
  std::lock_guard lock(mutex_);
  // Logged before the refusal check, so actions() includes refused attempts, while the held sets
  // change only for accepted ones.
  actions_.push_back(action);
  if (refusal_) return refused(*refusal_);
  if (action.kind == Kind::Key) {
    if (action.down) {
      held_keys_.insert(action.vk);
    } else {
      held_keys_.erase(action.vk);
    }
  }
  if (action.kind == Kind::Button) {
    if (action.down) {
      held_buttons_.insert(action.button);
    } else {
      held_buttons_.erase(action.button);
    }
  }
  return injected();
}

InjectResult FakeInjector::key(std::uint16_t vk, bool down) { return record({Kind::Key, vk, down}); }

InjectResult FakeInjector::repeat_key(std::uint16_t vk) {
  bool held = false, repeats = false;
  {
    // Locked just for the lookups, because key() below locks again through record.
    std::lock_guard lock(mutex_);
    held = held_keys_.count(vk) != 0;
    repeats = non_repeating_.count(vk) == 0;
  }
  // A key not held gets a plain press. A held key in non_repeating_ succeeds with nothing logged;
  // another held key logs a release, then a press.
  if (!held) return key(vk, true);
  if (!repeats) return injected();
  // A refused release ends here, so no press follows and the key still counts as held.
  if (InjectResult up = key(vk, false); !up) return up;
  return key(vk, true);
}

void FakeInjector::set_non_repeating(std::set<std::uint16_t> keys) {
  std::lock_guard lock(mutex_);
  non_repeating_ = std::move(keys);
}

InjectResult FakeInjector::move_absolute(std::int32_t x, std::int32_t y) {
  return record({Kind::MoveAbsolute, 0, false, x, y});
}

InjectResult FakeInjector::move_relative(std::int32_t dx, std::int32_t dy) {
  return record({Kind::MoveRelative, 0, false, dx, dy});
}

InjectResult FakeInjector::button(InjectedButton button, bool down) {
  return record({Kind::Button, 0, down, 0, 0, button});
}

// The notch count goes in the field that holds x for a move.
InjectResult FakeInjector::wheel_vertical(std::int32_t notches) { return record({Kind::WheelVertical, 0, false, notches}); }

InjectResult FakeInjector::wheel_horizontal(std::int32_t notches) {
  return record({Kind::WheelHorizontal, 0, false, notches});
}

void FakeInjector::on_release_all(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  release_hook_ = std::move(hook);
}

void FakeInjector::release_all() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied so the hook runs unlocked and may inject; its actions are logged before ReleaseAll,
    // and whatever it pressed is cleared below.
    hook = release_hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  actions_.push_back({Kind::ReleaseAll});
  held_keys_.clear();
  held_buttons_.clear();
}

void FakeInjector::refuse_with(std::optional<std::uint32_t> error) {
  std::lock_guard lock(mutex_);
  // Stays in force for later injections until none is passed.
  refusal_ = error;
}

std::vector<InjectedAction> FakeInjector::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::set<std::uint16_t> FakeInjector::held_keys() const {
  std::lock_guard lock(mutex_);
  return held_keys_;
}

std::set<InjectedButton> FakeInjector::held_buttons() const {
  std::lock_guard lock(mutex_);
  return held_buttons_;
}

}  // namespace velto::platform::fake
