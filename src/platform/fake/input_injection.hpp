// An injector that records every call, for tests; it can be told to refuse with an error number.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/input_injection.hpp"

namespace velto::platform::fake {

struct InjectedAction {
  enum class Kind { Key, MoveAbsolute, MoveRelative, Button, WheelVertical, WheelHorizontal, ReleaseAll };
  Kind kind;
  std::uint16_t vk = 0;
  bool down = false;
  std::int32_t x = 0, y = 0;  // position, delta or notches (in x)
  InjectedButton button = InjectedButton::Left;
  bool operator==(const InjectedAction&) const = default;
};

class FakeInjector final : public InputInjector {
 public:
  InjectResult key(std::uint16_t vk, bool down) override;
  // Recorded as the key's release and press, or as nothing for a key set not to repeat.
  InjectResult repeat_key(std::uint16_t vk) override;
  InjectResult move_absolute(std::int32_t x, std::int32_t y) override;
  InjectResult move_relative(std::int32_t dx, std::int32_t dy) override;
  InjectResult button(InjectedButton button, bool down) override;
  InjectResult wheel_vertical(std::int32_t notches) override;
  InjectResult wheel_horizontal(std::int32_t notches) override;
  void release_all() override;

  // From now on every call is recorded and answered as refused with this error (none: accepted).
  void refuse_with(std::optional<std::uint32_t> error);
  // Called at the start of every release_all, before it records anything.
  void on_release_all(std::function<void()> hook);
  // Keys that do not auto-repeat in this machine's settings (none by default).
  void set_non_repeating(std::set<std::uint16_t> keys);
  std::vector<InjectedAction> actions() const;
  std::set<std::uint16_t> held_keys() const;
  std::set<InjectedButton> held_buttons() const;

 private:
  InjectResult record(InjectedAction action);

  mutable std::mutex mutex_;
  std::vector<InjectedAction> actions_;
  std::set<std::uint16_t> held_keys_;
  std::set<InjectedButton> held_buttons_;
  std::optional<std::uint32_t> refusal_;
  std::set<std::uint16_t> non_repeating_;
  std::function<void()> release_hook_;
};

}  // namespace velto::platform::fake
