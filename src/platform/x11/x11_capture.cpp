#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#undef Status

#include "platform/x11/x11_capture.hpp"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {
namespace {

constexpr std::uint16_t kVkControl = 0x11, kVkMenu = 0x12, kVkF10 = 0x79;
constexpr std::uint16_t kVkLControl = 0xA2, kVkRControl = 0xA3, kVkLMenu = 0xA4, kVkRMenu = 0xA5;

bool mask_bit(const unsigned char* mask, int mask_len, int bit) {
  if (bit >> 3 >= mask_len) return false;
  return (mask[bit >> 3] & (1u << (bit & 7))) != 0;
}

void set_mask_bit(unsigned char* mask, int bit) { mask[bit >> 3] = static_cast<unsigned char>(mask[bit >> 3] | (1u << (bit & 7))); }

// How a source device reports axes 0 and 1: relative devices give deltas, absolute ones
// (tablets, virtual-machine pointers) give positions in their own range.
struct SourceAxes {
  bool absolute = false;
  double min[2] = {0, 0};
  double max[2] = {0, 0};
  bool has_last[2] = {false, false};
  double last[2] = {0, 0};
};

class X11InputCapture final : public InputCapture {
 public:
  X11InputCapture(std::string display_name, CaptureSettings settings)
      : display_name_(std::move(display_name)), settings_(settings) {}
  ~X11InputCapture() override { close(); }

  void run(CaptureSink& sink, const std::atomic<bool>& stop, const ReadyReport& ready) override {
    thread_ = std::this_thread::get_id();
    Status opened = open();
    ready(opened);
    if (!opened) {
      close();
      return;
    }
    const int fd = XConnectionNumber(display_);
    const int wait_ms = static_cast<int>(settings_.tick_interval.count());
    while (!stop.load()) {
      if (XPending(display_) == 0) {
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, wait_for_tick(sink, wait_ms));
      }
      if (leave_requested_.exchange(false)) leave_exclusive();
      // Only what is queued now, so that a flood of events cannot starve the tick.
      for (int n = XPending(display_); n > 0; --n) {
        XEvent event;
        XNextEvent(display_, &event);
        handle_event(sink, event);
      }
      sink.on_tick();
    }
    leave_exclusive();
    close();
  }

