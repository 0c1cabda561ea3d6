// AppRuntime: the one process-wide runtime object, built at start-up around the loaded layout and
// handed by reference to every command. Each shared record sits behind its own mutex (Guarded),
// held only for a copy or an update; flags and counters are atomics.
//
// Sections below: the layout store, the runtime state, the runtime parts owned by the runtime
// coordinator, discovery, transport, input and clipboard (each added by its module, idle until it
// starts), then flags and counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "clipboard/sender.hpp"
#include "common/guarded.hpp"
#include "discovery/pairing_challenge.hpp"
#include "discovery/pairing_server.hpp"
#include "discovery/start.hpp"
#include "file_transfer/receiver.hpp"
#include "file_transfer/sender.hpp"
#include "layout/store.hpp"
#include "platform/app_dirs.hpp"
#include "platform/random.hpp"
#include "platform/secret_protector.hpp"
#include "platform/user_folders.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/pairing_settings.hpp"
#include "runtime/controller_links.hpp"
#include "runtime/receiver.hpp"
#include "runtime/status.hpp"

namespace velto::runtime {

// The pending screen-switch direction when none is pending (0 left, 1 right, 2 up, 3 down).
inline constexpr std::uint8_t kNoScreenSwitch = input::kNoPendingSwitch;

class AppRuntime;
class DragSharing;

// The stop flag of a running part: created false when it starts, set to stop it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct CaptureStatuses {
  ComponentStatus capture;
  ComponentStatus inject;
  std::shared_ptr<void> running;  // what runs until the stop flag is set; dropped after it is set
  std::function<void()> wake;     // has the capture loop make a pass now; empty: nothing to wake
  // The capture did not start and has already ended (its display could not be opened): starting it
  // again may succeed.
  bool ended = false;
};

// A running part: its stop flag, what keeps it running and how to wake it.
struct RunningPart {
  StopFlag stop;
  std::shared_ptr<void> running;
  std::function<void()> wake;
  std::function<bool()> retrying;  // whether it still tries to start; empty: it started at once
  explicit operator bool() const { return stop != nullptr; }
};

// What the runtime reaches beyond its own records: the capture and clipboard runtimes, the
// injector and the input helper, the process's privilege and the input service, the handlers of
// content sharing, and where a changed status is published. An empty member is a part that is
// not there; system_runtime_services() gives this machine's.
struct RuntimeServices {
  // Starts the capture side of the input runtime for the layout; it runs until `stop` is set.
  std::function<CaptureStatuses(AppRuntime&, const layout::LayoutState&, const transport::QuicTransportHandle&,
                                StopFlag stop)>
      start_input_capture;
  // Starts the clipboard thread; it runs until `stop` is set.
  std::function<Status(AppRuntime&, const transport::QuicTransportHandle&, const std::string& local_peer_id,
                       StopFlag stop)>
      start_clipboard_thread;
  std::function<Result<bool>()> is_process_elevated;
  std::function<InputServiceStatus()> read_input_service_status;
  // The local injector (null when there is none) and the helper's pipe.
  std::function<platform::InputInjector*()> injector;
  std::function<Status(const protocol::InputCommand&)> send_helper_command;
  ContentHandlers content;
  // File drag across the screen edge (the drop catcher and the drag source); none: no drags.
  std::shared_ptr<DragSharing> drag;
  // Told of every status that start_runtime and stop_runtime answer.
  std::function<void(const RuntimeStatus&)> publish;
  // This machine's facts for its own peer id; empty: the system's.
  std::function<discovery::LocalFacts()> local_facts;
  // Told on the discovery thread of each pairing challenge just opened; must not wait.
  std::function<void(const discovery::PairingRequestView&)> pairing_request_opened;
  const platform::Clock* clock = &platform::system_clock();
  int restart_wait_ms = 300;
};

// The services of this machine: the X11 capture runtime, XTest injection on $DISPLAY, the helper
// socket, euid 0 as elevation, the helper socket's presence as the input service, drag sharing on
// $DISPLAY.
RuntimeServices system_runtime_services();

