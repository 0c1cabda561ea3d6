/*
 * Turns a peer's control packets into one native drag at a time. A "start" prepares the staged
 * files, puts the session in the slot and starts the thread that runs the platform's drag, while
 * "drop" and "cancel" set flags on that session and release the left button. Incoming file data
 * reaches its buffer by transfer id through the session in the slot. slot_mutex_ guards slot_ and
 * shut_down_, thread_mutex_ guards thread_, and pull_mutex_ guards the pull handler. The drag
 * thread empties the slot as its last step, which lets the next "start" in.
 */
#include "windows_drag/drag_source.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "file_transfer/disk.hpp"
#include "file_transfer/file_names.hpp"

namespace velto::windows_drag {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kWindowsDrag); }

}  // namespace

const char* drag_outcome_text(DragOutcome outcome) {
  switch (outcome) {
    case DragOutcome::dropped: return "dropped";
    case DragOutcome::cancelled: return "cancelled";
    // Leaves the switch for the shared return, which also covers a value outside the enum. Without
    // a default case, compilers can still warn about an enumerator that is not handled.
    case DragOutcome::failed: break;
  }
  return "failed";
}

NativeDragSource::NativeDragSource(std::unique_ptr<DragPlatform> platform, DragSourceSettings settings,
                                   platform::RandomSource& random)
    : platform_(std::move(platform)), settings_(std::move(settings)), random_(random) {}

NativeDragSource::~NativeDragSource() { shutdown(); }

void NativeDragSource::shutdown() {
  {
    std::lock_guard lock(slot_mutex_);
    // Set before the running session is looked up, so a start that gets the lock later is refused
    // and cannot put a new session in the slot behind this call.
    shut_down_ = true;
  }
  if (auto session = current_drag_session()) {
    session->cancelled = true;
    session->cancel_all();
  }
  std::lock_guard lock(thread_mutex_);
  // The drag thread takes slot_mutex_ but not thread_mutex_, so joining it with this lock held
  // cannot deadlock. A second call finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void NativeDragSource::set_pull_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(pull_mutex_);
  pull_handler_ = std::move(handler);
}

void NativeDragSource::handle_drag_control_message(const protocol::DragControlPacket& packet) {
  if (packet.kind == protocol::kDragStart) {
    if (start_native_drag_session(packet.files)) {
      log::get(log::kLib)->info("native drag session started from {}", escaped_text(packet.origin_id));
    }
  } else if (packet.kind == protocol::kDragDrop) {
    signal_native_drop();
  } else if (packet.kind == protocol::kDragCancel) {
    cancel_native_drag();
  } else if (packet.kind == protocol::kDragPull) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(pull_mutex_);
      // Copied under the lock and called outside it, so a slow handler does not block
      // set_pull_handler() and may even call it.
      handler = pull_handler_;
    }
    if (handler) handler(packet.origin_id);
  }
}

bool NativeDragSource::start_native_drag_session(const std::vector<protocol::DragControlFile>& files) {
  if (files.empty()) return false;
  std::unique_lock slot_lock(slot_mutex_);
  // The lock stays held until the session is in the slot, so of two concurrent starts the second
  // waits here and is then refused.
  if (slot_ || shut_down_) return false;

  auto names = staging_names(files);
  if (!names) {
    logger()->warn("native drag refused: {}", names.error());
    return false;
  }
  const auto staging = settings_.staging_folder ? settings_.staging_folder() : std::nullopt;
  if (!staging) {
    logger()->warn("native drag refused: no staging folder");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(*staging, ec);
  auto folder = file_transfer::choose_final_path(*staging, "drag", random_);
  // create_directory also returns false when the folder already exists, so a session only goes on
  // with a folder it has just made itself.
  if (ec || !folder || !std::filesystem::create_directory(*folder, ec)) {
    logger()->warn("native drag refused: could not create a folder in {}", staging->string());
    return false;
  }

  auto session = std::make_shared<DragSession>();
  session->folder = *folder;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto buffer = std::make_shared<VirtualFileBuffer>(files[i].name, *folder / (*names)[i], files[i].size);
    if (!file_transfer::create_file_for_write(buffer->path())) {
      logger()->warn("native drag refused: could not create {}", buffer->path().string());
      return false;
    }
    session->buffers.push_back(buffer);
    // The map is filled before the session is put in the slot and is not changed here afterwards,
    // which is why buffer_of() can search it without a lock.
    session->by_transfer_id[files[i].transfer_id] = buffer;
  }
  session->physical = platform_->left_button_down();
  slot_ = session;
  slot_lock.unlock();

  // With no button really held, a press is injected before the thread starts, so that the drag has
  // a held button to follow. run_native_drag_session() releases it again.
  if (!session->physical) platform_->inject_left_button(true);
  logger()->info("native drag session started ({} button)", session->physical ? "physical" : "synthetic");

  std::lock_guard thread_lock(thread_mutex_);
  // The thread of the last session has emptied the slot and is ending.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, session] { run_native_drag_session(session); });
  return true;
}

void NativeDragSource::run_native_drag_session(std::shared_ptr<DragSession> session) {
  const DragOutcome outcome = platform_->run_drag(*session, settings_.file_wait);
  logger()->info("native drag session ended: {}", drag_outcome_text(outcome));
  if (!session->physical) platform_->inject_left_button(false);
  session->cancel_all();
  std::lock_guard lock(slot_mutex_);
  // Comes after the button release, so a new session cannot inject its press and then have it
  // undone by the old one.
  if (slot_ == session) slot_.reset();
}

void NativeDragSource::signal_native_drop() {
  if (auto session = current_drag_session()) {
    // Set before the release below, so the request is already there when the drag thread sees the
    // button go up.
    session->drop_requested = true;
  } else {
    logger()->warn("native drag drop signalled with no session in flight");
  }
  platform_->inject_left_button(false);
}

void NativeDragSource::cancel_native_drag() {
  if (auto session = current_drag_session()) {
    session->cancelled = true;
    session->cancel_all();
  }
  platform_->inject_left_button(false);
}

std::shared_ptr<DragSession> NativeDragSource::current_drag_session() const {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

// Returns null when no session is in the slot or the id is not one of its files, and the three
// transfer methods then answer false. The returned pointer keeps the buffer alive even if the
// session ends meanwhile.
std::shared_ptr<VirtualFileBuffer> NativeDragSource::buffer_of(const std::string& transfer_id) const {
  auto session = current_drag_session();
  if (!session) return nullptr;
  auto it = session->by_transfer_id.find(transfer_id);
  return it == session->by_transfer_id.end() ? nullptr : it->second;
}

bool NativeDragSource::is_drag_transfer(const std::string& transfer_id) { return buffer_of(transfer_id) != nullptr; }

bool NativeDragSource::append_drag_file_data(const std::string& transfer_id, std::span<const std::uint8_t> bytes) {
  auto buffer = buffer_of(transfer_id);
  return buffer && buffer->append(bytes);
}

bool NativeDragSource::complete_drag_file(const std::string& transfer_id) {
  auto buffer = buffer_of(transfer_id);
  return buffer && buffer->complete();
}

}  // namespace velto::windows_drag
