#include "runtime/file_transfer_commands.hpp"

#include <algorithm>

#include "discovery/local_peer.hpp"
#include "discovery/peer_table.hpp"
#include "layout/ids.hpp"
#include "protocol/channels.hpp"
#include "runtime/pairing_commands.hpp"

namespace velto::runtime {
namespace {

using file_transfer::TransferMode;

// The shared checks of a content message, for the file-transfer column.
bool passes_file_transfer_checks(const layout::LayoutState& layout, const protocol::FileTransferPacket& packet,
                                 const std::string& local_id) {
  if (packet.protocol != protocol::kFileTransferChannel || !layout.fileTransferEnabled) return false;
  if (layout::is_blank(layout.clusterId) || layout::is_blank(layout.pairSecret)) return false;
  if (packet.cluster_id != layout.clusterId || packet.pair_secret != layout.pairSecret) return false;
  if (layout.machineRole == "client" && !layout.pairedControllers.empty()) {
    const bool known = std::any_of(layout.pairedControllers.begin(), layout.pairedControllers.end(),
                                   [&](const layout::PairedController& c) { return c.id == packet.origin_id; });
    if (!known) return false;
  }
  if (layout::is_blank(packet.target_id) || packet.target_id == local_id) return true;
  return std::any_of(layout.devices.begin(), layout.devices.end(), [&](const layout::Device& device) {
    return device.role == "local" && device.id == packet.target_id;
  });
}

}  // namespace

Result<file_transfer::SendFilesResult> send_files(AppRuntime& app, const std::string& device_id,
                                                  const std::vector<std::string>& paths, TransferMode mode) {
  namespace ft = file_transfer;
  if (paths.empty()) return fail(ft::kNoFilesChosen);
  if (auto started = ensure_discovery(app); !started) return started.failure();
  const auto layout = layout_snapshot(app);
  if (!layout.fileTransferEnabled) return fail(ft::kFileTransferDisabled);
  const std::string origin_id = discovery::describe_local_peer(layout, local_facts(app)).id;
  const auto handle = app.transport.copy();
  if (!handle || !handle->valid()) return fail(ft::kTransportNotReady);
  const auto peers =
      discovery::current_lan_peers(app.peers, platform::system_clock(), app.network_settings.discovery.peers);
  if (layout::is_blank(layout.clusterId) || layout::is_blank(layout.pairSecret)) return fail(ft::kNotPaired);
  auto target = ft::resolve_transfer_target(layout, device_id, peers);
  if (!target) return target.failure();
  auto files = ft::check_outgoing_paths(paths);
  if (!files) return files.failure();
  if (files->empty()) return fail(ft::kNoFilesChosen);

  const auto progress = app.transfer_progress.copy();
  const ft::TransferTarget& to = *target;
  ft::SendContext context{
      .origin_id = origin_id,
      .target = to,
      .mode = mode,
      .send_packet = [&](const protocol::FileTransferPacket& packet) {
        return ft::send_file_transfer_packet(*handle, to, packet);
      },
      .progress = progress.get(),
      .transport_packets = &app.transport_packets,
  };
  return ft::send_outgoing_files(context, *files);
}

Result<layout::Json> send_files_to_device(AppRuntime& app, const std::string& device_id,
                                          const std::vector<std::string>& paths) {
  auto sent = send_files(app, device_id, paths, TransferMode::normal);
  if (!sent) return sent.failure();
  return file_transfer::send_files_result_json(*sent);
}

bool dispatch_file_transfer_stream(AppRuntime& app, std::span<const std::uint8_t> payload) {
  auto packet = protocol::deserialize_file_transfer_packet(payload);
  if (!packet) return false;
  const auto layout = app.store.live_copy();
  const auto folders = app.transfers->resolve_transfer_folders(*packet);
  if (!folders) return false;
  const std::string local_id = discovery::describe_local_peer(layout, local_facts(app)).id;
  if (!passes_file_transfer_checks(layout, *packet, local_id)) return false;
  if (packet->origin_id != local_id && !app.transfers->handle_file_transfer_message(*packet, *folders)) return false;
  app.transport_packets.fetch_add(1);
  return true;
}

}  // namespace velto::runtime
