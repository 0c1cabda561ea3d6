// The edge drop catcher as the edge crossing sees it: armed at a linked edge while a left-button
// drag waits there, it tells whether a file drag entered it and hands over the device the drop is
// for. Where there is no catcher, `null_drop_catcher` stands in: never entered, no hand-off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto::platform {

// Who a drag pull goes to, when control returns while the left button drags files.
struct DragPullTarget {
  std::string local_device_id;
  std::string target_device_id;
  std::string address;
  std::string transport_public_key;
  std::uint16_t protocol_version = 1;
  std::string cluster_id;
  std::string pair_secret;
  bool operator==(const DragPullTarget&) const = default;
};

class DropCatcher {
 public:
  virtual ~DropCatcher() = default;
  // Shows the catcher for `device_id` at the physical point (x, y) on the edge.
  virtual void arm(const std::string& device_id, std::int32_t x, std::int32_t y) = 0;
  virtual void disarm() = 0;
  // Whether a file drag entered the catcher since the flag was last cleared.
  virtual bool drag_entered() const = 0;
  virtual void clear_drag_entered() = 0;
  // The device id the catcher left for the crossing, emptying the slot.
  virtual std::optional<std::string> take_handoff() = 0;
  // Asks the remote side to pull the files being dragged back across the edge.
  virtual void spawn_drag_pull(const DragPullTarget& target) = 0;
  // Injects one local left-button release (the drag that entered the catcher ends here).
  virtual void release_left_button() = 0;
};

// The inert catcher of a build without one.
DropCatcher& null_drop_catcher();

}  // namespace velto::platform
