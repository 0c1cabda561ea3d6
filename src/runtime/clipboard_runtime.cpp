/*
 * Connects the clipboard watcher and the receiving side to one facility and one shared state. The
 * facility and the receiver are created on first use under mutex_, and the lock is dropped before
 * either is put to work. use_clipboard_parts installs the two callbacks through which the rest of
 * the runtime reaches them.
 */
#include "runtime/clipboard_runtime.hpp"

namespace velto::runtime {

// The caller holds mutex_; otherwise two first uses could both open a facility.
platform::ClipboardFacility& ClipboardParts::facility() {
  if (!facility_) facility_ = open_();
  return *facility_;
}

clipboard::ClipboardReceiver& ClipboardParts::receiver() {
  if (!receiver_) receiver_ = std::make_unique<clipboard::ClipboardReceiver>(facility(), shared_);
  return *receiver_;
}

Status ClipboardParts::start(AppRuntime& app, const transport::QuicTransportHandle& handle,
                             const std::string& local_peer_id, StopFlag stop) {
  // The pointer outlives the lock: once set, facility_ is not replaced while these parts exist.
  platform::ClipboardFacility* clipboard = nullptr;
  {
    std::lock_guard lock(mutex_);
    clipboard = &facility();
  }
  // The send callback owns a copy of the handle, but the two focus callbacks refer to `app`, which
  // must therefore still exist whenever the watcher calls them.
  clipboard::ClipboardSenderSettings settings{
      local_peer_id,
      handle.transportPublicKey(),
      [handle](const transport::TransportPeer& peer, transport::Payload payload) {
        return transport::send_stream_payload(handle, peer, std::move(payload));
      },
      [&app] { return input::focus_peer_snapshot(app.focus_peer); },
      [&app](std::function<void()> listener) { return app.focus_peer.on_change(std::move(listener)); },
      shared_,
      app.transport_packets,
      app.clipboard_packets,
      *app.services.clock};
  app.clipboard_threads.update([&](auto& threads) {
    // Watchers whose stop flag was set end at their next pass; forget those that ended.
    std::erase_if(threads, [](const auto& sync) { return sync->finished(); });
    threads.push_back(std::make_unique<clipboard::ClipboardSync>(std::move(settings), *clipboard, std::move(stop)));
  });
  return success();
}

bool ClipboardParts::receive(const protocol::ClipboardPacket& packet, const clipboard::ClipboardSequenceKey& key,
                             const std::string& local_peer_id) {
  clipboard::ClipboardReceiver* writer = nullptr;
  {
    std::lock_guard lock(mutex_);
    writer = &receiver();
  }
  // Called without mutex_, so handling a packet does not hold up a watcher's start.
  return writer->receive_clipboard_packet(packet, key, local_peer_id);
}

void use_clipboard_parts(RuntimeServices& services, std::shared_ptr<ClipboardParts> parts) {
  // Both callbacks share ownership, so the parts live as long as either callback does.
  services.start_clipboard_thread = [parts](AppRuntime& app, const transport::QuicTransportHandle& handle,
                                            const std::string& local_peer_id, StopFlag stop) {
    return parts->start(app, handle, local_peer_id, std::move(stop));
  };
  services.content.clipboard = [parts](const protocol::ClipboardPacket& packet,
                                       std::optional<std::pair<std::string, std::uint64_t>> key,
                                       const std::string& local_peer_id) {
    return parts->receive(packet, key, local_peer_id);
  };
}

}  // namespace velto::runtime
