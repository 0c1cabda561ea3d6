/*
 * Connects the app to file transfer in both directions. Outgoing requests are checked step by step
 * and then handed to the sender together with the QUIC handle, the resolved target and the
 * progress sink; send_files_to_device only adds the JSON answer. The pairing check and the target
 * come from one layout snapshot, so a pairing change midway cannot mix two states in one transfer.
 * Incoming packets reach app.transfers through the two handlers filled in here.
 */
#include "runtime/file_transfer_commands.hpp"

#include "discovery/peer_table.hpp"
#include "layout/ids.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/pairing_commands.hpp"

namespace velto::runtime {
namespace {

using file_transfer::TransferMode;

}  // namespace

Result<file_transfer::SendFilesResult> send_files(AppRuntime& app, const std::string& device_id,
                                                  const std::vector<std::string>& paths, TransferMode mode) {
  namespace ft = file_transfer;
  // Tested before ensure_discovery, so an empty request does not start the network.
  if (paths.empty()) return fail(ft::kNoFilesChosen);
  if (auto started = ensure_discovery(app); !started) return started.failure();
  const auto layout = layout_snapshot(app);
  if (!layout.fileTransferEnabled) return fail(ft::kFileTransferDisabled);
  const std::string origin_id = local_peer_id(app, layout);
  const auto handle = quic_transport_handle(app);
  if (!handle) return fail(ft::kTransportNotReady);
  const auto peers =
      discovery::current_lan_peers(app.peers, *app.services.clock, app.network_settings.discovery.peers);
  if (layout::is_blank(layout.clusterId) || layout::is_blank(layout.pairSecret)) return fail(ft::kNotPaired);
  auto target = ft::resolve_transfer_target(layout, device_id, peers);
  if (!target) return target.failure();
  auto files = ft::check_outgoing_paths(paths);
  if (!files) return files.failure();
  // check_outgoing_paths may succeed with an empty list; that gets the same answer as no paths at
  // all.
  if (files->empty()) return fail(ft::kNoFilesChosen);

  // The context borrows a raw pointer from this copy, and its send_packet lambda refers to
  // `handle` and `to`; all three must stay in scope until send_outgoing_files returns.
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

void add_file_transfer_handlers(AppRuntime& app, ContentHandlers& content) {
  // A file_transfer handler that is already set wins, and resolve_transfer_folders is then left
  // alone too.
  if (content.file_transfer) return;
  // Asked before there is a packet, so an empty one stands in to find out whether the folders
  // resolve at all.
  content.resolve_transfer_folders = [&app] {
    return app.transfers->resolve_transfer_folders(protocol::FileTransferPacket{}).has_value();
  };
  content.file_transfer = [&app](const protocol::FileTransferPacket& packet) {
    const auto folders = app.transfers->resolve_transfer_folders(packet);
    return folders && app.transfers->handle_file_transfer_message(packet, *folders);
  };
}

}  // namespace velto::runtime
