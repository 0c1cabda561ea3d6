/*
 * Catches a local file drag in the catcher window and passes its files to the edge drop handler
 * for the armed device. The window is armed either directly or by a peer's pull, which places it
 * under the cursor and starts a timed retraction. pull_pending_ links the two sides: whichever of
 * drag_enter() and the retraction clears it first handles the pull. The outgoing side builds a
 * pull packet and sends it from a background task. The state, handler and handoff mutexes are
 * taken one after another and not nested, which keeps lock order out of question.
 */
#include "windows_drop_catcher/catcher.hpp"

#include <condition_variable>

#include <fmt/format.h>

#include "common/log.hpp"
#include "protocol/channels.hpp"

namespace velto::drop_catcher {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kDropCatcher); }

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1'048'576, kGiB = 1'073'741'824;
  // The unit changes exactly at each limit: 1048575 stays "1048575 bytes" and 1572864 becomes "1.5
  // MiB". A value just under the next limit rounds up to "1024.0 MiB".
  if (bytes < kMiB) return fmt::format("{} bytes", bytes);
  if (bytes < kGiB) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

ShortTasks::~ShortTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  // All tasks are asked to stop before the first join, so their waits end together and not one
  // after another. The list was swapped out first, so no join happens under the mutex.
  for (auto& task : tasks) task.thread.request_stop();
  tasks.clear();  // joins
}

void ShortTasks::add(std::function<void(std::stop_token)> task) {
  // Declared before the lock, so it is destroyed after the unlock and the finished threads are
  // joined without holding the mutex.
  std::vector<Task> finished;
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [&](Task& t) {
    if (!t.done->load()) return false;
    finished.push_back(std::move(t));
    return true;
  });
  // Shared between the list entry and the thread, which sets it as its last step. A later add()
  // uses it to drop threads whose join will not wait long.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([task = std::move(task), done](std::stop_token stop) {
                          task(stop);
                          *done = true;
                        })});
}

EdgeDropCatcher::EdgeDropCatcher(platform::Cursor& cursor, PullSender pull_sender, CatcherTimings timings)
    : cursor_(cursor), pull_sender_(std::move(pull_sender)), timings_(timings) {}

EdgeDropCatcher::~EdgeDropCatcher() = default;

void EdgeDropCatcher::set_edge_drop_handler(EdgeDropHandler handler) {
  std::lock_guard lock(handler_mutex_);
  // The first handler stays; later calls have no effect.
  if (!handler_) handler_ = std::move(handler);
}

void EdgeDropCatcher::attach_window(CatcherWindow* window) {
  std::lock_guard lock(state_mutex_);
  // A plain pointer without ownership: the window must stay alive until another one, or null, is
  // attached. Changing it also forgets the armed device.
  window_ = window;
  armed_.reset();
}

std::optional<std::string> EdgeDropCatcher::armed_device() const {
  std::lock_guard lock(state_mutex_);
  return armed_;
}

void EdgeDropCatcher::arm(const std::string& device_id, std::int32_t x, std::int32_t y) {
  {
    std::lock_guard lock(state_mutex_);
    if (window_ == nullptr) {
      logger()->warn("edge catcher: arm before init");
      return;
    }
    armed_ = device_id;
    // The pull flag is read here, so handle_drag_pull() has to set it before it calls arm().
    window_->post_show(x, y, pull_pending_.load());
  }
  logger()->info("edge catcher: armed at ({},{}) for {}", x, y, device_id);
}

void EdgeDropCatcher::disarm() {
  std::lock_guard lock(state_mutex_);
  if (window_ == nullptr) return;
  armed_.reset();
  window_->post_hide();
}

std::optional<std::string> EdgeDropCatcher::take_handoff() {
  std::lock_guard lock(handoff_mutex_);
  // Hands out the device once and empties the field, so a second call gets nothing until the next
  // hand-off.
  return std::exchange(handoff_, std::nullopt);
}

void EdgeDropCatcher::release_left_button() {
  std::lock_guard lock(state_mutex_);
  if (window_ != nullptr) window_->release_left_button();
}

void EdgeDropCatcher::drag_enter(const std::vector<std::string>& files) {
  // Only the first enter transfers files. A repeated one just hides the window, so the same drag
  // is not sent twice.
  if (drag_entered_.exchange(true)) {
    disarm();
    return;
  }
  if (files.empty()) {
    // Cleared again so that a drag without files does not use up the one enter that counts.
    drag_entered_ = false;
    logger()->info("edge catcher: DragEnter with no files (not a file drag)");
    return;
  }
  const std::optional<std::string> device = armed_device();
  if (!device) {
    logger()->warn("edge catcher: DragEnter but no armed device");
    return;
  }
  logger()->info("edge catcher: DragEnter read {} file(s) -> {}; transferring + handing off", files.size(), *device);
  {
    std::lock_guard lock(handler_mutex_);
    // Runs under handler_mutex_, so the handler must not call set_edge_drop_handler(). The device
    // was copied above and stays valid if the catcher is disarmed meanwhile.
    if (handler_) handler_(*device, files);
  }
  {
    std::lock_guard lock(state_mutex_);
    if (window_ != nullptr) window_->cancel_local_drag();
  }
  // The exchange settles the race with the retraction task: only one of them sees true. When a
  // pull was pending, the files answer it and no hand-off is recorded.
  if (pull_pending_.exchange(false)) {
    logger()->info("drag handoff: files sent up to the controller");
  } else {
    std::lock_guard lock(handoff_mutex_);
    handoff_ = *device;
  }
  disarm();
}

