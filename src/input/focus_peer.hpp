// The focus peer: the one peer that holds input focus now (on a server the client being
// controlled, on a client the controller whose input it accepted). One slot per process, owned by
// AppRuntime and shared by reference with the capture runtime, the receiving side and the
// clipboard sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/change_listeners.hpp"
#include "common/guarded.hpp"
#include "layout/records.hpp"

namespace velto::input {

struct FocusPeer {
  std::string deviceId;
  std::string address;  // host, a colon and the QUIC port
  std::string transportPublicKey;
  std::string clusterId;
  std::string pairSecret;
  std::uint16_t protocolVersion = 1;
  bool operator==(const FocusPeer&) const = default;
};

// The slot tells its listeners whenever its peer changes, so a watcher sleeps until it does.
class FocusPeerSlot {
 public:
  std::optional<FocusPeer> copy() const { return peer_.copy(); }
  void set(std::optional<FocusPeer> peer) {
    const bool changed = peer_.update([&](std::optional<FocusPeer>& slot) {
      if (slot == peer) return false;
      slot = std::move(peer);
      return true;
    });
    if (changed) listeners_.notify();
  }
  [[nodiscard]] ChangeListeners::Subscription on_change(std::function<void()> listener) {
    return listeners_.add(std::move(listener));
  }

 private:
  Guarded<std::optional<FocusPeer>> peer_;
  ChangeListeners listeners_;
};

void set_focus_peer(FocusPeerSlot& slot, FocusPeer peer);
void clear_focus_peer(FocusPeerSlot& slot);
std::optional<FocusPeer> focus_peer_snapshot(const FocusPeerSlot& slot);

// Makes the layout's device `device_id` the focus peer when it is online and input-ready; otherwise
// the slot keeps what it held. Takes the layout lock, then the slot's.
void focus_remote_device(FocusPeerSlot& slot, std::string_view device_id, Guarded<layout::LayoutState>& live);

// "host:port" of a device: its quicPort, or the port after its transportPort when quicPort is 0.
std::string device_quic_address(const layout::Device& device);

}  // namespace velto::input
