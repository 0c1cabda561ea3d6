/*
 * Joins the two directions of a file drag across the screen edge. Files dropped on the edge
 * catcher go out through send_files on a task queue, and drag-control messages reach a drag
 * source, whose pull requests go back to the catcher. add_handlers() calls start() itself, and the
 * pieces are built once under the mutex that the getters also take.
 */
#include "runtime/drag_sharing.hpp"

#include "common/log.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "runtime/app_runtime.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/file_transfer_commands.hpp"
#include "windows_drag/x11_drag.hpp"

namespace velto::runtime {
namespace {

// Stands in when the cursor cannot be read: a pull then finds no position.
class NoCursor final : public platform::Cursor {
 public:
  std::optional<platform::CursorPoint> position() override { return std::nullopt; }
  bool warp(platform::CursorPoint) override { return false; }
  int show_cursor(bool show) override { return show ? 0 : -1; }
  bool left_button_down() override { return false; }
  platform::ModifierState modifiers() override { return {}; }
};

}  // namespace

DragSharing::~DragSharing() { stop(); }

void DragSharing::start(AppRuntime& app) {
  std::lock_guard lock(mutex_);
  // stop() leaves started_ set, so a start() after it returns here and builds nothing.
  if (started_) return;
  started_ = true;
  auto cursor = platform::x11::open_x11_cursor(display_name_);
  if (cursor) {
    cursor_ = std::move(*cursor);
  } else {
    log::get(log::kDropCatcher)->warn("edge catcher: cursor unavailable: {}", cursor.error());
    cursor_ = std::make_unique<NoCursor>();
  }
  transfers_ = std::make_unique<drop_catcher::ShortTasks>();
  // The transport is looked up through a callback rather than stored, as there may be no handle
  // yet at this point.
  catcher_ = std::make_unique<drop_catcher::EdgeDropCatcher>(
      *cursor_, drop_catcher::transport_pull_sender([&app] { return quic_transport_handle(app); }));
  catcher_->set_edge_drop_handler([&app, tasks = transfers_.get()](const std::string& device_id,
                                                                   std::vector<std::string> paths) {
    // The task may run after the handler has returned, so it owns copies of the device id and the
    // paths.
    tasks->add([&app, device_id, paths = std::move(paths)](std::stop_token) {
      drop_catcher::run_edge_drop_transfer(
          [&app](const std::string& device, const std::vector<std::string>& files) {
            return send_files(app, device, files, file_transfer::TransferMode::drag_drop);
          },
          device_id, paths);
    });
  });
  auto window = drop_catcher::start_x11_drop_catcher(*catcher_, display_name_);
  if (window) {
    window_ = std::move(*window);
  } else {
    // Without a window the start still goes on, so the drag source below is built either way.
    log::get(log::kDropCatcher)->warn("{}", window.error());
  }

  windows_drag::DragSourceSettings settings;
  settings.staging_folder = [&app]() -> std::optional<std::filesystem::path> {
    protocol::FileTransferPacket drag_transfer;
    // An otherwise blank packet marked as a drag is enough to ask for the destination folder; when
    // none resolves, the source gets no folder.
    drag_transfer.drag_drop = true;
    auto folders = app.transfers->resolve_transfer_folders(drag_transfer);
    if (!folders) return std::nullopt;
    return folders->destination;
  };
  source_ = std::make_shared<windows_drag::NativeDragSource>(windows_drag::make_x11_drag_platform(display_name_),
                                                             std::move(settings));
  source_->set_pull_handler(
      [catcher = catcher_.get()](const std::string& peer_id) { catcher->handle_drag_pull(peer_id); });
}

// The members are moved out under the lock and shut down after it is released, so the getters need
// not wait for running transfers. A second call finds them null and does nothing, which lets the
// destructor follow an explicit stop().
void DragSharing::stop() {
  std::shared_ptr<windows_drag::NativeDragSource> source;
  std::unique_ptr<drop_catcher::ShortTasks> transfers;
  std::shared_ptr<drop_catcher::X11CatcherWindow> window;
  {
    std::lock_guard lock(mutex_);
    source = std::move(source_);
    transfers = std::move(transfers_);
    window = std::move(window_);
  }
  if (source) {
    source->set_pull_handler({});
    source->shutdown();
  }
  transfers.reset();  // waits for the transfers of handed-over files
  window.reset();
}

platform::DropCatcher* DragSharing::drop_catcher() {
  std::lock_guard lock(mutex_);
  // Unlike the drag source, the catcher is kept by stop(), so this pointer holds until the object
  // is destroyed.
  return catcher_.get();
}

std::shared_ptr<windows_drag::NativeDragSource> DragSharing::drag_source() {
  std::lock_guard lock(mutex_);
  return source_;
}

void DragSharing::add_handlers(AppRuntime& app, ContentHandlers& content) {
  start(app);
  std::shared_ptr<windows_drag::NativeDragSource> source = drag_source();
  // Null after a stop(): the handlers and the transfer sink are then left as they were.
  if (!source) return;
  // A drag-control handler that is already set is kept; the sink is set regardless.
  if (!content.drag_control) {
    content.drag_control = [source](const protocol::DragControlPacket& packet) {
      source->handle_drag_control_message(packet);
    };
  }
  app.transfers->set_drag_sink(source);
}

}  // namespace velto::runtime
