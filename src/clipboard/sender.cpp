/*
 * Sends the local clipboard to the peer that has focus, in passes run by a background thread. A
 * pass finds the peer, reads the clipboard, drops what came from a peer, is too large or was
 * already delivered, then encodes and sends the rest. It returns how long to sleep, or nothing to
 * sleep until the doorbell is rung by a clipboard change, a focus change or wake(). The echo
 * deadline, written fingerprint and write counter are shared with the receiver, which sets them
 * around its own writes.
 */
#include "clipboard/sender.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>

#include "clipboard/receiver.hpp"
#include "common/log.hpp"
#include "protocol/channels.hpp"

namespace velto::clipboard {
namespace {

using namespace std::chrono_literals;
constexpr auto kReadInterval = 150ms;
constexpr auto kIdleWait = 120ms;
constexpr auto kRetryAfter = 2s;
// Has to match the start of the send error exactly; otherwise a refusal is logged as an ordinary
// failure at every retry.
constexpr std::string_view kRefusalPrefix = "QUIC stream receiver rejected payload: ";

// Rounds up so that a remainder of 0.4 ms becomes 1 ms; rounded down to 0 it would make the thread
// loop without sleeping.
std::chrono::milliseconds ceil_ms(platform::Clock::Monotonic::duration duration) {
  return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

// Starting from the wall clock normally puts a restarted sender above its earlier numbers, which
// matters because a receiver rejects a sequence not above the one it recorded. A negative clock
// gives 0 instead of wrapping to a huge number.
std::uint64_t start_sequence(const platform::Clock& clock) {
  const std::int64_t now = clock.now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

protocol::ClipboardPacket build_clipboard_packet(const ClipboardSenderSettings& settings, const input::FocusPeer& peer,
                                                 ClipboardContent content, const std::string& fingerprint,
                                                 std::uint64_t sequence) {
  protocol::ClipboardPacket packet;
  packet.protocol = std::string(protocol::kClipboardChannel);
  packet.origin_id = settings.local_peer_id;
  packet.origin_transport_public_key = settings.transport_public_key;
  packet.target_id = peer.deviceId;
  packet.cluster_id = peer.clusterId;
  packet.pair_secret = peer.pairSecret;
  packet.signature = fingerprint;
  if (auto* text = std::get_if<std::string>(&content)) {
    // Text travels twice, here and in `formats`, so it is copied first and moved second. An image
    // goes only into `formats`.
    packet.text = *text;
    packet.formats.push_back({std::string(protocol::kClipboardPlainText), std::move(*text), std::nullopt});
  } else {
    packet.formats.push_back(
        {std::string(protocol::kClipboardImageRgba), {}, std::move(std::get<protocol::ClipboardImage>(content))});
  }
  packet.sequence = sequence;
  return packet;
}

ClipboardWatcher::ClipboardWatcher(ClipboardSenderSettings settings, platform::ClipboardFacility& clipboard)
    : settings_(std::move(settings)),
      reader_(clipboard),
      last_read_(settings_.clock.monotonic() - 1s),
      sequence_(start_sequence(settings_.clock)) {}

// Without change reports the clipboard is polled every 150 ms. With them, only a failed read or a
// failed send sets a timeout, and the shorter one wins: an unsettled read (2000 ms) and a send
// that failed 500 ms ago (1500 ms left) give 1500 ms.
NextPass ClipboardWatcher::next_after_read() const {
  if (!reader_.reports_changes()) return kReadInterval;
  NextPass next;
  if (!reader_.settled()) next = kRetryAfter;
  if (last_failure_) {
    const auto left = kRetryAfter - (settings_.clock.monotonic() - last_failure_->second);
    // A retry already passed means the clipboard holds something else now: nothing to wait for.
    if (left > 0s) next = std::min(next.value_or(kRetryAfter), ceil_ms(left));
  }
  return next;
}

NextPass ClipboardWatcher::pass() {
  const auto peer = settings_.focus_peer();
  if (!peer) {
    // Dated back past the read interval, so the first pass that finds a peer reads at once.
    last_read_ = settings_.clock.monotonic() - 1s;
    if (settings_.watch_focus) return std::nullopt;
    return kIdleWait;
  }
  // Rings can come in bursts, so a pass 100 ms after the last read returns 50 ms instead of
  // reading again.
  if (const auto since = settings_.clock.monotonic() - last_read_; since < kReadInterval)
    return ceil_ms(kReadInterval - since);
  last_read_ = settings_.clock.monotonic();
  // Must be loaded before the read, so that a write recorded during it shows up as a changed count
  // below.
  const std::uint64_t writes_before_read = settings_.shared.recorded_writes.load();
  const auto& content = reader_.read();
  if (!content) return next_after_read();
  const std::string fingerprint = reader_.key();

  auto& shared = settings_.shared;
  const auto deadline = shared.echo_deadline.copy();
  if (deadline && settings_.clock.monotonic() < *deadline) {
    const bool echo = shared.written_fingerprint.update([&](std::optional<std::string>& written) {
      // The fingerprint is kept on a match, so further passes within the echo window recognise the
      // same content too.
      if (written == fingerprint) return true;
      // A different content clears it, unless a write was recorded while this one was being read:
      // then the content may be the one that write replaced.
      if (shared.recorded_writes.load() == writes_before_read) written.reset();
      return false;
    });
    if (echo) return next_after_read();
  }
  if (!clipboard_content_within_limits(*content)) return next_after_read();

  // The target includes the peer's id and address, so unchanged content is sent again when focus
  // moves to another peer.
  Target target{peer->deviceId, peer->address, fingerprint};
  if (last_sent_ == target) return next_after_read();
  if (last_failure_ && last_failure_->first == target && settings_.clock.monotonic() - last_failure_->second < kRetryAfter)
    return next_after_read();
  // After the echo window a match is used up once. Recording the target as sent then keeps later
  // passes from sending the content back to this peer.
  const bool from_peer = shared.written_fingerprint.update([&](std::optional<std::string>& written) {
    if (written != fingerprint) return false;
    written.reset();
    return true;
  });
  if (from_peer) {
    last_sent_ = target;
    return next_after_read();
  }

  // Stops at the maximum instead of wrapping to 0. The number is spent even when the send fails,
  // so a retry carries a higher one.
  if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  // The content goes into the packet and comes back after encoding: an image's pixels are not copied.
  auto packet = build_clipboard_packet(settings_, *peer, std::move(*reader_.lend()), fingerprint, sequence_);
  const auto fits = protocol::check_clipboard_packet_fits(packet);
  auto payload = fits ? protocol::encode(packet) : Result<protocol::Bytes>(fits.failure());
  // Has to come after encoding and before any return: until the content is back, the reader would
  // report an empty clipboard for the same generation.
  reader_.give_back(clipboard_packet_content(std::move(packet)));
  if (!fits) {
    // Sending it again would fail the same way: count it as delivered and say so once.
    if (oversized_logged_ != fingerprint) {
      log::get(log::kLib)->warn("clipboard send skipped: {}", fits.error());
      oversized_logged_ = fingerprint;
    }
    last_sent_ = target;
    return next_after_read();
  }
  // An encoding failure takes the same path as a failed send, so it is logged and held back for
  // the retry time.
  Status sent = payload ? settings_.send(transport::TransportPeer{peer->address, peer->transportPublicKey,
                                                                   peer->protocolVersion},
                                         std::move(*payload))
                        : Status(payload.failure());
  if (sent) {
    settings_.transport_packets.fetch_add(1);
    settings_.clipboard_packets.fetch_add(1);
    last_failure_.reset();
    last_sent_ = target;
  } else {
    const bool refused = sent.error().rfind(kRefusalPrefix, 0) == 0;
    if (!refused) {
      log::get(log::kLib)->warn("clipboard send failed: {}", sent.error());
    } else {
      if (const auto pass = refusal_logged_.admit(peer->address, "clipboard refused", settings_.clock.monotonic()))
        log::get(log::kLib)->warn("clipboard send failed: {} refused the clipboard (is clipboard sync off there?){}",
                                  peer->address, pass->suffix());
    }
    // Timed after the send returns, so the two seconds run from the end of the attempt.
    last_failure_ = std::make_pair(target, settings_.clock.monotonic());
  }
  return next_after_read();
}

struct ClipboardSync::Doorbell {
  std::mutex mutex;
  std::condition_variable_any bell;
  bool rung = false;
  void ring() {
    {
      // The flag is set under the mutex, so a ring cannot slip between the sleeper's check of it
      // and its wait.
      std::lock_guard lock(mutex);
      rung = true;
    }
    bell.notify_all();
  }
};

ClipboardSync::ClipboardSync(ClipboardSenderSettings settings, platform::ClipboardFacility& clipboard,
                             std::shared_ptr<std::atomic<bool>> stop)
    : doorbell_(std::make_shared<Doorbell>()) {
  // Listening starts before the first pass, so no change falls between a read and the sleep.
  auto ring = [doorbell = doorbell_] { doorbell->ring(); };
  auto clipboard_changes = clipboard.on_change(ring);
  ChangeListeners::Subscription focus_changes;
  if (settings.watch_focus) focus_changes = settings.watch_focus(ring);
  // The closure owns the subscriptions and the doorbell, so they last as long as the thread's
  // work. The watcher is held by pointer because the captures are const and pass() changes it.
  thread_ = std::jthread([finished = finished_, passes = passes_, doorbell = doorbell_,
                          watcher = std::make_shared<ClipboardWatcher>(std::move(settings), clipboard),
                          clipboard_changes = std::move(clipboard_changes), focus_changes = std::move(focus_changes),
                          stop = std::move(stop)](std::stop_token token) {
    while (!token.stop_requested() && !stop->load()) {
      {
        std::lock_guard lock(doorbell->mutex);
        // Cleared before the pass, not after: a change during the pass leaves the flag set, and
        // the wait below ends at once.
        doorbell->rung = false;
      }
      passes->fetch_add(1);
      const NextPass next = watcher->pass();
      if (next && next->count() == 0) continue;
      std::unique_lock lock(doorbell->mutex);
      // Setting `stop` alone rings nothing; a sleeping thread sees it at the next ring or timeout.
      const auto woken = [&] { return doorbell->rung || stop->load(); };
      if (next) {
        doorbell->bell.wait_for(lock, token, *next, woken);
      } else {
        doorbell->bell.wait(lock, token, woken);
      }
    }
    finished->store(true);
  });
}

// Destroying the jthread requests a stop, which ends either wait, and then joins, so this blocks
// until a running pass and its send return.
ClipboardSync::~ClipboardSync() = default;

void ClipboardSync::wake() const { doorbell_->ring(); }

}  // namespace velto::clipboard
