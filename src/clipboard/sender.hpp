// The clipboard watcher and sender: while a peer holds input focus it reads the local clipboard at
// most every 150 ms and sends each new content to that peer as one clipboard message, skipping the
// echo of what the receiving side wrote, content over the limits, content already delivered and
// content that failed less than 2 s ago.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "clipboard/content.hpp"
#include "clipboard/shared_state.hpp"
#include "input/focus_peer.hpp"
#include "platform/clock.hpp"
#include "quic_transport/quic_transport.hpp"
#include "common/log_limiter.hpp"

namespace velto::clipboard {

struct ClipboardSenderSettings {
  std::string local_peer_id;
  std::string transport_public_key;  // this machine's
  // The acknowledged stream send.
  std::function<Status(const transport::TransportPeer&, transport::Payload)> send;
  std::function<std::optional<input::FocusPeer>()> focus_peer;
  ClipboardSharedState& shared;
  std::atomic<std::uint64_t>& transport_packets;
  std::atomic<std::uint64_t>& clipboard_packets;
  const platform::Clock& clock;
};

// The packet for one content: a text carries it in `formats` and `text`; an image only in
// `formats`, so that its pixels travel once.
protocol::ClipboardPacket build_clipboard_packet(const ClipboardSenderSettings& settings, const input::FocusPeer& peer,
                                                 const ClipboardContent& content, const std::string& fingerprint,
                                                 std::uint64_t sequence);

// The loop's state and one pass of it; the thread below repeats passes.
class ClipboardWatcher {
 public:
  ClipboardWatcher(ClipboardSenderSettings settings, platform::ClipboardFacility& clipboard);
  // One pass; answers how long to wait before the next.
  std::chrono::milliseconds pass();
  std::uint64_t sequence() const { return sequence_; }

 private:
  using Target = std::tuple<std::string, std::string, std::string>;  // device id, address, fingerprint

  ClipboardSenderSettings settings_;
  ClipboardReader reader_;
  platform::Clock::Monotonic last_read_;
  std::uint64_t sequence_;
  std::optional<Target> last_sent_;
  std::optional<std::pair<Target, platform::Clock::Monotonic>> last_failure_;
  std::optional<std::string> oversized_logged_;  // the content last logged as too large to send
  // A peer that refuses every message (its clipboard sync off) is named once a minute.
  LogLimiter refusal_logged_{LogLimiter::Settings{std::chrono::seconds(60), 64}};  // by peer address
};

// The running watcher: owns its thread, which ends at the top of a pass once `stop` is set or the
// object is destroyed.
class ClipboardSync {
 public:
  ClipboardSync(ClipboardSenderSettings settings, platform::ClipboardFacility& clipboard,
                std::shared_ptr<std::atomic<bool>> stop);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;
  bool finished() const { return finished_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

}  // namespace velto::clipboard
