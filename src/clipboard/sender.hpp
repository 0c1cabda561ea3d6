// The clipboard watcher and sender: while a peer holds input focus it reads the local clipboard
// when it changes, at most every 150 ms, and sends each new content to that peer as one clipboard
// message, skipping the echo of what the receiving side wrote, content over the limits, content
// already delivered and content that failed less than 2 s ago. Between changes it sleeps.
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
#include "common/change_listeners.hpp"
#include "common/log_limiter.hpp"

namespace velto::clipboard {

struct ClipboardSenderSettings {
  std::string local_peer_id;
  std::string transport_public_key;  // this machine's
  // The acknowledged stream send.
  std::function<Status(const transport::TransportPeer&, transport::Payload)> send;
  std::function<std::optional<input::FocusPeer>()> focus_peer;
  // Registers a listener told whenever the focus peer changes; empty when the focus peer is only
  // looked at (then it is looked at every 120 ms while there is none).
  std::function<ChangeListeners::Subscription(std::function<void()>)> watch_focus;
  ClipboardSharedState& shared;
  std::atomic<std::uint64_t>& transport_packets;
  std::atomic<std::uint64_t>& clipboard_packets;
  const platform::Clock& clock;
};

// The packet for one content: a text carries it in `formats` and `text`; an image only in
// `formats`, so that its pixels travel once.
protocol::ClipboardPacket build_clipboard_packet(const ClipboardSenderSettings& settings, const input::FocusPeer& peer,
                                                 ClipboardContent content, const std::string& fingerprint,
                                                 std::uint64_t sequence);

// How long the watcher may sleep before its next pass; nothing means until the clipboard or the
// focus peer changes.
using NextPass = std::optional<std::chrono::milliseconds>;

// The loop's state and one pass of it; the thread below repeats passes.
class ClipboardWatcher {
 public:
  ClipboardWatcher(ClipboardSenderSettings settings, platform::ClipboardFacility& clipboard);
  NextPass pass();
  std::uint64_t sequence() const { return sequence_; }

 private:
  using Target = std::tuple<std::string, std::string, std::string>;  // device id, address, fingerprint

  // After a read: a failed send is tried again 2 s after it, a failed read 2 s after it; the rest
  // waits for a change, unless the clipboard reports none.
  NextPass next_after_read() const;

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

// The running watcher: owns its thread, which sleeps between passes until the clipboard or the
// focus peer changes or a retry is due, and ends at the top of a pass once `stop` is set (followed
// by wake()) or the object is destroyed.
class ClipboardSync {
 public:
  ClipboardSync(ClipboardSenderSettings settings, platform::ClipboardFacility& clipboard,
                std::shared_ptr<std::atomic<bool>> stop);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;
  bool finished() const { return finished_->load(); }
  // Makes the thread look at once, as after a change (to see its stop flag).
  void wake() const;
  // The passes made so far.
  std::uint64_t passes() const { return passes_->load(); }

 private:
  struct Doorbell;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> passes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Doorbell> doorbell_;
  std::jthread thread_;
};

}  // namespace velto::clipboard
