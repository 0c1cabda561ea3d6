// The X11 injector: XTest on a connection of its own, one mutex around it.
// Our headers come first: Xlib defines Status and None as macros.
#include "platform/input_injection.hpp"
#include "platform/x11/held_key_repeat.hpp"
#include "platform/x11/injected_key_repeat.hpp"
#include "platform/x11/input_guard.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/x11_error.hpp"
#include "platform/x11/keyboard_map.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velto::platform {
namespace {

// A pointer click per notch; a peer asking for millions would keep this thread busy for minutes.
constexpr std::int32_t kMaxWheelNotchesPerEvent = 100;

unsigned x_button(InjectedButton button) {
  switch (button) {
    case InjectedButton::Left: return 1;
    case InjectedButton::Middle: return 2;
    case InjectedButton::Right: return 3;
    case InjectedButton::Back: return 8;
    case InjectedButton::Forward: return 9;
  }
  return 1;
}

int clamp_coordinate(std::int32_t value) { return std::clamp<std::int32_t>(value, -32768, 32767); }

// VK_NUMPAD0..9 and VK_DECIMAL: sent only when the key typed the digit or the decimal sign.
bool is_keypad_digit(std::uint16_t vk) { return (vk >= 0x60 && vk <= 0x69) || vk == 0x6E; }

class XTestInjector final : public InputInjector {
 public:
  XTestInjector(x11::DisplayHandle display, const std::string& display_name,
                const std::filesystem::path& key_repeat_record)
      : handle_(std::move(display)), display_(handle_.get()), guard_(display_name) {
    error_listener_ = x11::add_error_listener(
        display_, [slot = &last_error_](const x11::XErrorInfo& info) { *slot = static_cast<std::uint32_t>(info.error_code); });
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    keyboard_ = std::make_unique<x11::KeyboardMap>(display_);
    load_mapping();
    for (int code = min_keycode_; code <= max_keycode_; ++code) {
      if (!has_symbol(static_cast<unsigned>(code))) spare_keycodes_.push_back(static_cast<unsigned>(code));
    }
    // The mask key types nothing: one spare keycode stays without a keysym for it.
    if (!spare_keycodes_.empty()) {
      mask_keycode_ = spare_keycodes_.front();
      spare_keycodes_.pop_front();
    }
    // An older build turned auto-repeat off per key and recorded the keys: they repeat again.
    { x11::HeldKeyRepeat earlier(display_, key_repeat_record); }
    repeat_ = std::make_unique<x11::InjectedKeyRepeat>(display_);
  }

  ~XTestInjector() override {
    {
      std::lock_guard lock(mutex_);
      release_held();
      restore_remaps();
      if (!dead()) XSync(display_, False);
      repeat_.reset();
    }
    x11::remove_error_listener(error_listener_);
  }

  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  InjectResult key(std::uint16_t vk, bool down) override {
    std::lock_guard lock(mutex_);
    return key_locked(vk, down);
  }

  InjectResult repeat_key(std::uint16_t vk) override {
    std::lock_guard lock(mutex_);
    if (dead()) return refused(0);
    auto held = held_keys_.find(vk);
    if (held == held_keys_.end()) return key_locked(vk, true);
    if (!repeat_->repeats(held->second)) return injected();
    // A press of a key that is down already makes no event: the repeat is a release and a press.
    XTestFakeKeyEvent(display_, held->second, False, CurrentTime);
    XTestFakeKeyEvent(display_, held->second, True, CurrentTime);
    return flush();
  }

  InjectResult move_absolute(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    if (dead()) return refused(0);
    XTestFakeMotionEvent(display_, -1, clamp_coordinate(x), clamp_coordinate(y), CurrentTime);
    return flush();
  }

  InjectResult move_relative(std::int32_t dx, std::int32_t dy) override {
    std::lock_guard lock(mutex_);
    if (dead()) return refused(0);
    XTestFakeRelativeMotionEvent(display_, clamp_coordinate(dx), clamp_coordinate(dy), CurrentTime);
    return flush();
  }

  InjectResult button(InjectedButton button, bool down) override {
    std::lock_guard lock(mutex_);
    if (dead()) return refused(0);
    unsigned number = x_button(button);
    if (down) {
      held_buttons_.push_back(number);
    } else {
      std::erase(held_buttons_, number);
    }
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    guard_.button(number, down);
    return flush();
  }