  ExclusiveResult enter_exclusive(PhysicalPoint park) override {
    if (display_ == nullptr || std::this_thread::get_id() != thread_) return ExclusiveResult::Failed;
    park_ = park;
    if (exclusive_.load()) {
      warp_to_park();
      return ExclusiveResult::Entered;
    }
    unsigned char pointer_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease}) set_mask_bit(pointer_bits, type);
    XIEventMask pointer_mask{pointer_id_, sizeof pointer_bits, pointer_bits};
    int result = XIGrabDevice(display_, pointer_id_, root_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync,
                              False, &pointer_mask);
    if (result != GrabSuccess) return grab_failure(result, "pointer");

    unsigned char key_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease}) set_mask_bit(key_bits, type);
    XIEventMask key_mask{keyboard_id_, sizeof key_bits, key_bits};
    result = XIGrabDevice(display_, keyboard_id_, root_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False,
                          &key_mask);
    if (result != GrabSuccess) {
      XIUngrabDevice(display_, pointer_id_, CurrentTime);
      XFlush(display_);
      return grab_failure(result, "keyboard");
    }
    XFixesHideCursor(display_, root_);
    cursor_hidden_ = true;
    exclusive_ = true;
    warp_to_park();
    return ExclusiveResult::Entered;
  }

  void leave_exclusive() override {
    if (!exclusive_.load()) return;
    // The connection belongs to the capture thread: from elsewhere, ask the loop to do it.
    if (std::this_thread::get_id() != thread_) {
      leave_requested_ = true;
      return;
    }
    if (display_ == nullptr) return;
    // A show without its hide raises BadMatch, so the flag keeps the pair balanced.
    if (cursor_hidden_) XFixesShowCursor(display_, root_);
    cursor_hidden_ = false;
    XIUngrabDevice(display_, keyboard_id_, CurrentTime);
    XIUngrabDevice(display_, pointer_id_, CurrentTime);
    XFlush(display_);
    exclusive_ = false;
  }

  bool exclusive() const override { return exclusive_.load(); }

 private:
  // The tick interval, or less when the sink has a timed send due sooner (rounded up to whole ms).
  static int wait_for_tick(CaptureSink& sink, int tick_ms) {
    std::optional<std::chrono::microseconds> within = sink.next_tick_within();
    if (!within) return tick_ms;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*within).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, tick_ms));
  }

  Status open() {
    install_error_handler();
    display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (display_ == nullptr) {
      return fail("input capture failed: cannot open the X display \"" + display_label() + "\"");
    }
    root_ = XDefaultRootWindow(display_);
    int event_base = 0, error_base = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
      return fail("input capture failed: the X server has no XInput extension");
    }
    // Announcing 2.1 or later keeps raw events coming while another client holds a grab.
    int major = 2, minor = 2;
    if (XIQueryVersion(display_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
      return fail("input capture failed: XInput 2.1 or later is required");
    }
    int fixes_event = 0, fixes_error = 0, fixes_major = 4, fixes_minor = 0;
    if (!XFixesQueryExtension(display_, &fixes_event, &fixes_error) ||
        !XFixesQueryVersion(display_, &fixes_major, &fixes_minor) || fixes_major < 4) {
      return fail("input capture failed: XFIXES 4.0 or later is required");
    }
    if (!find_master_devices()) return fail("input capture failed: no master pointer and keyboard");

    unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease}) {
      set_mask_bit(raw_bits, type);
    }
    unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
    set_mask_bit(hierarchy_bits, XI_HierarchyChanged);
    set_mask_bit(hierarchy_bits, XI_DeviceChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw_bits, raw_bits},
                            {XIAllDevices, sizeof hierarchy_bits, hierarchy_bits}};
    XISelectEvents(display_, root_, masks, 2);
    XSelectInput(display_, root_, StructureNotifyMask);
    // XKB-aware clients (Xlib is one) get keymap changes as XkbMapNotify rather than MappingNotify.
    int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &xkb_opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor)) {
      XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                      XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    } else {
      xkb_event_ = -1;
    }
    read_root_size();
    load_keymap();
    XSync(display_, False);
    return success();
  }

  void close() {
    if (display_ == nullptr) return;
    XCloseDisplay(display_);
    display_ = nullptr;
    exclusive_ = false;
    cursor_hidden_ = false;
    pointer_id_ = keyboard_id_ = 0;
    sources_.clear();
    held_keys_.clear();
  }

  std::string display_label() const {
    if (!display_name_.empty()) return display_name_;
    const char* env = std::getenv("DISPLAY");
    return env != nullptr ? env : "";
  }

  // The first master pointer and the keyboard paired with it.
  bool find_master_devices() {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_, XIAllMasterDevices, &count);
    if (info == nullptr) return false;
    for (int i = 0; i < count && pointer_id_ == 0; ++i) {
      if (info[i].use != XIMasterPointer) continue;
      pointer_id_ = info[i].deviceid;
      keyboard_id_ = info[i].attachment;
    }
    XIFreeDeviceInfo(info);
    return pointer_id_ != 0 && keyboard_id_ != 0;
  }

  void read_root_size() {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, root_, &attributes)) {
      root_width_ = attributes.width;
      root_height_ = attributes.height;
    }
  }

  // The keysym at group 0 level 0 of every keycode, re-read whenever the mapping changes.
  void load_keymap() {
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), max_keycode_ - min_keycode_ + 1,
                                      &per_keycode);
    level0_.assign(static_cast<std::size_t>(max_keycode_ - min_keycode_ + 1), 0);
    if (map == nullptr) return;
    for (std::size_t i = 0; i < level0_.size() && per_keycode > 0; ++i) {
      level0_[i] = static_cast<KeySymValue>(map[i * static_cast<std::size_t>(per_keycode)]);
    }
    XFree(map);
  }

  void handle_event(CaptureSink& sink, XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request == MappingKeyboard) load_keymap();
      return;
    }
    if (xkb_event_ >= 0 && event.type == xkb_event_) {
      load_keymap();
      return;
    }
    if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
      root_width_ = event.xconfigure.width;
      root_height_ = event.xconfigure.height;
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(display_, &event.xcookie)) return;
    const int type = event.xcookie.evtype;
    if (type == XI_HierarchyChanged || type == XI_DeviceChanged) {
      sources_.clear();
    } else {
      handle_raw(sink, type, *static_cast<XIRawEvent*>(event.xcookie.data));
    }
    XFreeEventData(display_, &event.xcookie);
  }

  void handle_raw(CaptureSink& sink, int type, const XIRawEvent& raw) {
    switch (type) {
      case XI_RawMotion:
        return handle_motion(sink, raw);
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        return handle_button(sink, raw.detail, type == XI_RawButtonPress);
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        return handle_key(sink, static_cast<unsigned>(raw.detail), type == XI_RawKeyPress);
      default:
        return;
    }
  }

  void handle_motion(CaptureSink& sink, const XIRawEvent& raw) {
    double value[2] = {0, 0};
    bool present[2] = {false, false};
    int index = 0;
    for (int axis = 0; axis < raw.valuators.mask_len * 8; ++axis) {
      if (!mask_bit(raw.valuators.mask, raw.valuators.mask_len, axis)) continue;
      if (axis < 2) {
        value[axis] = raw.valuators.values[index];
        present[axis] = true;
      }
      ++index;
    }
    if (!present[0] && !present[1]) return;  // only scroll or pressure axes moved
    SourceAxes& source = axes_of(raw.sourceid);
    double delta[2] = {0, 0};
    const int extent[2] = {root_width_, root_height_};
    for (int axis = 0; axis < 2; ++axis) {
      if (!present[axis]) continue;
      if (!source.absolute) {
        delta[axis] = value[axis];
        continue;
      }
      // An absolute device reports where it is: its movement is the change, in screen pixels.
      double range = source.max[axis] - source.min[axis];
      if (source.has_last[axis] && range > 0) delta[axis] = (value[axis] - source.last[axis]) * extent[axis] / range;
      source.last[axis] = value[axis];
      source.has_last[axis] = true;
    }
    if (exclusive_.load()) {
      sink.on_event(MouseMove{{park_.x + delta[0], park_.y + delta[1]}});
      return;
    }
    sink.on_event(MouseMove{local_hook_point(delta[0], delta[1])});
  }

  // The pointer where the server put it; a push against the root's edge it already rests on
  // reaches past that edge, as an unclamped hook point would.
  PhysicalPoint local_hook_point(double dx, double dy) {
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (XQueryPointer(display_, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      last_pointer_ = {static_cast<double>(root_x), static_cast<double>(root_y)};
    }
    PhysicalPoint point = last_pointer_;
    if ((dx > 0 && point.x >= root_width_ - 1) || (dx < 0 && point.x <= 0)) point.x += dx;
    if ((dy > 0 && point.y >= root_height_ - 1) || (dy < 0 && point.y <= 0)) point.y += dy;
    return point;
  }

  SourceAxes& axes_of(int source_id) {
    auto found = sources_.find(source_id);
    if (found != sources_.end()) return found->second;
    SourceAxes axes;
    int count = 0;
    if (XIDeviceInfo* info = XIQueryDevice(display_, source_id, &count)) {
      for (int i = 0; i < info[0].num_classes; ++i) {
        if (info[0].classes[i]->type != XIValuatorClass) continue;
        const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(info[0].classes[i]);
        if (valuator->number > 1) continue;
        axes.absolute = valuator->mode == XIModeAbsolute;
        axes.min[valuator->number] = valuator->min;
        axes.max[valuator->number] = valuator->max;
      }
      XIFreeDeviceInfo(info);
    }
    return sources_.emplace(source_id, axes).first->second;
  }

  void handle_button(CaptureSink& sink, int detail, bool down) {
    // Buttons 4 to 7 are the wheel, one press per notch; their releases carry nothing.
    if (detail >= 4 && detail <= 7) {
      if (!down) return;
      const bool horizontal = detail >= 6;
      const std::int32_t delta = (detail == 4 || detail == 7) ? 120 : -120;
      sink.on_event(MouseWheel{delta, horizontal});
      return;
    }
    MouseButton button;
    switch (detail) {
      case 1: button = MouseButton::Left; break;
      case 2: button = MouseButton::Middle; break;
      case 3: button = MouseButton::Right; break;
      case 8: button = MouseButton::Back; break;
      case 9: button = MouseButton::Forward; break;
      default: return;
    }
    sink.on_event(MouseButtonChange{button, down});
  }

  void handle_key(CaptureSink& sink, unsigned keycode, bool down) {
    if (keycode < static_cast<unsigned>(min_keycode_) || keycode > static_cast<unsigned>(max_keycode_)) return;
    const std::uint16_t vk = vk_for_keycode(keycode, level0_[keycode - static_cast<unsigned>(min_keycode_)]);
    if (vk == 0) return;
    if (down) {
      held_keys_.insert(vk);
    } else {
      held_keys_.erase(vk);
    }
    sink.on_event(KeyChange{vk, down, is_system_key(vk)});
  }

  // Windows calls a key a system key when Alt is held (Alt itself included) without Control, and F10.
  bool is_system_key(std::uint16_t vk) const {
    const bool control = held(kVkControl) || held(kVkLControl) || held(kVkRControl);
    if (control) return false;
    const bool is_alt = vk == kVkMenu || vk == kVkLMenu || vk == kVkRMenu;
    return vk == kVkF10 || is_alt || held(kVkMenu) || held(kVkLMenu) || held(kVkRMenu);
  }

  bool held(std::uint16_t vk) const { return held_keys_.count(vk) != 0; }

  void warp_to_park() {
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, static_cast<int>(std::lround(park_.x)),
                 static_cast<int>(std::lround(park_.y)));
    XFlush(display_);
  }

  ExclusiveResult grab_failure(int result, const char* device) {
    if (result == AlreadyGrabbed || result == GrabFrozen) return ExclusiveResult::Busy;
    log::get(log::kInput)->warn("exclusive input failed: the {} grab answered {}", device, result);
    return ExclusiveResult::Failed;
  }

  const std::string display_name_;
  const CaptureSettings settings_;
  Display* display_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int xkb_event_ = -1;
  int pointer_id_ = 0;
  int keyboard_id_ = 0;
  int root_width_ = 0;
  int root_height_ = 0;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  std::vector<KeySymValue> level0_;
  std::atomic<std::thread::id> thread_;
  std::atomic<bool> exclusive_{false};
  std::atomic<bool> leave_requested_{false};
  bool cursor_hidden_ = false;
  PhysicalPoint park_;
  PhysicalPoint last_pointer_;
  std::unordered_map<int, SourceAxes> sources_;
  std::set<std::uint16_t> held_keys_;
};

}  // namespace

std::unique_ptr<InputCapture> make_x11_input_capture(std::string display_name, CaptureSettings settings) {
  return std::make_unique<X11InputCapture>(std::move(display_name), settings);
}

}  // namespace velto::platform::x11
