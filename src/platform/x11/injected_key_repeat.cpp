#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status

#include "platform/x11/injected_key_repeat.hpp"

#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {
namespace {

constexpr unsigned kControlDetails = XkbControlsEnabledMask | XkbPerKeyRepeatMask;

// The XTest keyboard of the first master keyboard, and the other keyboards attached to it.
struct Keyboards {
  int master = -1;
  int xtest = -1;
  std::vector<int> others;
};

Keyboards find_keyboards(Display* display) {
  Keyboards found;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  if (info == nullptr) return found;
  for (int i = 0; i < count && found.master < 0; ++i) {
    if (info[i].use == XIMasterKeyboard) found.master = info[i].deviceid;
  }
  const std::string xtest_suffix = "XTEST keyboard";
  for (int i = 0; i < count; ++i) {
    if (info[i].use != XISlaveKeyboard || info[i].attachment != found.master) continue;
    const std::string name = info[i].name != nullptr ? info[i].name : "";
    const bool xtest = name.size() >= xtest_suffix.size() &&
                       name.compare(name.size() - xtest_suffix.size(), xtest_suffix.size(), xtest_suffix) == 0;
    if (xtest && found.xtest < 0) {
      found.xtest = info[i].deviceid;
    } else {
      found.others.push_back(info[i].deviceid);
    }
  }
  XIFreeDeviceInfo(info);
  return found;
}

// The device's RepeatKeys control and per-key repeat bits; false when they cannot be read.
bool read_repeat(Display* display, int device, bool& on, std::array<std::uint8_t, 32>* per_key) {
  XkbDescPtr xkb = XkbAllocKeyboard();
  if (xkb == nullptr) return false;
  xkb->device_spec = static_cast<unsigned short>(device);
  const bool read = XkbGetControls(display, kControlDetails, xkb) == Success && xkb->ctrls != nullptr;
  if (read) {
    on = (xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    if (per_key != nullptr) {
      for (std::size_t i = 0; i < per_key->size(); ++i) (*per_key)[i] = xkb->ctrls->per_key_repeat[i];
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return read;
}

void change_repeat(Display* display, int device, bool on) {
  XkbChangeEnabledControls(display, static_cast<unsigned>(device), XkbRepeatKeysMask, on ? XkbRepeatKeysMask : 0);
}

// The repeat of each keyboard other than XTest's that can be read.
std::vector<std::pair<int, bool>> others_repeat(Display* display, const Keyboards& keyboards) {
  std::vector<std::pair<int, bool>> others;
  for (int device : keyboards.others) {
    bool repeats = true;
    if (read_repeat(display, device, repeats, nullptr)) others.emplace_back(device, repeats);
  }
  return others;
}

// The user's setting: that of the first other keyboard (on when there is none).
bool users_repeat(const std::vector<std::pair<int, bool>>& others) { return others.empty() || others.front().second; }

// The serials of the requests of one change.
struct Serials {
  unsigned long first = 0, last = 0;
};

// The XTest keyboard's repeat set (to the user's setting when `on` is empty), and the master's copy
// with it; the other keyboards keep theirs. Setting the master sets them too, so each is read first
// and put back after: the server is grabbed from the read to the write, or an `xset r off` handled
// between them would be undone. So no other client's request runs among the change's own, and a
// notice with a serial in their range is the change's. Nothing in it waits for another client.
Serials set_xtest_repeat(Display* display, const Keyboards& keyboards, std::optional<bool> on) {
  Serials serials;
  serials.first = NextRequest(display);
  XGrabServer(display);
  const std::vector<std::pair<int, bool>> others = others_repeat(display, keyboards);
  // The user's setting as it stands now: the user may have changed it (xset r off) while the
  // XTest keyboard's was off.
  const bool xtest_on = on.value_or(users_repeat(others));
  change_repeat(display, keyboards.xtest, xtest_on);
  if (keyboards.master >= 0) change_repeat(display, keyboards.master, xtest_on);
  for (const auto& [device, repeats] : others) {
    if (repeats != xtest_on) change_repeat(display, device, repeats);
  }
  serials.last = NextRequest(display) - 1;
  XUngrabServer(display);
  XFlush(display);
  return serials;
}

}  // namespace

InjectedKeyRepeat::InjectedKeyRepeat(Display* display) : display_(display) {
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) {
    xkb_event_ = -1;
    return;
  }
  const Keyboards keyboards = find_keyboards(display_);
  device_ = keyboards.xtest;
  if (device_ < 0) return;
  XkbSelectEventDetails(display_, static_cast<unsigned>(device_), XkbControlsNotify, kControlDetails, kControlDetails);
  // The user's keyboard tells of `xset r off` while the XTest keyboard's repeat is off already.
  if (!keyboards.others.empty()) {
    user_device_ = keyboards.others.front();
    XkbSelectEventDetails(display_, static_cast<unsigned>(user_device_), XkbControlsNotify, XkbControlsEnabledMask,
                          XkbControlsEnabledMask);
  }
  bool ignored = true;
  read_repeat(display_, device_, ignored, &per_key_);
  // Not the XTest keyboard's own: a run that crashed may have left it off.
  user_repeats_ = users_repeat(others_repeat(display_, keyboards));
}

InjectedKeyRepeat::~InjectedKeyRepeat() {
  if (!turned_off_ || connection_lost(display_)) return;
  set_xtest_repeat(display_, find_keyboards(display_), std::nullopt);
}

bool InjectedKeyRepeat::handle_event(const XEvent& event) {
  if (xkb_event_ < 0 || event.type != xkb_event_) return false;
  const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
  if (xkb.any.xkb_type != XkbControlsNotify || (xkb.ctrls.device != device_ && xkb.ctrls.device != user_device_)) {
    return false;
  }
  const XkbControlsNotifyEvent& notice = xkb.ctrls;
  // A notice carries the serial of the last request of ours the server had read: another client's
  // change read right after ours carries that of the ungrab, outside the range.
  if (notice.serial >= own_from_ && notice.serial <= own_to_) return true;
  if (notice.device == user_device_) {
    // Turned off: the XTest keyboard's is off for the user's sake now, nothing to give back.
    if ((notice.enabled_ctrl_changes & XkbRepeatKeysMask) != 0) {
      user_repeats_ = (notice.enabled_ctrls & XkbRepeatKeysMask) != 0;
      if (!user_repeats_) turned_off_ = false;
    }
    return true;
  }
  if ((notice.enabled_ctrl_changes & XkbRepeatKeysMask) != 0) {
    // Turned on (`xset r on`): off again before the next press. Turned off: the user's wish.
    user_repeats_ = (notice.enabled_ctrls & XkbRepeatKeysMask) != 0;
    turned_off_ = false;
  }
  if ((notice.changed_ctrls & XkbPerKeyRepeatMask) != 0) {
    bool on = true;
    read_repeat(display_, device_, on, &per_key_);
  }
  return true;
}

bool InjectedKeyRepeat::before_press() {
  if (device_ < 0 || turned_off_ || !user_repeats_) return false;
  const Serials own = set_xtest_repeat(display_, find_keyboards(display_), false);
  own_from_ = own.first;
  own_to_ = own.last;
  turned_off_ = true;
  return true;
}

bool InjectedKeyRepeat::repeats(unsigned keycode) const {
  if (!user_repeats_ || keycode > 255) return false;
  return ((per_key_[keycode / 8] >> (keycode % 8)) & 1u) != 0;
}

void InjectedKeyRepeat::restore(Display* display) {
  const Keyboards keyboards = find_keyboards(display);
  if (keyboards.xtest < 0) return;
  set_xtest_repeat(display, keyboards, std::nullopt);
  XSync(display, False);
}

}  // namespace velto::platform::x11
