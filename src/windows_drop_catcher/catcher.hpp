// The edge drop catcher and the drag hand-off. The edge crossing arms the catcher at the edge point
// while the left button drags there; a file drag that enters it has its files handed to the
// edge-drop handler (which sends them to the armed device), the local drag is cancelled by
// injected input, and the armed device is left in the hand-off slot for the crossing to take. A
// peer's "pull" shows the catcher under the cursor for 400 ms, so a drag held here enters it and
// its files go back to that peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "file_transfer/sender.hpp"
#include "platform/cursor.hpp"
#include "platform/drop_catcher.hpp"
#include "protocol/drag_control_packets.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::drop_catcher {

inline constexpr std::int32_t kCatcherWidth = 36;
inline constexpr std::int32_t kCatcherHeight = 220;
inline constexpr std::uint32_t kCatcherColour = 0x30A0F0;  // RGB(48, 160, 240)

// "{n} bytes" below 1 MiB, "{:.1} MiB" below 1 GiB, else "{:.1} GiB".
std::string size_text(std::uint64_t bytes);

// Threads that end by themselves, joined when the owner goes (finished ones on each add).
class ShortTasks {
 public:
  ~ShortTasks();
  void add(std::function<void(std::stop_token)> task);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

// What the catcher's window thread does on request (X11: the posted commands of its queue) and the
// input the catcher injects.
class CatcherWindow {
 public:
  virtual ~CatcherWindow() = default;
  // Shows the catcher centred on the point; `nudge`: then moves the pointer 1 pixel right and back.
  virtual void post_show(std::int32_t x, std::int32_t y, bool nudge) = 0;
  virtual void post_hide() = 0;
  // Escape down, Escape up, left-button up: the local drag that entered the catcher ends.
  virtual void cancel_local_drag() = 0;
  virtual void release_left_button() = 0;
};

using EdgeDropHandler = std::function<void(const std::string& device_id, std::vector<std::string> paths)>;
// Sends the pull message; blocking (it runs on a thread of its own).
using PullSender = std::function<Status(const platform::DragPullTarget& target, const protocol::DragControlPacket&)>;

struct CatcherTimings {
  std::chrono::milliseconds retract{400};
};

class EdgeDropCatcher final : public platform::DropCatcher {
 public:
  EdgeDropCatcher(platform::Cursor& cursor, PullSender pull_sender, CatcherTimings timings = {});
  ~EdgeDropCatcher() override;
  EdgeDropCatcher(const EdgeDropCatcher&) = delete;
  EdgeDropCatcher& operator=(const EdgeDropCatcher&) = delete;

  // Sets the edge-drop handler once (a later one is dropped).
  void set_edge_drop_handler(EdgeDropHandler handler);
  // The window thread is ready: arming shows the window from now on. Null: gone again.
  void attach_window(CatcherWindow* window);

  void arm(const std::string& device_id, std::int32_t x, std::int32_t y) override;
  void disarm() override;
  bool drag_entered() const override { return drag_entered_.load(); }
  void clear_drag_entered() override { drag_entered_ = false; }
  std::optional<std::string> take_handoff() override;
  void spawn_drag_pull(const platform::DragPullTarget& target) override;
  void release_left_button() override;

  // The window's drag events: the first position of a drag (with the files it offers, empty for a
  // drag without files), its leaving, and its drop.
  void drag_enter(const std::vector<std::string>& files);
  void drag_leave() { disarm(); }
  void drop(const std::vector<std::string>& files);

  // A peer's "pull".
  void handle_drag_pull(const std::string& peer_id);
  bool pull_pending() const { return pull_pending_.load(); }
  std::optional<std::string> armed_device() const;

 private:
  platform::Cursor& cursor_;
  PullSender pull_sender_;
  CatcherTimings timings_;
  std::mutex handler_mutex_;
  EdgeDropHandler handler_;
  mutable std::mutex state_mutex_;
  CatcherWindow* window_ = nullptr;
  std::optional<std::string> armed_;
  std::mutex handoff_mutex_;
  std::optional<std::string> handoff_;
  std::atomic<bool> drag_entered_{false};
  std::atomic<bool> pull_pending_{false};
  ShortTasks tasks_;
};

// Builds the "pull" message for the target (empty files).
protocol::DragControlPacket pull_packet(const platform::DragPullTarget& target);
// The pull sender over the transport that `handle` returns when it is asked (none: not sent).
PullSender transport_pull_sender(std::function<std::optional<transport::QuicTransportHandle>()> handle);

// Sends the handed-over files to the device and logs the outcome.
void run_edge_drop_transfer(
    const std::function<Result<file_transfer::SendFilesResult>(const std::string&, const std::vector<std::string>&)>&
        send,
    const std::string& device_id, const std::vector<std::string>& paths);

}  // namespace velto::drop_catcher