  InjectResult wheel_vertical(std::int32_t notches) override { return wheel(notches, 4, 5); }
  InjectResult wheel_horizontal(std::int32_t notches) override { return wheel(notches, 7, 6); }

  void release_all() override {
    std::lock_guard lock(mutex_);
    if (dead()) return;
    release_held();
    flush();
  }

 private:
  InjectResult key_locked(std::uint16_t vk, bool down) {
    if (dead()) return refused(0);
    read_pending_events();
    unsigned keycode = 0;
    auto held = held_keys_.find(vk);
    if (held != held_keys_.end()) {
      keycode = held->second;  // released with the keycode it was pressed with, whatever the map now says
      if (!down) held_keys_.erase(held);
    } else if (vk == kMenuMaskVk) {
      keycode = mask_keycode_;
      if (keycode == 0) return down ? refused(0) : injected();
      if (down) held_keys_[vk] = keycode;
    } else {
      if (x11::find_vk(vk) == nullptr) return refused(0);
      // A release of a key we never pressed is not worth using up a spare keycode.
      keycode = keycode_for(vk, down);
      if (keycode == 0) return down ? refused(0) : injected();
      if (down) held_keys_[vk] = keycode;
    }
    // Repeats come from the controller only: this X server's own repeat of an injected key would
    // go on after a lost release.
    if (down && repeat_->before_press()) guard_.repeat_off(true);
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
    guard_.key(keycode, down);
    return flush();
  }

  InjectResult wheel(std::int32_t notches, unsigned positive_button, unsigned negative_button) {
    std::lock_guard lock(mutex_);
    if (dead()) return refused(0);
    unsigned number = notches > 0 ? positive_button : negative_button;
    std::int64_t wanted = notches < 0 ? -static_cast<std::int64_t>(notches) : notches;
    std::int64_t clicks = std::min<std::int64_t>(wanted, kMaxWheelNotchesPerEvent);
    for (std::int64_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display_, number, True, CurrentTime);
      XTestFakeButtonEvent(display_, number, False, CurrentTime);
    }
    return flush();
  }

  // X errors arrive after the request that caused them, so a refusal may be reported one call late.
  InjectResult flush() {
    XFlush(display_);
    if (dead()) return refused(0);
    std::uint32_t error = last_error_.exchange(0);
    if (error != 0) return refused(error);
    return injected();
  }

  void release_held() {
    for (const auto& [vk, keycode] : held_keys_) {
      XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
      guard_.key(keycode, false);
    }
    held_keys_.clear();
    for (unsigned number : held_buttons_) {
      XTestFakeButtonEvent(display_, number, False, CurrentTime);
      guard_.button(number, false);
    }
    held_buttons_.clear();
  }

  bool dead() const { return x11::connection_lost(display_); }

