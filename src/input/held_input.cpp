/*
 * Keeps held keys in a small vector searched linearly by local key code, and held buttons as bits
 * of one integer. Presses and releases edit these records, and the take methods hand them over and
 * leave them empty.
 */
#include "input/held_input.hpp"

#include <algorithm>
#include <utility>

#include "input/input_vocabulary.hpp"

namespace velto::input {

void HeldInput::press_key(std::uint16_t key, std::uint16_t sent_code) {
  if (!key_held(key)) keys_.push_back({key, sent_code});
}

std::optional<std::uint16_t> HeldInput::release_key(std::uint16_t key) {
  auto it = std::find_if(keys_.begin(), keys_.end(), [&](const Key& k) { return k.key == key; });
  if (it == keys_.end()) return std::nullopt;
  // Copied out first, because the erase below invalidates the iterator.
  std::uint16_t code = it->sent_code;
  std::erase_if(keys_, [&](const Key& k) { return k.key == key; });
  return code;
}

bool HeldInput::key_held(std::uint16_t key) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const Key& k) { return k.key == key; });
}

void HeldInput::press_button(platform::MouseButton button) { buttons_ |= button_bit(button); }

// With left and middle held (5), releasing left leaves 4; releasing a button that isn't held
// changes nothing.
void HeldInput::release_button(platform::MouseButton button) { buttons_ &= ~button_bit(button); }

bool HeldInput::button_held(platform::MouseButton button) const { return (buttons_ & button_bit(button)) != 0; }

std::vector<HeldInput::Key> HeldInput::take_keys() { return std::exchange(keys_, {}); }

std::uint64_t HeldInput::take_buttons() { return std::exchange(buttons_, 0); }

void HeldInput::clear() {
  keys_.clear();
  buttons_ = 0;
}

}  // namespace velto::input
