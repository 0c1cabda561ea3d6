/*
 * Holds the files of a peer's drag while their bytes arrive, and decides when the drag proceeds,
 * drops or ends. Transfers append to a buffer, which writes to its file, while another thread can
 * wait for completion; both sides meet at the buffer's mutex and condition variable. The session's
 * two atomic flags carry the peer's wishes to the step decision.
 */
#include "windows_drag/drag_session.hpp"

#include <set>

#include "file_transfer/disk.hpp"
#include "file_transfer/file_names.hpp"
#include "file_transfer/receiver.hpp"

namespace velto::windows_drag {

VirtualFileBuffer::VirtualFileBuffer(std::string announced_name, std::filesystem::path path,
                                     std::uint64_t announced_size, const platform::Clock& clock)
    : announced_name_(std::move(announced_name)),
      path_(std::move(path)),
      announced_size_(announced_size),
      clock_(&clock) {}

bool VirtualFileBuffer::append(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (complete_ || cancelled_) return false;
    // Subtracting avoids the overflow that adding could cause, and received_ never exceeds the
    // announced size. With 100 announced and 90 received, 10 bytes fit and 11 are refused whole.
    if (bytes.size() > announced_size_ - received_) return false;
    if (!file_transfer::append_to_file(path_, bytes)) {
      cancelled_ = true;
    } else {
      received_ += bytes.size();
    }
  }
  changed_.notify_all();
  return !is_cancelled();
}

bool VirtualFileBuffer::complete() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    complete_ = true;
  }
  changed_.notify_all();
  return true;
}

void VirtualFileBuffer::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

// The limit applies to silence, not to the total time: each growth of received_ restarts it, so a
// slow but steady file can take longer than `without_news`.
VirtualFileBuffer::Wait VirtualFileBuffer::wait_until_complete(std::chrono::milliseconds without_news) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = received_;
  platform::Clock::Monotonic last_news = clock_->monotonic();
  while (true) {
    // Tested before completion, so a file cancelled after it was completed still counts as
    // aborted.
    if (cancelled_) return Wait::aborted;
    if (complete_) return Wait::complete;
    const platform::Clock::Monotonic now = clock_->monotonic();
    if (received_ != seen) {
      seen = received_;
      last_news = now;
    }
    const auto quiet = now - last_news;
    if (quiet >= without_news) return Wait::aborted;
    // Waits just for the rest of the quiet time: after 12 of 30 seconds, at most 18 more. An early
    // wake-up is harmless, as the loop tests everything again.
    changed_.wait_for(lock, without_news - quiet);
  }
}

std::uint64_t VirtualFileBuffer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
bool VirtualFileBuffer::is_complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}
bool VirtualFileBuffer::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

Result<std::vector<std::string>> staging_names(const std::vector<protocol::DragControlFile>& files) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const auto& file : files) {
    if (file.size > file_transfer::kMaxFileBytes) return fail("drag file is too large: " + std::to_string(file.size));
    auto name = file_transfer::sanitize_file_name(file.name);
    if (!name) return fail("drag file name is not usable");
    std::string chosen = *name;
    // Numbers are always applied to the sanitised name, not to the previous attempt, so a third
    // equal name gets number 2 rather than a number on top of a number.
    for (int n = 1; taken.contains(chosen) && n <= file_transfer::kMaxNumberedNames; ++n) {
      chosen = file_transfer::numbered_file_name(*name, n);
    }
    if (taken.contains(chosen)) return fail("drag file name is not usable");
    taken.insert(chosen);
    names.push_back(std::move(chosen));
  }
  return names;
}

std::vector<std::string> DragSession::paths() const {
  std::vector<std::string> out;
  for (const auto& buffer : buffers) out.push_back(buffer->path().string());
  return out;
}

// Wakes the waiters of the buffers but leaves the session's `cancelled` flag unchanged.
void DragSession::cancel_all() {
  for (const auto& buffer : buffers) buffer->cancel();
}

// Files are awaited one after another, each with its own quiet limit, and the first aborted one
// ends the wait.
bool DragSession::wait_until_all_complete(std::chrono::milliseconds without_news) const {
  for (const auto& buffer : buffers) {
    if (buffer->wait_until_complete(without_news) != VirtualFileBuffer::Wait::complete) return false;
  }
  return true;
}

// The order settles conflicts: Escape wins over a released button, the real mouse wins over the
// peer, and a peer's cancel wins over its drop request.
DragStep next_drag_step(const DragSession& session, bool escape_down, bool left_button_down) {
  if (session.physical) {
    if (escape_down) return DragStep::cancel;
    if (!left_button_down) return DragStep::drop;
  }
  if (session.cancelled.load()) return DragStep::cancel;
  if (session.drop_requested.load()) return DragStep::drop;
  return DragStep::proceed;
}

}  // namespace velto::windows_drag