void EdgeDropCatcher::drop(const std::vector<std::string>& files) {
  // Read before disarm(), which clears it.
  const std::optional<std::string> device = armed_device();
  disarm();
  std::lock_guard lock(handler_mutex_);
  if (device && handler_ && !files.empty()) {
    logger()->info("edge catcher: Drop delivered {} file(s) -> {}", files.size(), *device);
    handler_(*device, files);
  }
}

void EdgeDropCatcher::handle_drag_pull(const std::string& peer_id) {
  drag_entered_ = false;
  pull_pending_ = true;
  const std::optional<platform::CursorPoint> point = cursor_.position();
  if (!point) {
    logger()->warn("drag handoff: GetCursorPos failed");
    // Left set, the flag would take the next real hand-off for the answer to this pull.
    pull_pending_ = false;
    return;
  }
  logger()->info("drag handoff: pull from {}, arming under the cursor", peer_id);
  arm(peer_id, point->x, point->y);
  const auto retract = timings_.retract;
  tasks_.add([this, retract](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only by timeout or stop. The second test
    // tells them apart, and on a stop nothing is retracted.
    if (wake.wait_for(lock, stop, retract, [] { return false; }) || stop.stop_requested()) return;
    if (!pull_pending_.exchange(false)) return;
    logger()->info("drag handoff: no file drag under the cursor, retracting");
    disarm();
    // The controller kept the left button down here for the pull: nothing else would release it.
    release_left_button();
  });
}

protocol::DragControlPacket pull_packet(const platform::DragPullTarget& target) {
  protocol::DragControlPacket packet;
  packet.protocol = std::string(protocol::kDragControlChannel);
  packet.kind = std::string(protocol::kDragPull);
  // The receiver passes this id to its pull handler, so it has to name the device that is asking.
  packet.origin_id = target.local_device_id;
  packet.target_id = target.target_device_id;
  packet.cluster_id = target.cluster_id;
  packet.pair_secret = target.pair_secret;
  return packet;
}

void EdgeDropCatcher::spawn_drag_pull(const platform::DragPullTarget& target) {
  if (blank(target.address) || blank(target.transport_public_key) || blank(target.cluster_id) ||
      blank(target.pair_secret)) {
    return;
  }
  // The target is captured by value because the task may outlive the caller's object. The task
  // ignores the stop token, so destroying the task list waits for a send in progress.
  tasks_.add([this, target](std::stop_token) {
    const Status sent = pull_sender_ ? pull_sender_(target, pull_packet(target)) : fail("no transport");
    if (sent) {
      log::get(log::kLib)->info("drag pull sent to {}", target.target_device_id);
    } else {
      log::get(log::kLib)->warn("drag pull send failed: {}", sent.error());
    }
  });
}

PullSender transport_pull_sender(std::function<std::optional<transport::QuicTransportHandle>()> handle) {
  return [handle = std::move(handle)](const platform::DragPullTarget& target,
                                      const protocol::DragControlPacket& packet) -> Status {
    auto encoded = protocol::encode(packet);
    if (!encoded) return fail(encoded.error());
    // Asked anew for each send, so the sender can be built before the transport is running and
    // uses whichever handle is current.
    const auto running = handle ? handle() : std::nullopt;
    if (!running) return fail("QUIC transport is not ready");
    return transport::send_stream_payload(
        *running, transport::TransportPeer{target.address, target.transport_public_key, target.protocol_version},
        std::move(*encoded));
  };
}

void run_edge_drop_transfer(
    const std::function<Result<file_transfer::SendFilesResult>(const std::string&, const std::vector<std::string>&)>&
        send,
    const std::string& device_id, const std::vector<std::string>& paths) {
  // Runs on the caller's thread and only logs the outcome, so a failure is not reported back. An
  // empty function would throw here.
  auto result = send(device_id, paths);
  if (result) {
    log::get(log::kLib)->info("edge drop delivered {} file(s) ({}) to {}", result->fileCount,
                              size_text(result->byteCount), result->targetName);
  } else {
    log::get(log::kLib)->warn("edge drop transfer failed: {}", result.error());
  }
}

}  // namespace velto::drop_catcher