  // Keeps the keyboard map and the current group known: other clients (and our own remaps) change
  // them. Xlib makes every connection XKB-aware, so keymap changes come as XKB notices.
  void read_pending_events() {
    const std::uint64_t loads = keyboard_->loads();
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) {
        keyboard_->reload();
      } else if (!repeat_->handle_event(event)) {
        keyboard_->handle_event(event);
      }
    }
    guard_.repeat_off(repeat_->turned_off());
    if (keyboard_->loads() != loads) load_mapping();
  }

  void load_mapping() {
    int count = max_keycode_ - min_keycode_ + 1;
    int per = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per);
    mapping_.clear();
    per_keycode_ = 0;
    if (symbols == nullptr) return;
    mapping_.assign(symbols, symbols + static_cast<std::size_t>(count) * static_cast<std::size_t>(per));
    per_keycode_ = per;
    XFree(symbols);
  }

  KeySym symbol_at(unsigned keycode, int level) const {
    if (per_keycode_ <= level || keycode < static_cast<unsigned>(min_keycode_) ||
        keycode > static_cast<unsigned>(max_keycode_)) {
      return NoSymbol;
    }
    std::size_t row = (keycode - static_cast<unsigned>(min_keycode_)) * static_cast<std::size_t>(per_keycode_);
    return mapping_[row + static_cast<std::size_t>(level)];
  }

  bool has_symbol(unsigned keycode) const {
    for (int level = 0; level < per_keycode_; ++level) {
      if (symbol_at(keycode, level) != NoSymbol) return true;
    }
    return false;
  }

  unsigned keycode_with_level0(KeySym keysym) const {
    for (int code = min_keycode_; code <= max_keycode_; ++code) {
      if (symbol_at(static_cast<unsigned>(code), 0) == keysym) return static_cast<unsigned>(code);
    }
    return 0;
  }

  unsigned keycode_for(std::uint16_t vk, bool may_remap) {
    const x11::KeyMapEntry* entry = x11::find_vk(vk);
    if (entry == nullptr) return 0;
    if (x11::is_printable_vk(vk)) {
      // The key that stands for it in the current group, by the rule capture uses; a letter this
      // layout lacks is pressed at its US position.
      if (unsigned code = keyboard_->identity().keycode_of[vk]; code != 0 && has_symbol(code)) return code;
      if (entry->us_keycode != 0 && has_symbol(entry->us_keycode)) return entry->us_keycode;
      return may_remap ? remap_spare(entry->keysym) : 0;
    }
    if (is_keypad_digit(vk) && entry->us_keycode != 0 &&
        (shift_injected() ||
         keyboard_->translate(entry->us_keycode) != static_cast<x11::KeySymValue>(entry->keysym))) {
      // The keypad key would type its navigation meaning here (Num Lock off, or Shift held): the
      // digit goes on a spare keycode, where it types the digit whatever the lock. A Shift this
      // injector holds counts at once: the keyboard state it reads follows X events, which lag.
      return may_remap ? remap_spare(entry->keysym) : 0;
    }
    if (entry->positional && entry->us_keycode != 0 && has_symbol(entry->us_keycode)) return entry->us_keycode;
    KeySym keysym = entry->keysym;
    if (unsigned code = keycode_with_level0(keysym); code != 0) return code;
    return may_remap ? remap_spare(keysym) : 0;
  }

  // Puts the keysym on a spare keycode, least recently used first, never one that is held.
  // The remap stays: reverting it at once makes listeners read the restored map.
  unsigned remap_spare(KeySym keysym) {
    auto held_code = [this](unsigned code) {
      return std::any_of(held_keys_.begin(), held_keys_.end(), [code](const auto& held) { return held.second == code; });
    };
    auto it = std::find_if(spare_keycodes_.begin(), spare_keycodes_.end(),
                           [&](unsigned code) { return !held_code(code); });
    if (it == spare_keycodes_.end()) return 0;
    unsigned code = *it;
    spare_keycodes_.splice(spare_keycodes_.end(), spare_keycodes_, it);
    KeySym symbols[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, static_cast<int>(code), 2, symbols, 1);
    XSync(display_, False);
    remapped_codes_.push_back(code);
    read_pending_events();
    load_mapping();
    return symbol_at(code, 0) == keysym ? code : 0;
  }

  void restore_remaps() {
    for (unsigned code : remapped_codes_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, static_cast<int>(code), 2, none, 1);
    }
    remapped_codes_.clear();
  }

  std::mutex mutex_;
  x11::DisplayHandle handle_;
  Display* display_;
  std::unique_ptr<x11::KeyboardMap> keyboard_;
  std::atomic<std::uint32_t> last_error_{0};
  std::uint64_t error_listener_ = 0;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  bool shift_injected() const {
    return held_keys_.contains(0x10) || held_keys_.contains(0xA0) || held_keys_.contains(0xA1);
  }

  int per_keycode_ = 0;
  std::vector<KeySym> mapping_;
  std::list<unsigned> spare_keycodes_;  // least recently used first
  unsigned mask_keycode_ = 0;
  std::vector<unsigned> remapped_codes_;
  std::map<std::uint16_t, unsigned> held_keys_;  // virtual key -> keycode pressed
  std::vector<unsigned> held_buttons_;
  std::unique_ptr<x11::InjectedKeyRepeat> repeat_;  // the X server's repeat of injected keys
  x11::InputGuard guard_;  // lets go of what is held here if this program dies without doing so
};

}  // namespace

Result<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display_name,
                                                           const std::filesystem::path& key_repeat_record) {
  x11::DisplayHandle display = x11::open_display(display_name);
  if (!display) {
    return fail("open X display for input injection failed: cannot connect to " +
                (display_name.empty() ? std::string("$DISPLAY") : display_name));
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return fail("open X display for input injection failed: the XTEST extension is missing");
  }
  return std::unique_ptr<InputInjector>(
      std::make_unique<XTestInjector>(std::move(display), display_name, key_repeat_record));
}

}  // namespace velto::platform
