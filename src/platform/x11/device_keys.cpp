/*
 * Plays key events on single devices, opening each one at its first use and keeping the handle for
 * later sends.
 */
#include "platform/x11/device_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

namespace velto::platform::x11 {

struct DeviceKeys::Opened {
  Display* display;
  XDevice* device;
  // Closing goes through the connection, so the display has to outlive this object.
  ~Opened() { XCloseDevice(display, device); }
};

DeviceKeys::DeviceKeys(Display* display) : display_(display) {}

DeviceKeys::~DeviceKeys() = default;

DeviceKeys::Opened* DeviceKeys::device(int device_id) {
  auto found = devices_.find(device_id);
  if (found != devices_.end()) return found->second.get();
  XDevice* opened = XOpenDevice(display_, static_cast<XID>(device_id));
  // The entry is made even when opening failed: its null makes later sends return false without
  // another request.
  auto& slot = devices_[device_id];
  if (opened != nullptr) slot.reset(new Opened{display_, opened});
  return slot.get();
}

bool DeviceKeys::send(int device_id, unsigned keycode, bool down) {
  Opened* target = device(device_id);
  if (target == nullptr) return false;
  return XTestFakeDeviceKeyEvent(display_, target->device, keycode, down ? True : False, nullptr, 0, CurrentTime) != 0;
}

}  // namespace velto::platform::x11
