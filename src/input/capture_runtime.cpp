/*
 * Fills in the backends the caller left out, picks the mode from the layout, and runs the work on
 * one thread owned by the returned runtime. In receive mode that thread polls the desktop and
 * updates a process-wide flag; otherwise CaptureLauncher builds the sender, then the controller
 * that uses it, and runs the capture loop. The capture thread answers through a promise, which the
 * starting thread awaits for a limited time to fill in the status. Stopping sets the coordinator's
 * flag, wakes either kind of loop and joins the thread before the parts it uses are destroyed.
 */
#include "input/capture_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>

#include <pthread.h>

#include "common/log.hpp"
#include "discovery/host_text.hpp"
#include "input/capture_controller.hpp"
#include "layout/normalize.hpp"
#include "platform/app_dirs.hpp"
#include "platform/input_injection.hpp"
#include "platform/session_lock.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "platform/x11/held_key_repeat.hpp"
#include "platform/x11/x11_key_repeat.hpp"

namespace velto::input {
namespace {

// The capture's record of the keys it left without auto-repeat (the injector keeps its own).
std::filesystem::path key_repeat_record_path() {
  return platform::x11::key_repeat_record_path(platform::x11::kCaptureKeyRepeatRecord);
}

// The capture watches the pointer and keys on the X display; XTest injects the drag hand-off's release.
constexpr const char* kNotReady = "input capture on the X display did not become ready.";
// This text and the next are prefixes to which an error text is appended; kNotReady stands alone.
constexpr const char* kMouseHookFailed = "failed to start input capture on the X display: ";
constexpr const char* kKeyboardHookFailed = "failed to open the X display for keyboard capture: ";

// One cache serves the whole process, so its entry outlives a runtime.
EdgeLinkCache& process_link_cache() {
  static EdgeLinkCache cache;
  return cache;
}

ComponentStatus inject_status(const layout::LayoutState& layout) {
  const std::uint16_t port = layout::reachable_quic_port(layout.quicPort, layout.transportPort);
  return {"ready", "Receiving shared input on QUIC datagrams at UDP " + std::to_string(port) + "."};
}

// A cursor that cannot be opened: nothing moves, nothing hides.
class NoCursor final : public platform::Cursor {
 public:
  std::optional<platform::CursorPoint> position() override { return std::nullopt; }
  bool warp(platform::CursorPoint) override { return false; }
  // Answers with a running count: a first hide gives -1, and the matching show brings it back to
  // 0.
  int show_cursor(bool show) override { return counter_ += show ? 1 : -1; }
  bool left_button_down() override { return false; }
  platform::ModifierState modifiers() override { return {}; }

 private:
  int counter_ = 0;
};

}  // namespace

// Starts as true, so until a first probe has written it the desktop counts as the default one.
std::atomic<bool>& input_desktop_is_default() {
  static std::atomic<bool> flag{true};
  return flag;
}

ComponentStatus receive_only_status() {
  return {"idle", "当前是仅接收模式：会接收远端输入，但不会捕获本机鼠标和键盘。"};
}
ComponentStatus capture_stopped_status() { return {"stubbed", "Input sharing is stopped."}; }
ComponentStatus injection_stopped_status() { return {"stubbed", "Input injection is stopped."}; }

InputCaptureRuntime::InputCaptureRuntime(std::atomic<bool>& stop, CaptureBackends backends)
    : stop_(stop), backends_(std::move(backends)) {}

// The thread uses the sender, controller and backends, and destroying a std::thread that is still
// joinable terminates the process, so the join has to come first.
InputCaptureRuntime::~InputCaptureRuntime() { stop(); }

void InputCaptureRuntime::stop() {
  {
    // Setting the flag under the mutex keeps it from changing between the poll's test of it and
    // its going to sleep; otherwise the notification could be lost and the stop would wait out the
    // poll interval.
    std::lock_guard lock(poll_mutex_);
    stop_ = true;
  }
  poll_wake_.notify_all();
  wake();
  // A second stop, such as the destructor's after an explicit one, finds nothing to join, and
  // neither does one on a runtime whose start failed before a thread was made.
  if (thread_.joinable()) thread_.join();
}

void InputCaptureRuntime::wake() {
  if (backends_.capture) backends_.capture->wake();
}

struct CaptureLauncher {
  static void run_desktop_poll(InputCaptureRuntime& runtime) {
    runtime.thread_ = std::thread([&runtime] {
      auto probe = [&] {
        std::optional<std::string> name = runtime.backends_.desktop->input_desktop_name();
        // With no name to read the flag becomes false, the same as for another desktop.
        input_desktop_is_default() = name && discovery::equals_ignoring_ascii_case(*name, platform::kDefaultInputDesktop);
      };
      probe();
      std::unique_lock lock(runtime.poll_mutex_);
      while (!runtime.stop_.load()) {
        // The desktop query runs without the lock, so that a slow one does not hold up stop() at
        // the mutex. The wait needs the lock again.
        lock.unlock();
        probe();
        lock.lock();
        // Stopping wakes the wait; a stop flag set from outside is seen at the next check.
        runtime.poll_wake_.wait_for(lock, runtime.backends_.timings.desktop_poll,
                                    [&] { return runtime.stop_.load(); });
      }
    });
  }

