// The clipboard parts of this machine behind the coordinator's clipboard start and the stream
// dispatch's clipboard handler: the clipboard facility (opened on first use), the state the
// watcher and the receiving side share, and the receiving side with its write thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clipboard/receiver.hpp"
#include "clipboard/sender.hpp"
#include "platform/clipboard.hpp"
#include "runtime/app_runtime.hpp"

namespace velto::runtime {

class ClipboardParts {
 public:
  using Opener = std::function<std::unique_ptr<platform::ClipboardFacility>()>;
  explicit ClipboardParts(Opener open) : open_(std::move(open)) {}

  // Starts a watcher that runs until `stop` is set; it lives in the runtime's clipboard threads.
  Status start(AppRuntime& app, const transport::QuicTransportHandle& handle, const std::string& local_peer_id,
               StopFlag stop);
  bool receive(const protocol::ClipboardPacket& packet, const clipboard::ClipboardSequenceKey& key,
               const std::string& local_peer_id);
  clipboard::ClipboardSharedState& shared() { return shared_; }

 private:
  platform::ClipboardFacility& facility();
  clipboard::ClipboardReceiver& receiver();

  Opener open_;
  clipboard::ClipboardSharedState shared_;
  std::mutex mutex_;
  std::unique_ptr<platform::ClipboardFacility> facility_;
  std::unique_ptr<clipboard::ClipboardReceiver> receiver_;
};

// Fills the services' clipboard start and clipboard handler with these parts.
void use_clipboard_parts(RuntimeServices& services, std::shared_ptr<ClipboardParts> parts);

}  // namespace velto::runtime
