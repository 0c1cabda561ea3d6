/*
 * Sends a Ctrl+Alt+Del request to a paired Windows machine over the running QUIC transport. The
 * command entry takes the current layout and transport handle from the app, works out this
 * machine's peer id, and passes them to the sending function, which checks the target, builds the
 * packet and queues it.
 */
#include "runtime/secure_attention.hpp"

#include <algorithm>

#include "layout/ids.hpp"
#include "layout/normalize.hpp"
#include "runtime/coordinator.hpp"

namespace velto::runtime {

// The checks run before anything is encoded, and the first one that does not hold decides the
// error text.
Status send_remote_secure_attention(const layout::LayoutState& layout, const transport::QuicTransportHandle& handle,
                                    const std::string& device_id, const std::string& local_peer_id) {
  // An entry with the role "local" is skipped, so passing this machine's own id ends in the "not
  // in the layout" failure.
  auto target = std::find_if(layout.devices.begin(), layout.devices.end(), [&](const layout::Device& device) {
    return device.id == device_id && device.role != "local";
  });
  if (target == layout.devices.end()) return fail("target device is not in the layout");
  if (target->platform != "windows") return fail("Ctrl+Alt+Del control is only available for Windows targets.");
  if (!target->online || !target->inputReady) return fail("target device is not online and input-ready");
  if (layout::is_blank(target->transportPublicKey)) return fail("target device has no QUIC transport key; re-pair it first");
  if (layout::is_blank(layout.clusterId) || layout::is_blank(layout.pairSecret))
    return fail("this device is not paired with the target");

  protocol::InputControlPacket packet;
  packet.protocol = kInputControlProtocol;
  packet.target_device_id = target->id;
  packet.origin_device_id = local_peer_id;
  packet.origin_transport_public_key = handle.transportPublicKey();
  packet.origin_protocol_version = 1;
  // Cluster id and pair secret travel in the packet itself; both were checked above, so neither is
  // blank here.
  packet.cluster_id = layout.clusterId;
  packet.pair_secret = layout.pairSecret;
  packet.command = protocol::InputControlCommand::SecureAttention;
  auto payload = protocol::encode_input_control_packet(packet);
  if (!payload) return fail("encode input control packet: " + payload.error());
  transport::TransportPeer peer{
      target->host + ":" + std::to_string(layout::reachable_quic_port(target->quicPort, target->transportPort)),
      target->transportPublicKey, target->protocolVersion};
  return transport::send_datagram_payload(handle, std::move(peer), std::move(*payload));
}

Status send_secure_attention(AppRuntime& app, const std::string& device_id) {
  const auto layout = layout_snapshot(app);
  const auto handle = quic_transport_handle(app);
  // Tested before the handle is dereferenced below; without a transport nothing is sent.
  if (!handle) return fail("QUIC transport is not ready; start the runtime first.");
  const auto facts = app.services.local_facts ? app.services.local_facts()
                                              : discovery::system_local_facts(*app.services.clock);
  auto sent = send_remote_secure_attention(layout, *handle, device_id, discovery::describe_local_peer(layout, facts).id);
  // A refused or failed send leaves the counter as it was.
  if (sent) app.transport_packets.fetch_add(1);
  return sent;
}

}  // namespace velto::runtime