// The global shortcuts registered last, as their shortcut texts (empty: none registered).
struct RegisteredShortcuts {
  std::string quick_toggle;
  std::array<std::string, 4> screen_switch;  // left, right, up, down
};

class AppRuntime {
 public:
  AppRuntime(std::filesystem::path layout_path, platform::SecretProtector& protector, layout::LayoutState live,
             layout::LayoutState default_layout, platform::RandomSource& random = platform::system_random(),
             layout::StoreSettings store_settings = {}, RuntimeServices runtime_services = system_runtime_services());
  ~AppRuntime();  // ends drag sharing first: its threads use the members below
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  // The layout path, the live layout (shared with background components) and the default layout.
  layout::LayoutStore store;

  RuntimeServices services;

  // The stored runtime status, `started` included; it starts as the stopped status.
  Guarded<RuntimeStatus> runtime_state;

  // Behind the shortcut mutexes ("runtime toggle shortcut lock poisoned",
  // "screen switch shortcuts lock poisoned").
  Guarded<RegisteredShortcuts> shortcuts;

  std::atomic<std::uint8_t> pending_screen_switch{kNoScreenSwitch};

  // The input and clipboard runtimes; filled while each runs.
  Guarded<RunningPart> input_stop;
  Guarded<StopFlag> clipboard_stop;
  // The peer that holds input focus (on a client: the controller whose input it accepts).
  input::FocusPeerSlot focus_peer;
  std::atomic<bool> receive_only{false};  // the input runtime runs in the "receive" input mode
  std::atomic<bool> clipboard_active{false};
  std::atomic<bool> remote_active{false};
  std::atomic<bool> upgrading{false};
  std::atomic<bool> sharing{false};  // the runtime is started: announced, so that clients can tell
  std::atomic<bool> window_shown{false};
  std::atomic<bool> window_focused{false};
  std::atomic<bool> quit_requested{false};

  // Packet counters of the performance sample.
  std::atomic<std::uint64_t> transport_packets{0};
  std::atomic<std::uint64_t> input_events{0};
  std::atomic<std::uint64_t> clipboard_packets{0};

  // ---- File transfer (runtime/file_transfer_commands.hpp) ----
  // Receives the files peers send; started with the transport. Tests replace it before that.
  std::unique_ptr<file_transfer::FileTransferReceiver> transfers =
      std::make_unique<file_transfer::FileTransferReceiver>(platform::system_user_folders(),
                                                            platform::system_app_dirs());
  // Where the "file-transfer-progress" events go; none: nowhere.
  Guarded<std::shared_ptr<file_transfer::TransferProgressSink>> transfer_progress;
  // The receiving side of input, with the keys and buttons injected input holds.
  InputReceiver receiver;
  // The connections paired controllers have open to this machine, and when the last one ended.
  ControllerLinks controller_links;

  // The clipboard watchers started by the coordinator; each ends once its stop flag is set. Torn
  // down before the focus peer and the counters they use.
  Guarded<std::vector<std::unique_ptr<clipboard::ClipboardSync>>> clipboard_threads;

  // ---- Discovery, transport and pairing (the pairing commands, runtime/pairing_commands.hpp) ----
  // Last in the class: they are torn down first, the responder before the transport, while the
  // members they use still exist.
  NetworkSettings network_settings;  // tests shorten the times
  discovery::PairingChallengeSlot pairing_challenge;  // "pairing challenge lock poisoned"
  discovery::HeldChallengeSlot held_challenge;        // the server's code dialog's
  discovery::PeerTable peers;
  discovery::TransportSlot transport;  // "QUIC transport lock poisoned"
  discovery::DiscoveryState discovery_state;  // "discovery state lock poisoned"
  // ---- end of discovery, transport and pairing ----
};

// Reads layout.json, normalises it against the default layout (or takes a copy of the default when
// it cannot be read) and builds AppRuntime around it. Writes nothing.
std::unique_ptr<AppRuntime> load_initial_state(const std::filesystem::path& layout_path,
                                               const layout::LayoutState& default_layout,
                                               platform::SecretProtector& protector,
                                               platform::RandomSource& random = platform::system_random(),
                                               RuntimeServices services = system_runtime_services());

}  // namespace velto::runtime
