/*
 * Turns the X server's keyboard controls into a KeyRepeatInfo whose repeat set is indexed by
 * virtual key, not by keycode. read() opens the connection, read_from() runs the queries on it,
 * and read() then drops the result if the connection broke on the way. Only the display name is
 * kept between reads.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#undef Status

#include "platform/x11/x11_key_repeat.hpp"

#include "platform/x11/keymap.hpp"
#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {
namespace {

class X11KeyRepeat final : public KeyRepeatSource {
 public:
  explicit X11KeyRepeat(std::string display_name) : display_name_(std::move(display_name)) {}

  std::optional<KeyRepeatInfo> read() override {
    // A connection of its own for each read: one that breaks meanwhile reads nothing, the next opens anew.
    DisplayHandle display = open_display(display_name_);
    if (!display) return std::nullopt;
    std::optional<KeyRepeatInfo> info = read_from(display.get());
    // Checked after the queries: calls on a broken connection return without reaching the server,
    // so info may be half filled.
    if (connection_lost(display.get())) return std::nullopt;
    return info;
  }

 private:
  static std::optional<KeyRepeatInfo> read_from(Display* display) {
    XkbDescPtr xkb = XkbAllocKeyboard();
    if (xkb == nullptr) return std::nullopt;
    std::optional<KeyRepeatInfo> info;
    // Autorepeat switched off for the whole keyboard gives nullopt, the same as a failed query.
    if (XkbGetControls(display, XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask, xkb) == Success &&
        xkb->ctrls != nullptr && (xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0) {
      info.emplace();
      info->delay = std::chrono::milliseconds(xkb->ctrls->repeat_delay);
      info->interval = std::chrono::milliseconds(std::max<unsigned>(xkb->ctrls->repeat_interval, 1));
      for (const KeyMapEntry& entry : key_map_entries()) {
        unsigned keycode = entry.keysym != 0 ? XKeysymToKeycode(display, entry.keysym) : 0;
        if (keycode == 0) keycode = entry.us_keycode;
        if (keycode == 0 || keycode > 255 || entry.vk >= info->repeating.size()) continue;
        // One bit per keycode, eight to a byte: keycode 38 is byte 4, bit 6, and 255 is the last
        // bit of byte 31.
        const bool repeats = (xkb->ctrls->per_key_repeat[keycode / 8] & (1u << (keycode % 8))) != 0;
        if (repeats) info->repeating.set(entry.vk);
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return info;
  }

  const std::string display_name_;
};

}  // namespace

std::unique_ptr<KeyRepeatSource> make_x11_key_repeat(std::string display_name) {
  return std::make_unique<X11KeyRepeat>(std::move(display_name));
}

}  // namespace velto::platform::x11
