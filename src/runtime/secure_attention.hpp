// Ctrl+Alt+Del for a Windows client: one "secureAttention" control datagram to the target, which
// authorises it like input and hands it to its input helper.
#pragma once

#include <string>

#include "common/result.hpp"
#include "layout/records.hpp"
#include "quic_transport/quic_transport.hpp"
#include "runtime/app_runtime.hpp"

namespace velto::runtime {

// Queues the datagram; success says nothing about its arrival. `local_peer_id` is this machine's
// origin id.
Status send_remote_secure_attention(const layout::LayoutState& layout, const transport::QuicTransportHandle& handle,
                                    const std::string& device_id, const std::string& local_peer_id);

// The command: on the merged live layout, counting one transport packet on success.
Status send_secure_attention(AppRuntime& app, const std::string& device_id);

}  // namespace velto::runtime
