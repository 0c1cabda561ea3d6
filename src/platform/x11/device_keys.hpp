// Key events played on one input device of the X server, as if that device had made them (XTest's
// device requests). XKB keeps a held key's auto-repeat per device: only a release on the device
// that pressed the key stops its repeat, and a press a grab took from a program can be given to it
// again on the device that made it without leaving that device's key state behind.
#pragma once

#include <map>
#include <memory>

struct _XDisplay;

namespace velto::platform::x11 {

class DeviceKeys {
 public:
  explicit DeviceKeys(_XDisplay* display);
  ~DeviceKeys();  // closes the devices it opened
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;

  // A press or release of `keycode` on the device with this XInput id; false when the device
  // cannot be opened (it went, or it is not a keyboard).
  bool send(int device_id, unsigned keycode, bool down);

 private:
  struct Opened;  // an XDevice of XInput 1, closed with its owner
  Opened* device(int device_id);

  _XDisplay* display_;
  std::map<int, std::unique_ptr<Opened>> devices_;  // null for a device that could not be opened
};

}  // namespace velto::platform::x11
