// The receiving side: decides whether a peer's clipboard message is new, picks one content out of
// it, answers at once, and writes the content to the local clipboard afterwards on a thread of its
// own, in the order the messages were accepted, recording what it wrote so the local watcher does
// not send it straight back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "clipboard/content.hpp"
#include "clipboard/shared_state.hpp"
#include "platform/clock.hpp"

namespace velto::clipboard {

using ClipboardSequenceKey = std::optional<std::pair<std::string, std::uint64_t>>;

// The first usable entry of `formats`, else the packet's image, else its non-empty text.
std::optional<ClipboardContent> clipboard_packet_content(const protocol::ClipboardPacket& packet);
// The same, moved out of the packet: an image's pixels are not copied.
std::optional<ClipboardContent> clipboard_packet_content(protocol::ClipboardPacket&& packet);
// Keeps the larger of the recorded and the given sequence number.
void record_clipboard_sequence(ClipboardSharedState& shared, const std::string& origin, std::uint64_t sequence);
void suppress_clipboard_echo(ClipboardSharedState& shared, const platform::Clock& clock);

class ClipboardReceiver {
 public:
  ClipboardReceiver(platform::ClipboardFacility& clipboard, ClipboardSharedState& shared,
                    const platform::Clock& clock = platform::system_clock());
  ~ClipboardReceiver();
  ClipboardReceiver(const ClipboardReceiver&) = delete;
  ClipboardReceiver& operator=(const ClipboardReceiver&) = delete;

  // Accept (true) or reject. An accepted content is queued for writing; the answer does not wait
  // for the write. A packet passed as an rvalue gives up its content.
  bool receive_clipboard_packet(protocol::ClipboardPacket packet, const ClipboardSequenceKey& key,
                                const std::string& local_peer_id);
  // Blocks until every accepted content was written or failed (tests).
  void wait_idle();

 private:
  struct Write {
    ClipboardContent content;
    std::string fingerprint;
    std::optional<platform::RgbaImage> decoded;  // an image's pixels, for the first attempt
  };
  void run(std::stop_token token);

  platform::ClipboardFacility& clipboard_;
  ClipboardSharedState& shared_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Write> queue_;
  bool writing_ = false;
  std::jthread thread_;
};

}  // namespace velto::clipboard
