/*
 * Switches the X server's auto-repeat off and on for single keycodes and keeps a file from which a
 * later run can undo what was left off. Construction replays and deletes an earlier file;
 * turn_off() and restore() then follow the keys being held, and destruction turns on what is still
 * off. Two sets carry the state: off_ is what is off now, while recorded_ mirrors the file and may
 * list more, since restore() leaves it alone.
 */
#include "platform/x11/held_key_repeat.hpp"

#include <X11/Xlib.h>
#undef Status

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "common/log.hpp"
#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {

std::filesystem::path key_repeat_record_path(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  // Slashes and colons would not do in a file name: display ":0" with the name
  // "keys-without-repeat" gives "keys-without-repeat_0".
  std::replace_if(display.begin(), display.end(), [](char c) { return c == '/' || c == ':'; }, '_');
  return std::filesystem::path(runtime) / kAppIdentifier / (std::string(name) + display);
}

void restore_recorded_key_repeat(const std::string& display_name, const std::filesystem::path& record) {
  std::error_code missing;
  if (record.empty() || !std::filesystem::exists(record, missing)) return;
  DisplayHandle display = open_display(display_name);
  if (!display) return;
  // The constructor does the whole repair; with both sets empty the destructor then returns at
  // once.
  HeldKeyRepeat restored(display.get(), record);
  XSync(display.get(), False);
}

HeldKeyRepeat::HeldKeyRepeat(_XDisplay* display, std::filesystem::path record)
    : display_(display), record_(std::move(record)) {
  if (record_.empty()) return;
  const std::optional<std::string> recorded = read_whole_file(record_);
  if (!recorded) return;
  std::istringstream codes(*recorded);
  unsigned keycode = 0;
  while (codes >> keycode) {
    // X keycodes run from 8 to 255; other numbers are skipped, and reading stops at the first text
    // that is no number.
    if (keycode >= 8 && keycode <= 255) set_repeat(keycode, true);
  }
  XFlush(display_);
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
  log::get(log::kInput)->info("key auto-repeat turned on again for keys an earlier run left off");
}

HeldKeyRepeat::~HeldKeyRepeat() {
  if (off_.empty() && recorded_.empty()) return;
  if (!connection_lost(display_)) {
    for (unsigned keycode : off_) set_repeat(keycode, true);
    XSync(display_, False);
  }
  off_.clear();
  recorded_.clear();
  // With both sets empty save() deletes the file. On a lost connection nothing could be turned on,
  // so the file stays for the next start.
  if (!connection_lost(display_)) save();
}

std::set<unsigned> HeldKeyRepeat::turn_off(const std::set<unsigned>& keycodes) {
  XKeyboardState state{};
  XGetKeyboardControl(display_, &state);
  std::set<unsigned> repeating;
  if (state.global_auto_repeat != AutoRepeatModeOn) return repeating;
  bool changed = false;
  for (unsigned keycode : keycodes) {
    if (keycode > 255) continue;
    // The server now reports this key as not repeating because of us, so off_ is asked before the
    // server's bits.
    if (off_.count(keycode) != 0) {
      repeating.insert(keycode);
      continue;
    }
    // One bit per keycode: keycode 38 is bit 6 of byte 4.
    if (((static_cast<unsigned>(state.auto_repeats[keycode / 8]) >> (keycode % 8)) & 1u) == 0) continue;
    repeating.insert(keycode);
    set_repeat(keycode, false);
    off_.insert(keycode);
    changed = true;
  }
  if (!changed) return repeating;
  XFlush(display_);
  // Written only when off_ holds a key the file lacks; pressing a listed key again costs no write.
  if (!std::includes(recorded_.begin(), recorded_.end(), off_.begin(), off_.end())) {
    recorded_.insert(off_.begin(), off_.end());
    save();
  }
  return repeating;
}

void HeldKeyRepeat::restore(unsigned keycode) {
  if (off_.erase(keycode) == 0) return;
  set_repeat(keycode, true);
  XFlush(display_);
}

void HeldKeyRepeat::set_repeat(unsigned keycode, bool on) {
  XKeyboardControl control{};
  control.key = static_cast<int>(keycode);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  // KBKey limits the change to control.key; without it the mode would apply to the whole keyboard.
  XChangeKeyboardControl(display_, KBKey | KBAutoRepeatMode, &control);
}

void HeldKeyRepeat::save() {
  if (record_.empty()) return;
  if (recorded_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(record_, ignored);
    return;
  }
  std::ostringstream codes;
  for (unsigned keycode : recorded_) codes << keycode << "\n";
  std::error_code ignored;
  std::filesystem::create_directories(record_.parent_path(), ignored);
  if (Status written = replace_file(record_, codes.str(), 0600); !written)
    log::get(log::kInput)->warn("could not record the keys left without auto-repeat: {}", written.error());
}

}  // namespace velto::platform::x11
