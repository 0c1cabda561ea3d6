/*
 * Creates a virtual input device in the kernel and turns injector calls into event records written
 * to it. The opener declares event types, codes and axis ranges before UI_DEV_CREATE, since they
 * cannot be added later, then hands the descriptor to the injector, which destroys the device and
 * closes it. Keys and buttons pass through press(), which remembers what is down for
 * release_all(). Events leave through emit(), which closes each packet with a report. The mutex
 * guards the held codes and keeps packets from different threads apart.
 */
#include "uinput_injector.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/monitors.hpp"
#include "platform/x11/keymap.hpp"
#include "windows_input/injection_routines.hpp"

namespace velto::helper {
namespace {

using platform::InjectedButton;
using platform::InjectResult;

constexpr unsigned kXKeycodeOffset = 8;  // X keycodes are the kernel's KEY_* codes plus 8

int kernel_button(InjectedButton button) {
  switch (button) {
    case InjectedButton::Left: return BTN_LEFT;
    case InjectedButton::Right: return BTN_RIGHT;
    case InjectedButton::Middle: return BTN_MIDDLE;
    case InjectedButton::Back: return BTN_SIDE;
    case InjectedButton::Forward: return BTN_EXTRA;
  }
  return BTN_LEFT;
}

// Gives -1 when there is no usable key. X keycode 38, for example, becomes 30, the kernel's KEY_A;
// keycodes of 8 and below have no counterpart.
int kernel_key(std::uint16_t vk) {
  unsigned keycode = platform::x11::vk_to_us_keycode(vk);
  return keycode > kXKeycodeOffset ? static_cast<int>(keycode - kXKeycodeOffset) : -1;
}

class UinputInjector final : public platform::InputInjector {
 public:
  UinputInjector(int fd, windows_input::VirtualDesktop desktop) : fd_(fd), desktop_(desktop) {}
  ~UinputInjector() override {
    // Releasing comes first because the key-up events need a device that still exists and an open
    // descriptor.
    release_all();
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
  }
  UinputInjector(const UinputInjector&) = delete;
  UinputInjector& operator=(const UinputInjector&) = delete;

  InjectResult key(std::uint16_t vk, bool down) override {
    const int code = kernel_key(vk);
    if (code < 0) return platform::refused(0);
    return press(code, down);
  }
  InjectResult move_absolute(std::int32_t x, std::int32_t y) override {
    // The axes are declared as 0 to 65535, not in pixels, so the point is scaled before it is
    // sent. desktop_ does not change after construction and is read without the lock.
    windows_input::NormalizedPoint point = windows_input::normalize_absolute(x, y, desktop_);
    std::lock_guard lock(mutex_);
    return emit({{EV_ABS, ABS_X, point.x}, {EV_ABS, ABS_Y, point.y}});
  }
  InjectResult move_relative(std::int32_t dx, std::int32_t dy) override {
    std::lock_guard lock(mutex_);
    return emit({{EV_REL, REL_X, dx}, {EV_REL, REL_Y, dy}});
  }
  InjectResult button(InjectedButton button, bool down) override {
    return press(kernel_button(button), down);
  }
  InjectResult wheel_vertical(std::int32_t notches) override {
    std::lock_guard lock(mutex_);
    return emit({{EV_REL, REL_WHEEL, notches}});
  }
  InjectResult wheel_horizontal(std::int32_t notches) override {
    std::lock_guard lock(mutex_);
    return emit({{EV_REL, REL_HWHEEL, notches}});
  }
  void release_all() override {
    std::lock_guard lock(mutex_);
    // The exchange empties the set up front, so a second call sends nothing. Each code gets its
    // own packet, and a failed one does not keep the rest from being released.
    for (int code : std::exchange(held_keys_, {})) (void)emit({{EV_KEY, code, 0}});
  }

 private:
  // A key or button code, remembered while it is down.
  InjectResult press(int code, bool down) {
    std::lock_guard lock(mutex_);
    if (down) {
      // Stored before the event is written, so a press whose write fails is still released later.
      // A repeated down is stored once, and one up removes it.
      held_keys_.insert(code);
    } else {
      held_keys_.erase(code);
    }
    return emit({{EV_KEY, code, down ? 1 : 0}});
  }

  struct Event {
    int type, code, value;
  };

