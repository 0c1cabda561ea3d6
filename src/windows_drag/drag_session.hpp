// The files of a drag that a peer started on this machine: one buffer per announced file, filled by
// the file transfers that carry the announced ids and written to the session's staging folder, and
// the rules that decide when the drag drops or ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/clock.hpp"
#include "protocol/drag_control_packets.hpp"

namespace velto::windows_drag {

// How long a wait for a file's bytes lasts without news before it gives up.
inline constexpr std::chrono::milliseconds kFileWaitWithoutNews{30'000};

// One announced file. Bytes are taken in order up to the announced size and only while the file is
// neither complete nor cancelled; every change wakes the waiters.
class VirtualFileBuffer {
 public:
  // `clock` measures the waits without news.
  VirtualFileBuffer(std::string announced_name, std::filesystem::path path, std::uint64_t announced_size,
                    const platform::Clock& clock = platform::system_clock());

  const std::string& announced_name() const { return announced_name_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t announced_size() const { return announced_size_; }

  // Writes the bytes at the end of the file. False (nothing kept) past the announced size, after
  // completion or cancellation, or when the write fails (the file is then cancelled).
  bool append(std::span<const std::uint8_t> bytes);
  // False once cancelled.
  bool complete();
  void cancel();

  enum class Wait { complete, aborted };
  // Waits until the file is complete; aborted when it is cancelled or nothing arrives for
  // `without_news`.
  Wait wait_until_complete(std::chrono::milliseconds without_news);

  std::uint64_t received() const;
  bool is_complete() const;
  bool is_cancelled() const;

 private:
  const std::string announced_name_;
  const std::filesystem::path path_;
  const std::uint64_t announced_size_;
  const platform::Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t received_ = 0;
  bool complete_ = false;
  bool cancelled_ = false;
};

// The names the announced files take in the staging folder: each sanitised, a name already taken
// in the session numbered "stem (n).ext". Fails when a name sanitises to nothing or a file is
// announced larger than a transfer may be.
Result<std::vector<std::string>> staging_names(const std::vector<protocol::DragControlFile>& files);

struct DragSession {
  std::vector<std::shared_ptr<VirtualFileBuffer>> buffers;  // in announcement order
  // A later file with the same transfer id replaces the earlier one here; both stay listed.
  std::map<std::string, std::shared_ptr<VirtualFileBuffer>> by_transfer_id;
  std::filesystem::path folder;
  bool physical = false;  // the left button was down at the start: the drag follows the real mouse
  std::atomic<bool> drop_requested{false};
  std::atomic<bool> cancelled{false};

  std::vector<std::string> paths() const;
  void cancel_all();
  // Waits until every file is complete (each wait as the buffer's); false when one is aborted.
  bool wait_until_all_complete(std::chrono::milliseconds without_news) const;
};

enum class DragStep { proceed, drop, cancel };
// What the drag does next: a physical drag cancels on Escape and drops when the left button is up;
// any drag cancels when the peer cancelled and drops when the peer asked it to.
DragStep next_drag_step(const DragSession& session, bool escape_down, bool left_button_down);

}  // namespace velto::windows_drag
