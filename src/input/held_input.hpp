// What one side holds pressed on the other: keys in the order of their first press, without
// repeats, each with the code its press went out with (so its release carries the same code), and
// buttons as a mask (left 1, right 2, middle 4, back 8, forward 16). Not locked: its owner guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/input_capture.hpp"

namespace velto::input {

class HeldInput {
 public:
  struct Key {
    std::uint16_t key = 0;        // the local virtual-key code
    std::uint16_t sent_code = 0;  // the code the press carried
    bool operator==(const Key&) const = default;
  };

  // A key already held keeps the code of its first press.
  void press_key(std::uint16_t key, std::uint16_t sent_code);
  // Forgets the key; answers the code its press went out with, or none when it was not held.
  std::optional<std::uint16_t> release_key(std::uint16_t key);
  bool key_held(std::uint16_t key) const;
  const std::vector<Key>& keys() const { return keys_; }

  void press_button(platform::MouseButton button);
  void release_button(platform::MouseButton button);
  bool button_held(platform::MouseButton button) const;
  std::uint64_t buttons() const { return buttons_; }

  // Empties the record and answers what it held.
  std::vector<Key> take_keys();
  std::uint64_t take_buttons();
  void clear();
  bool empty() const { return keys_.empty() && buttons_ == 0; }

 private:
  std::vector<Key> keys_;
  std::uint64_t buttons_ = 0;
};

}  // namespace velto::input
