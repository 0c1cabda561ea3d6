// The keyboards of an X server as a test sees them: the user's own keyboard (the server's keyboard
// device, not the XTest device programs inject with), driven through XTest's device requests, and
// the XTest keyboard's own repeat control.
#pragma once

#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace velto::test {

// The id of the first slave keyboard whose name does (or does not) say XTEST; -1 when none.
inline int slave_keyboard(Display* display, bool xtest) {
  int count = 0, found = -1;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count && found < 0; ++i) {
    const std::string name = devices[i].name;
    if (devices[i].use == XISlaveKeyboard && (name.find("XTEST") != std::string::npos) == xtest) {
      found = devices[i].deviceid;
    }
  }
  XIFreeDeviceInfo(devices);
  return found;
}

// Whether XKB's RepeatKeys control is on for the device (XkbUseCoreKbd: the master keyboard's copy).
inline bool repeat_keys_on(Display* display, int device) {
  XkbDescPtr xkb = XkbAllocKeyboard();
  xkb->device_spec = static_cast<unsigned short>(device);
  const bool on = XkbGetControls(display, XkbControlsEnabledMask, xkb) == 0 && xkb->ctrls != nullptr &&
                  (xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
  XkbFreeKeyboard(xkb, 0, True);
  return on;
}

class PhysicalKeyboard {
 public:
  explicit PhysicalKeyboard(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (display_ == nullptr) return;
    const int id = slave_keyboard(display_, false);
    if (id >= 0) device_ = XOpenDevice(display_, static_cast<XID>(id));
  }
  ~PhysicalKeyboard() {
    if (device_ != nullptr) XCloseDevice(display_, device_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  PhysicalKeyboard(const PhysicalKeyboard&) = delete;
  PhysicalKeyboard& operator=(const PhysicalKeyboard&) = delete;

  bool open() const { return device_ != nullptr; }
  void key(unsigned keycode, bool down) {
    XTestFakeDeviceKeyEvent(display_, device_, keycode, down ? True : False, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }
  void tap(unsigned keycode) {
    key(keycode, true);
    key(keycode, false);
  }

 private:
  Display* display_;
  XDevice* device_ = nullptr;
};

}  // namespace velto::test
