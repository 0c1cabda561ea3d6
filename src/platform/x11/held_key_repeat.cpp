#include "platform/x11/held_key_repeat.hpp"

#include <X11/Xlib.h>
#undef Status

#include <sstream>
#include <system_error>

#include "common/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {

HeldKeyRepeat::HeldKeyRepeat(_XDisplay* display, std::filesystem::path record)
    : display_(display), record_(std::move(record)) {
  if (record_.empty()) return;
  const std::optional<std::string> recorded = read_whole_file(record_);
  if (!recorded) return;
  std::istringstream codes(*recorded);
  unsigned keycode = 0;
  while (codes >> keycode) {
    if (keycode >= 8 && keycode <= 255) set_repeat(keycode, true);
  }
  XFlush(display_);
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
  log::get(log::kInput)->info("key auto-repeat turned on again for keys an earlier run left off");
}

HeldKeyRepeat::~HeldKeyRepeat() {
  if (off_.empty()) return;
  if (!connection_lost(display_)) {
    for (unsigned keycode : off_) set_repeat(keycode, true);
    XSync(display_, False);
  }
  off_.clear();
  if (!connection_lost(display_)) save();
}

void HeldKeyRepeat::turn_off(const std::set<unsigned>& keycodes) {
  XKeyboardState state{};
  XGetKeyboardControl(display_, &state);
  if (state.global_auto_repeat != AutoRepeatModeOn) return;
  bool changed = false;
  for (unsigned keycode : keycodes) {
    if (keycode > 255 || off_.count(keycode) != 0) continue;
    if (((static_cast<unsigned>(state.auto_repeats[keycode / 8]) >> (keycode % 8)) & 1u) == 0) continue;
    set_repeat(keycode, false);
    off_.insert(keycode);
    changed = true;
  }
  if (!changed) return;
  XFlush(display_);
  save();
}

void HeldKeyRepeat::restore(unsigned keycode) {
  if (off_.erase(keycode) == 0) return;
  set_repeat(keycode, true);
  XFlush(display_);
  save();
}

void HeldKeyRepeat::set_repeat(unsigned keycode, bool on) {
  XKeyboardControl control{};
  control.key = static_cast<int>(keycode);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display_, KBKey | KBAutoRepeatMode, &control);
}

void HeldKeyRepeat::save() const {
  if (record_.empty()) return;
  if (off_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(record_, ignored);
    return;
  }
  std::ostringstream codes;
  for (unsigned keycode : off_) codes << keycode << "\n";
  std::error_code ignored;
  std::filesystem::create_directories(record_.parent_path(), ignored);
  if (Status written = replace_file(record_, codes.str(), 0600); !written)
    log::get(log::kInput)->warn("could not record the keys left without auto-repeat: {}", written.error());
}

}  // namespace velto::platform::x11
