// The drag source for a peer's files: a "start" announces them, a session holds them while their
// transfers arrive (the receiving side of file transfer feeds them here), and a native drag on
// this machine offers them until the user drops them or the peer's "drop" or "cancel" ends it.
// At most one session runs at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer/receiver.hpp"
#include "platform/random.hpp"
#include "protocol/drag_control_packets.hpp"
#include "windows_drag/drag_session.hpp"

namespace velto::windows_drag {

enum class DragOutcome { dropped, cancelled, failed };
const char* drag_outcome_text(DragOutcome outcome);

// What the drag needs of the desktop.
class DragPlatform {
 public:
  virtual ~DragPlatform() = default;
  virtual bool left_button_down() = 0;
  virtual void inject_left_button(bool down) = 0;
  // Runs the drag of the session's files until it drops or ends (on the session's own thread).
  virtual DragOutcome run_drag(DragSession& session, std::chrono::milliseconds file_wait) = 0;
};

struct DragSourceSettings {
  // The staging folder (each session takes a subfolder); none: no drag can start.
  std::function<std::optional<std::filesystem::path>()> staging_folder;
  std::chrono::milliseconds file_wait = kFileWaitWithoutNews;
};

class NativeDragSource final : public file_transfer::DragTransferSink {
 public:
  NativeDragSource(std::unique_ptr<DragPlatform> platform, DragSourceSettings settings,
                   platform::RandomSource& random = platform::system_random());
  ~NativeDragSource() override;  // shutdown()
  NativeDragSource(const NativeDragSource&) = delete;
  NativeDragSource& operator=(const NativeDragSource&) = delete;

  // Cancels a running session and waits for its thread.
  void shutdown();

  // "start", "drop" and "cancel"; "pull" goes to the pull handler (the drop catcher's).
  void handle_drag_control_message(const protocol::DragControlPacket& packet);
  void set_pull_handler(std::function<void(const std::string& origin_id)> handler);

  bool start_native_drag_session(const std::vector<protocol::DragControlFile>& files);
  void signal_native_drop();
  void cancel_native_drag();
  std::shared_ptr<DragSession> current_drag_session() const;

  bool is_drag_transfer(const std::string& transfer_id) override;
  bool append_drag_file_data(const std::string& transfer_id, std::span<const std::uint8_t> bytes) override;
  bool complete_drag_file(const std::string& transfer_id) override;

 private:
  std::shared_ptr<VirtualFileBuffer> buffer_of(const std::string& transfer_id) const;
  void run_native_drag_session(std::shared_ptr<DragSession> session);

  std::unique_ptr<DragPlatform> platform_;
  DragSourceSettings settings_;
  platform::RandomSource& random_;
  mutable std::mutex slot_mutex_;
  std::shared_ptr<DragSession> slot_;
  bool shut_down_ = false;  // no session starts after shutdown()
  std::mutex pull_mutex_;
  std::function<void(const std::string&)> pull_handler_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace velto::windows_drag
