// The capture runtime of a server: a thread of its own runs the local input capture and hands
// every event to the capture controller (edge crossing, the remote cursor, screen switches and the
// input sender). In the "receive" input mode only the input-desktop poll runs.
//
// The records it shares with the runtime coordinator (the remote-active flag, the pending
// screen-switch direction, the focus peer, the inputEvents counter, the stop flag) are owned by
// the coordinator and taken by reference: they must outlive the returned runtime object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "input/focus_peer.hpp"
#include "input/input_sender.hpp"
#include "layout/store.hpp"
#include "platform/clock.hpp"
#include "platform/cursor.hpp"
#include "platform/drop_catcher.hpp"
#include "platform/input_capture.hpp"
#include "platform/input_desktop.hpp"
#include "platform/key_repeat.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::input {

// The pending screen-switch direction when none is pending (0 left, 1 right, 2 up, 3 down).
inline constexpr std::uint8_t kNoPendingSwitch = 255;

// A component's state ("ready", "idle", "error", "stubbed") and its detail text.
struct ComponentStatus {
  std::string state;
  std::string detail;
  bool operator==(const ComponentStatus&) const = default;
};

// Whether the input desktop is the normal user desktop; written by the capture's desktop check and
// the receive mode's poll, read by the injector.
std::atomic<bool>& input_desktop_is_default();

ComponentStatus receive_only_status();
ComponentStatus capture_stopped_status();
ComponentStatus injection_stopped_status();

// The records the coordinator owns and the capture runtime uses.
struct CaptureShared {
  std::atomic<bool>& stop;
  std::atomic<bool>& remote_active;
  std::atomic<std::uint8_t>& pending_switch;
  FocusPeerSlot& focus_peer;
  std::atomic<std::uint64_t>& input_events;
};

// The times of the capture; tests shorten some.
struct CaptureTimings {
  std::chrono::milliseconds ready_wait{1000};
  std::chrono::milliseconds desktop_check{100};  // when the probe cannot report changes itself
  std::chrono::milliseconds desktop_poll{250};    // the receive mode's poll
  std::chrono::milliseconds move_pace{8};          // at most one move datagram this often
  std::chrono::milliseconds drag_hold{500};        // a drag waits this long for the drop catcher
  std::chrono::milliseconds release_gap{10};       // between the copies of a release
  int release_copies = 3;                          // every key-up and button-up goes this often
  // Then, against a lossy link (a release lost with all its copies leaves the key held on the
  // client), this many late copies, the first this long after the last one and each gap doubled.
  int release_late_copies = 6;  // 50 ms to 1.6 s: outlasts a congested stretch of a lossy link
  std::chrono::milliseconds release_late_gap{50};
  std::chrono::milliseconds switch_retry{1000};    // a busy screen-switch entry is retried this long
  // While remote, a client heard nothing from this long is taken for gone (a Wi-Fi blip is shorter).
  std::chrono::milliseconds peer_silence{5000};
  std::chrono::milliseconds peer_check{250};  // how often, while remote, the client is looked for
  std::chrono::milliseconds busy_tick{20};    // between the tries of a busy screen-switch entry
  // While remote, held keys and buttons are refreshed this often, so that a client can release
  // what a lost release or a lost server leaves down.
  std::chrono::milliseconds held_refresh{250};
  // While anything is held, a Linux peer (this program, which releases what a quiet controller
  // holds) is sent a keep-alive at least this often, and at once at each key or button press.
  std::chrono::milliseconds keep_alive{100};
  // After a switch into a remote, a press of the hotkey's key this soon is the hotkey's own.
  std::chrono::milliseconds switch_trigger{500};
};

// The facilities the capture runs on. Missing ones are taken from this session's X11 display and
// the transport handle (the drop catcher: the inert one).
struct CaptureBackends {
  std::unique_ptr<platform::InputCapture> capture;
  std::unique_ptr<platform::Cursor> cursor;
  std::unique_ptr<platform::InputDesktop> desktop;
  std::unique_ptr<platform::KeyRepeatSource> key_repeat;
  std::unique_ptr<DatagramSink> transport;
  platform::DropCatcher* drop_catcher = nullptr;        // not owned
  const platform::Clock* clock = nullptr;               // not owned; the system clock when null
  HeaderStamps* header_stamps = nullptr;                // the process table when null
  LocalPeerId local_peer_id;                            // the local peer record's id when empty
  CaptureTimings timings;
  // Control came back from a peer that went silent, ended its connection or closed its port: it
  // is shown offline (as after a failed send) and edges skip it until discovery hears it anew.
  // This forgets what discovery heard of it before; nothing more to do when empty.
  std::function<void(const EdgeLink&)> peer_went_away;
};

class CaptureController;
class InputSender;

// The running capture (or, in receive mode, the desktop poll). Stopping sets the stop flag and
// waits for the thread, which sends the releases of whatever is still held remote first.
class InputCaptureRuntime {
 public:
  InputCaptureRuntime(std::atomic<bool>& stop, CaptureBackends backends);
  ~InputCaptureRuntime();
  InputCaptureRuntime(const InputCaptureRuntime&) = delete;
  InputCaptureRuntime& operator=(const InputCaptureRuntime&) = delete;

  void stop();
  // From any thread: the capture loop makes a pass now (a screen switch is pending).
  void wake();

 private:
  friend struct CaptureLauncher;
  std::atomic<bool>& stop_;
  std::mutex poll_mutex_;  // the receive mode's poll sleeps on `poll_wake_` between its checks
  std::condition_variable poll_wake_;
  CaptureBackends backends_;
  std::unique_ptr<InputSender> sender_;
  std::unique_ptr<CaptureController> controller_;
  std::thread thread_;
};

// `runtime` is never null; stopping it is the coordinator's (its destructor stops it too).
struct CaptureStart {
  ComponentStatus capture;
  ComponentStatus inject;
  std::unique_ptr<InputCaptureRuntime> runtime;
  // The capture did not start and has already ended: a later start may succeed. A capture that was
  // only not ready in time keeps starting and is not ended.
  bool ended = false;
};

// Starts capture in the layout's input mode. `layout` is the coordinator's snapshot of the live
// layout; waits at most `ready_wait` (1 s) for the capture to come up. A capture that is not ready
// in time keeps starting: if it comes up later, it works from then on.
CaptureStart start_input_capture(const layout::LayoutState& layout, layout::SharedLayout live_layout,
                                 const layout::LayoutState& default_layout, transport::QuicTransportHandle transport,
                                 CaptureShared shared);
CaptureStart start_input_capture(const layout::LayoutState& layout, layout::SharedLayout live_layout,
                                 const layout::LayoutState& default_layout, CaptureShared shared,
                                 CaptureBackends backends);

}  // namespace velto::input
