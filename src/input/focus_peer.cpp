/*
 * Turns one entry of the live layout into a self-contained FocusPeer and puts it in the slot, or
 * empties the slot. Setting, clearing and reading all pass through the slot's own methods, so its
 * comparison of old and new peer decides whether listeners are told.
 */
#include "input/focus_peer.hpp"

#include "layout/normalize.hpp"

namespace velto::input {

std::string device_quic_address(const layout::Device& device) {
  const std::uint16_t port = layout::reachable_quic_port(device.quicPort, device.transportPort);
  return device.host + ":" + std::to_string(port);
}

void set_focus_peer(FocusPeerSlot& slot, FocusPeer peer) { slot.set(std::move(peer)); }

void clear_focus_peer(FocusPeerSlot& slot) { slot.set(std::nullopt); }

std::optional<FocusPeer> focus_peer_snapshot(const FocusPeerSlot& slot) { return slot.copy(); }

void focus_remote_device(FocusPeerSlot& slot, std::string_view device_id, Guarded<layout::LayoutState>& live) {
  live.read([&](const layout::LayoutState& layout) {
    for (const layout::Device& device : layout.devices) {
      // A rejected entry doesn't end the search: a later one with the same id can still be chosen.
      if (device.id != device_id || !device.online || !device.inputReady) continue;
      // Address, key and pair secret are copied within one layout read, so they belong to the same
      // state.
      set_focus_peer(slot, FocusPeer{
                               .deviceId = device.id,
                               .address = device_quic_address(device),
                               .transportPublicKey = device.transportPublicKey,
                               .clusterId = layout.clusterId,
                               .pairSecret = layout.pairSecret,
                               .protocolVersion = device.protocolVersion,
                           });
      return;
    }
  });
}

}  // namespace velto::input