  // The events, then a report that ends the packet.
  InjectResult emit(std::initializer_list<Event> events) {
    // The caller must hold mutex_: this method does not lock, and std::mutex cannot be locked
    // twice by the same thread.
    for (const Event& event : events) {
      if (!write_event(event.type, event.code, event.value)) return platform::refused(static_cast<std::uint32_t>(errno));
    }
    // Readers take the events up to this report as one change, so x and y of a move apply together
    // and not as two steps.
    if (!write_event(EV_SYN, SYN_REPORT, 0)) return platform::refused(static_cast<std::uint32_t>(errno));
    return platform::injected();
  }
  bool write_event(int type, int code, int value) {
    input_event event{};
    event.type = static_cast<__u16>(type);
    event.code = static_cast<__u16>(code);
    event.value = value;
    return write(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
  }

  int fd_;
  windows_input::VirtualDesktop desktop_;
  std::mutex mutex_;
  std::set<int> held_keys_;
};

// The smallest rectangle around all monitors: two of 1920x1080 at x = -1920 and x = 0 give left
// -1920, top 0, width 3840 and height 1080. Without a readable monitor list it is 1920x1080 at the
// origin. Edges are summed in 64 bits, so x plus width cannot overflow.
windows_input::VirtualDesktop virtual_desktop(const std::string& display_name) {
  windows_input::VirtualDesktop desktop{0, 0, 1920, 1080};
  Result<std::vector<platform::Monitor>> monitors = platform::X11MonitorSource(display_name).monitors();
  if (!monitors || monitors->empty()) return desktop;
  std::int64_t left = monitors->front().x, top = monitors->front().y, right = left, bottom = top;
  for (const platform::Monitor& monitor : *monitors) {
    left = std::min<std::int64_t>(left, monitor.x);
    top = std::min<std::int64_t>(top, monitor.y);
    right = std::max<std::int64_t>(right, std::int64_t{monitor.x} + monitor.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{monitor.y} + monitor.height);
  }
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right - left),
          static_cast<std::int32_t>(bottom - top)};
}

}  // namespace

// Only a hint for choosing an injector: the open can still fail, and then reports its own error.
bool uinput_available() { return access(kUinputDevice, W_OK) == 0; }

Result<std::unique_ptr<platform::InputInjector>> open_uinput_injector(const std::string& display_name) {
  auto failure = [](const std::string& step) {
    return fail(step + ": " + std::strerror(errno));
  };
  int fd = open(kUinputDevice, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure("open " + std::string(kUinputDevice));
  auto give_up = [&](const std::string& step) {
    // The message is built before close(), which may overwrite errno.
    auto result = failure(step);
    close(fd);
    return result;
  };
  for (int type : {EV_KEY, EV_REL, EV_ABS, EV_SYN}) {
    if (ioctl(fd, UI_SET_EVBIT, type) != 0) return give_up("set uinput event types");
  }
  // The kernel drops events whose code was not enabled, so a key that key() should be able to send
  // must appear in this map.
  for (const platform::x11::KeyMapEntry& entry : platform::x11::key_map_entries()) {
    if (int code = kernel_key(entry.vk); code > 0) ioctl(fd, UI_SET_KEYBIT, code);
  }
  for (int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) ioctl(fd, UI_SET_KEYBIT, code);
  for (int code : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) ioctl(fd, UI_SET_RELBIT, code);
  for (int axis : {ABS_X, ABS_Y}) {
    ioctl(fd, UI_SET_ABSBIT, axis);
    uinput_abs_setup setup{};
    setup.code = static_cast<__u16>(axis);
    setup.absinfo.minimum = 0;
    setup.absinfo.maximum = 65535;
    if (ioctl(fd, UI_ABS_SETUP, &setup) != 0) return give_up("set uinput axes");
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  // The struct starts zeroed and the copy stops one byte short, so the name stays terminated.
  std::strncpy(setup.name, "Velto input helper", UINPUT_MAX_NAME_SIZE - 1);
  if (ioctl(fd, UI_DEV_SETUP, &setup) != 0) return give_up("set up uinput device");
  if (ioctl(fd, UI_DEV_CREATE) != 0) return give_up("create uinput device");
  return std::unique_ptr<platform::InputInjector>(std::make_unique<UinputInjector>(fd, virtual_desktop(display_name)));
}

}  // namespace velto::helper