  static std::future<Status> run_capture(InputCaptureRuntime& runtime, layout::SharedLayout live_layout,
                                         layout::LayoutState default_layout, CaptureShared shared) {
    CaptureBackends& b = runtime.backends_;
    // The controller is built from this sender, so the sender comes first; the layout handle is
    // still needed below and is moved only there.
    runtime.sender_ = std::make_unique<InputSender>(*b.transport, live_layout, shared.input_events, *b.clock,
                                                    *b.header_stamps, b.local_peer_id);
    runtime.controller_ = std::make_unique<CaptureController>(
        ControllerParts{*b.capture, *b.cursor, *b.desktop, *b.drop_catcher, *b.clock, *runtime.sender_,
                        process_link_cache(), std::move(live_layout), std::move(default_layout), b.local_peer_id,
                        b.key_repeat ? b.key_repeat->read() : std::nullopt, b.timings, b.peer_went_away},
        shared);
    // The thread shares ownership of the promise because the starter may give up waiting and
    // return; a late answer then still has a promise to go to.
    auto ready = std::make_shared<std::promise<Status>>();
    std::future<Status> answer = ready->get_future();
    runtime.thread_ = std::thread([&runtime, ready, shared] {
      // Linux allows thread names of at most 15 characters; this one has 13.
      pthread_setname_np(pthread_self(), "velto-capture");
      // A promise takes one value and throws on a second, so only the first status counts.
      bool reported = false;
      runtime.controller_->start();
      runtime.backends_.capture->run(*runtime.controller_, runtime.stop_, [&](const Status& status) {
        if (reported) return;
        reported = true;
        if (!status) {
          // The shared records are reset before the promise is answered, so a starter that reads
          // the failure finds them already cleared.
          shared.remote_active = false;
          clear_focus_peer(shared.focus_peer);
          ready->set_value(fail_with(kMouseHookFailed, status.error()));
          return;
        }
        ready->set_value(status);
      });
      // Runs on the capture thread after the loop has returned, so the join in stop() waits for it
      // too.
      runtime.controller_->shutdown();
      // A loop that returns without reporting must still answer: a promise destroyed without a
      // value would make get() throw in the starter.
      if (!reported) ready->set_value(fail(kNotReady));
    });
    return answer;
  }
};

CaptureStart start_input_capture(const layout::LayoutState& layout, layout::SharedLayout live_layout,
                                 const layout::LayoutState& default_layout, transport::QuicTransportHandle transport,
                                 CaptureShared shared) {
  CaptureBackends backends;
  backends.transport = quic_datagram_sink(std::move(transport));
  return start_input_capture(layout, std::move(live_layout), default_layout, shared, std::move(backends));
}

CaptureStart start_input_capture(const layout::LayoutState& layout, layout::SharedLayout live_layout,
                                 const layout::LayoutState& default_layout, CaptureShared shared,
                                 CaptureBackends backends) {
  // Remembered now because the missing capture is filled in below, and the XTest check further
  // down is only for a session that was not given one.
  const bool x11_session = !backends.capture;
  if (x11_session || !backends.desktop) {
    // A locked session ends remote control (so the locker can grab) and reads as "locked".
    std::shared_ptr<const platform::SessionLockWatch> session_lock = platform::open_session_lock_watch();
    if (x11_session) {
      platform::CaptureSettings settings;
      // Every timed job is the controller's next tick; stopping and screen switches wake the loop.
      settings.tick_interval = std::chrono::minutes(1);
      settings.session_lock = session_lock;
      settings.key_repeat_record = key_repeat_record_path();
      // What a crashed run left without auto-repeat is put back before the settings are read:
      // otherwise those keys would count as not repeating for the whole run.
      platform::x11::restore_recorded_key_repeat("", settings.key_repeat_record);
      platform::x11::restore_recorded_key_repeat(
          "", platform::x11::key_repeat_record_path(platform::x11::kInjectorKeyRepeatRecord));
      backends.capture = platform::x11::make_x11_input_capture("", std::move(settings));
    }
    if (!backends.desktop) backends.desktop = platform::x11::make_x11_input_desktop("", session_lock);
  }
  // The source is read once, in run_capture, before the capture thread starts.
  if (!backends.key_repeat) backends.key_repeat = platform::x11::make_x11_key_repeat("");
  if (!backends.transport) backends.transport = quic_datagram_sink({});
  if (backends.drop_catcher == nullptr) backends.drop_catcher = &platform::null_drop_catcher();
  if (backends.clock == nullptr) backends.clock = &platform::system_clock();
  if (backends.header_stamps == nullptr) backends.header_stamps = &process_header_stamps();
  if (!backends.local_peer_id) backends.local_peer_id = described_local_peer_id();

  // The injection status depends on the layout alone and is returned unchanged even if the capture
  // fails.
  CaptureStart start{.capture = {}, .inject = inject_status(layout), .runtime = nullptr};
  // Any other mode string goes on to start the capture.
  if (layout.inputMode == "receive") {
    shared.remote_active = false;
    clear_focus_peer(shared.focus_peer);
    start.capture = receive_only_status();
    start.runtime = std::make_unique<InputCaptureRuntime>(shared.stop, std::move(backends));
    CaptureLauncher::run_desktop_poll(*start.runtime);
    return start;
  }

  // Control also needs XTest (the drag hand-off injects a local button release).
  if (x11_session) {
    // Opened only to learn whether it can be: the injector is dropped at the end of this block. On
    // failure the returned runtime has no thread.
    Result<std::unique_ptr<platform::InputInjector>> injector = platform::open_input_injector("");
    if (!injector) {
      shared.remote_active = false;
      clear_focus_peer(shared.focus_peer);
      start.capture = {"error", std::string(kKeyboardHookFailed) + injector.error()};
      start.ended = true;
      start.runtime = std::make_unique<InputCaptureRuntime>(shared.stop, std::move(backends));
      return start;
    }
  }
  if (!backends.cursor) {
    Result<std::unique_ptr<platform::Cursor>> cursor = platform::x11::open_x11_cursor("");
    if (cursor) {
      backends.cursor = std::move(*cursor);
    } else {
      log::get(log::kInput)->warn("cursor control unavailable: {}", cursor.error());
      // The controller is built from *cursor, so the pointer must not stay null; capture goes on
      // without cursor control.
      backends.cursor = std::make_unique<NoCursor>();
    }
  }
  const LocalPeerId local_peer_id = backends.local_peer_id;
  // The list is built just for its length, shown in the status text. Zero links do not prevent a
  // start.
  const std::size_t link_count = build_edge_links(layout, default_layout.devices, local_peer_id(layout)).size();
  // Needed because lookup() falls back on an entry of any age when no new list can be built, and
  // that could hold links of an earlier run.
  process_link_cache().clear();
  // Copied out here, since the next statement moves the backends away.
  const std::chrono::milliseconds ready_wait = backends.timings.ready_wait;

  start.runtime = std::make_unique<InputCaptureRuntime>(shared.stop, std::move(backends));
  std::future<Status> ready = CaptureLauncher::run_capture(*start.runtime, std::move(live_layout), default_layout, shared);
  // On a timeout `ended` stays false and the runtime keeps its thread; dropping the future neither
  // blocks nor cancels it.
  if (ready.wait_for(ready_wait) != std::future_status::ready) {
    start.capture = {"error", kNotReady};
    return start;
  }
  Status status = ready.get();
  if (status) {
    start.capture = {"ready", "控制端已就绪，" + std::to_string(link_count) + " 条远端贴边可用于鼠标和键盘切换。"};
  } else {
    start.capture = {"error", status.error()};
    start.ended = true;
  }
  return start;
}

}  // namespace velto::input
