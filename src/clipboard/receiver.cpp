#include "clipboard/receiver.hpp"

#include <type_traits>

#include "common/log.hpp"

namespace velto::clipboard {
namespace {

// Writes not yet started beyond this many are dropped, oldest first: only the last one would
// stay on the clipboard anyway, and each may hold an image of tens of megabytes.
constexpr std::size_t kMaxPendingWrites = 2;

// The content of a packet, copied out of a const one and moved out of any other.
template <class Packet>
std::optional<ClipboardContent> packet_content(Packet& packet) {
  auto give = [](auto& value) -> ClipboardContent {
    if constexpr (std::is_const_v<Packet>) {
      return value;
    } else {
      return std::move(value);
    }
  };
  for (auto& format : packet.formats) {
    if (format.kind == protocol::kClipboardPlainText && !format.text.empty()) return give(format.text);
    if (format.kind == protocol::kClipboardImageRgba && format.image) return give(*format.image);
  }
  if (packet.image) return give(*packet.image);
  if (!packet.text.empty()) return give(packet.text);
  return std::nullopt;
}

}  // namespace

std::optional<ClipboardContent> clipboard_packet_content(const protocol::ClipboardPacket& packet) {
  return packet_content(packet);
}

std::optional<ClipboardContent> clipboard_packet_content(protocol::ClipboardPacket&& packet) {
  return packet_content(packet);
}

void record_clipboard_sequence(ClipboardSharedState& shared, const std::string& origin, std::uint64_t sequence) {
  shared.sequences.update([&](std::map<std::string, std::uint64_t>& table) {
    auto [entry, inserted] = table.emplace(origin, sequence);
    if (!inserted && entry->second < sequence) entry->second = sequence;
  });
}

void suppress_clipboard_echo(ClipboardSharedState& shared, const platform::Clock& clock) {
  shared.echo_deadline.set(clock.monotonic() + kEchoWindow);
}

ClipboardReceiver::ClipboardReceiver(platform::ClipboardFacility& clipboard, ClipboardSharedState& shared,
                                     const platform::Clock& clock)
    : clipboard_(clipboard), shared_(shared), clock_(clock), thread_([this](std::stop_token t) { run(t); }) {}

ClipboardReceiver::~ClipboardReceiver() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool ClipboardReceiver::receive_clipboard_packet(protocol::ClipboardPacket packet,
                                                 const ClipboardSequenceKey& key, const std::string& local_peer_id) {
  if (packet.origin_id == local_peer_id) return true;
  if (key) {
    const bool stale = shared_.sequences.read([&](const std::map<std::string, std::uint64_t>& table) {
      auto entry = table.find(key->first);
      return entry != table.end() && packet.sequence <= entry->second;
    });
    if (stale) return false;
  }
  auto content = clipboard_packet_content(std::move(packet));
  if (!content || !clipboard_content_within_limits(*content)) return false;
  // The write happens after the answer, so what would make it fail for certain is refused here.
  // An image is decoded here, its fingerprint made along with it, so that the write has only
  // the pixels to put on the clipboard.
  std::string fingerprint;
  std::optional<platform::RgbaImage> decoded;
  if (const auto* image = std::get_if<protocol::ClipboardImage>(&*content)) {
    if (!clipboard_image_dimensions_match(*image)) {
      log::get(log::kLib)->warn("clipboard receive write failed: {}", "clipboard image has invalid dimensions");
      return false;
    }
    auto pixels = decode_clipboard_image(*image, &fingerprint);
    if (!pixels) {
      log::get(log::kLib)->warn("clipboard receive write failed: {}", pixels.error());
      return false;
    }
    decoded = std::move(*pixels);
  } else {
    fingerprint = clipboard_content_key(*content);
  }
  if (key) record_clipboard_sequence(shared_, key->first, key->second);
  shared_.recorded_writes.fetch_add(1);
  shared_.written_fingerprint.set(fingerprint);
  suppress_clipboard_echo(shared_, clock_);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(*content), std::move(fingerprint), std::move(decoded)});
    while (queue_.size() > kMaxPendingWrites) queue_.pop_front();
  }
  changed_.notify_all();
  return true;
}

void ClipboardReceiver::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void ClipboardReceiver::run(std::stop_token token) {
  while (true) {
    Write write;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, token, [this] { return !queue_.empty(); })) return;
      write = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    auto written = apply_clipboard_content(clipboard_, write.content, std::move(write.decoded));
    if (written) {
      // Again after the write: the watcher may have read the old content meanwhile and dropped
      // the fingerprint; the echo window runs from the end of the write.
      shared_.recorded_writes.fetch_add(1);
      shared_.written_fingerprint.set(write.fingerprint);
      suppress_clipboard_echo(shared_, clock_);
    } else {
      log::get(log::kLib)->warn("clipboard receive write failed: {}", written.error());
      shared_.written_fingerprint.update([&](std::optional<std::string>& slot) {
        if (slot == write.fingerprint) slot.reset();
      });
    }
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace velto::clipboard
