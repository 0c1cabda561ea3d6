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

#include "common/guarded.hpp"
#include "discovery/pairing_challenge.hpp"
#include "discovery/start.hpp"
#include "file_transfer/receiver.hpp"
#include "file_transfer/sender.hpp"
#include "layout/store.hpp"
#include "platform/app_dirs.hpp"
#include "platform/random.hpp"
#include "platform/secret_protector.hpp"
#include "platform/user_folders.hpp"
#include "runtime/pairing_settings.hpp"

namespace velto::runtime {

// The pending screen-switch direction when none is pending (0 left, 1 right, 2 up, 3 down).
inline constexpr std::uint8_t kNoScreenSwitch = 255;

// What the runtime coordinator keeps behind the runtime-state mutex. It starts stopped; the
// coordinator's status record (the components' states and details) belongs here.
struct RuntimeState {
  bool started = false;
};

// The global shortcuts registered last, as their shortcut texts (empty: none registered).
struct RegisteredShortcuts {
  std::string quick_toggle;
  std::array<std::string, 4> screen_switch;  // left, right, up, down
};

class AppRuntime {
 public:
  AppRuntime(std::filesystem::path layout_path, platform::SecretProtector& protector, layout::LayoutState live,
             layout::LayoutState default_layout, platform::RandomSource& random = platform::system_random(),
             layout::StoreSettings store_settings = {})
      : store(std::move(layout_path), protector, std::move(live), std::move(default_layout), random,
              store_settings) {}
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  // The layout path, the live layout (shared with background components) and the default layout.
  layout::LayoutStore store;

  // Behind the runtime-state mutex ("runtime state lock poisoned").
  Guarded<RuntimeState> runtime_state;

  // Behind the shortcut mutexes ("runtime toggle shortcut lock poisoned",
  // "screen switch shortcuts lock poisoned").
  Guarded<RegisteredShortcuts> shortcuts;

  // Runtime parts of the later modules go here, each empty or idle until its component starts:
  // the table of discovered peers, the discovery and transport handles, the pending pairing
  // challenge, the focus peer and the tray's runtime-toggle item.

  std::atomic<std::uint8_t> pending_screen_switch{kNoScreenSwitch};

  std::atomic<bool> input_stop{false};
  std::atomic<bool> clipboard_stop{false};
  std::atomic<bool> receive_only{false};  // the input runtime runs in the "receive" input mode
  std::atomic<bool> upgrading{false};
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

  // ---- Discovery, transport and pairing (the pairing commands, runtime/pairing_commands.hpp) ----
  // Last in the class: they are torn down first, the responder before the transport, while the
  // members they use still exist.
  NetworkSettings network_settings;  // tests shorten the times
  discovery::PairingChallengeSlot pairing_challenge;  // "pairing challenge lock poisoned"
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
                                               platform::RandomSource& random = platform::system_random());

}  // namespace velto::runtime
