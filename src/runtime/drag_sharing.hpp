// File drag across the screen edge on this machine: the edge drop catcher (with its X11 window),
// whose handed-over files go out as dragDrop transfers, and the drag source that offers a peer's
// dragged files here. The coordinator gives the catcher to the capture, and the stream dispatch
// routes drag-control messages and the live drag's transfers to the source.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/cursor.hpp"
#include "runtime/dispatch.hpp"
#include "windows_drag/drag_source.hpp"
#include "windows_drop_catcher/catcher.hpp"
#include "windows_drop_catcher/x11_catcher_window.hpp"

namespace velto::runtime {

class AppRuntime;

class DragSharing {
 public:
  explicit DragSharing(std::string display_name = "") : display_name_(std::move(display_name)) {}
  ~DragSharing();  // stop()
  DragSharing(const DragSharing&) = delete;
  DragSharing& operator=(const DragSharing&) = delete;

  // Brings the catcher and the drag source up once; a catcher whose window cannot be made stays
  // without one (arming it logs "edge catcher: arm before init").
  void start(AppRuntime& app);
  // Ends the running drag, the catcher's window and the transfers of handed-over files.
  void stop();
  // The catcher and the drag source once started, else null.
  platform::DropCatcher* drop_catcher();
  std::shared_ptr<windows_drag::NativeDragSource> drag_source();
  // Starts, then routes drag-control messages to the source and feeds it the live drag's transfers.
  void add_handlers(AppRuntime& app, ContentHandlers& content);

 private:
  std::string display_name_;
  std::mutex mutex_;
  bool started_ = false;
  std::unique_ptr<platform::Cursor> cursor_;
  std::unique_ptr<drop_catcher::EdgeDropCatcher> catcher_;
  std::shared_ptr<drop_catcher::X11CatcherWindow> window_;
  std::shared_ptr<windows_drag::NativeDragSource> source_;
  std::unique_ptr<drop_catcher::ShortTasks> transfers_;
};

}  // namespace velto::runtime
