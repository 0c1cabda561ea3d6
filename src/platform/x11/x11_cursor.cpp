/*
 * Reads and moves the pointer and hides or shows it over one X connection owned by the object. The
 * factory opens that connection and checks XFIXES before constructing the cursor, whose
 * constructor looks up the modifier bits for Alt and Super. Position, button and modifier reads
 * all go through one pointer query, which yields coordinates and state mask together. Public
 * methods take the mutex first, since they share the connection and the show counter.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#undef Status

#include "platform/x11/x11_cursor.hpp"

#include <algorithm>
#include <mutex>

#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {
namespace {

// The modifier bit (Mod1Mask ...) that carries a keysym, 0 when none does.
unsigned modifier_bit_of(Display* display, KeySym keysym) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned bit = 0;
  // Zero means that no key produces the keysym. Unused slots in the map are zero too, so the loop
  // must not run with that code or it would match an empty slot.
  const KeyCode code = XKeysymToKeycode(display, keysym);
  for (int modifier = 0; modifier < 8 && bit == 0 && code != 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == code) {
        // Rows run Shift, Lock, Control, Mod1 to Mod5, so a key found in row 3 gives 1 << 3 = 8,
        // which is Mod1Mask.
        bit = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return bit;
}

// The protocol carries warp coordinates as signed 16-bit values; unclamped, 40000 would wrap to
// -25536.
int clamp_int16(std::int32_t value) { return std::clamp<std::int32_t>(value, -32768, 32767); }

class X11Cursor final : public Cursor {
 public:
  explicit X11Cursor(DisplayHandle display)
      : handle_(std::move(display)), display_(handle_.get()), root_(XDefaultRootWindow(display_)) {
    alt_bit_ = modifier_bit_of(display_, XK_Alt_L);
    if (alt_bit_ == 0) alt_bit_ = Mod1Mask;
    super_bit_ = modifier_bit_of(display_, XK_Super_L);
    if (super_bit_ == 0) super_bit_ = Mod4Mask;
  }
  // The server undoes this client's hides when it goes, so closing is enough.
  ~X11Cursor() override = default;

  std::optional<CursorPoint> position() override {
    std::lock_guard lock(mutex_);
    auto state = query();
    if (!state) return std::nullopt;
    return state->point;
  }

  bool warp(CursorPoint point) override {
    std::lock_guard lock(mutex_);
    if (lost()) return false;
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, clamp_int16(point.x), clamp_int16(point.y));
    XFlush(display_);
    // The flush can be what discovers a broken connection, so the loss is checked again.
    return !lost();
  }

  int show_cursor(bool show) override {
    std::lock_guard lock(mutex_);
    const int before = counter_;
    // The count moves even when the connection is lost. From 0, hide, hide, show, show gives -1,
    // -2, -1, 0: only the first and last steps send a request.
    counter_ += show ? 1 : -1;
    if (lost()) return counter_;
    // XFixes hides nest per client and an unmatched show is an error: only the crossings of zero
    // reach the server.
    if (before >= 0 && counter_ < 0) XFixesHideCursor(display_, root_);
    if (before < 0 && counter_ >= 0) XFixesShowCursor(display_, root_);
    XFlush(display_);
    return counter_;
  }

  bool left_button_down() override {
    std::lock_guard lock(mutex_);
    auto state = query();
    return state && (state->mask & Button1Mask) != 0;
  }

  ModifierState modifiers() override {
    std::lock_guard lock(mutex_);
    auto state = query();
    if (!state) return {};
    return ModifierState{(state->mask & ControlMask) != 0, (state->mask & alt_bit_) != 0,
                         (state->mask & ShiftMask) != 0, (state->mask & super_bit_) != 0};
  }

 private:
  struct PointerState {
    CursorPoint point;
    unsigned mask = 0;
  };

  bool lost() const { return connection_lost(display_); }

  // None when the connection is lost or the pointer is on another X screen.
  std::optional<PointerState> query() {
    if (lost()) return std::nullopt;
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      return std::nullopt;
    }
    return PointerState{{root_x, root_y}, mask};
  }

  std::mutex mutex_;
  // Must stay ahead of display_ and root_, which are initialised from it in declaration order.
  DisplayHandle handle_;
  Display* const display_;
  const Window root_;
  unsigned alt_bit_ = 0;
  unsigned super_bit_ = 0;
  int counter_ = 0;
};

}  // namespace

Result<std::unique_ptr<Cursor>> open_x11_cursor(const std::string& display_name) {
  DisplayHandle display = open_display(display_name);
  if (!display) return fail("cursor control failed: cannot open the X display");
  int event_base = 0, error_base = 0, major = 4, minor = 0;
  if (!XFixesQueryExtension(display.get(), &event_base, &error_base) ||
      !XFixesQueryVersion(display.get(), &major, &minor) || major < 4) {
    return fail("cursor control failed: XFIXES 4.0 or later is required");
  }
  return std::unique_ptr<Cursor>(std::make_unique<X11Cursor>(std::move(display)));
}

}  // namespace velto::platform::x11
