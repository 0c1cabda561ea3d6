// The runtime coordinator: brings the runtime parts of this machine (discovery and the transport,
// the input runtime, the clipboard runtime) up and down, keeps the stored RuntimeStatus in step with
// what runs, and answers the status reads of the front end.
//
// Stopping the runtime never stops discovery or the transport: a stopped machine can still be
// found and paired. Only stop_network_runtime stops them.
#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"
#include "layout/json.hpp"
#include "layout/store.hpp"
#include "runtime/app_runtime.hpp"
#include "runtime/status.hpp"

namespace velto::runtime {

// The live layout after a merge of the discovered peers, and the default layout of this run.
layout::LayoutState layout_snapshot(AppRuntime& app);
layout::LayoutState default_layout_snapshot(AppRuntime& app);
std::optional<transport::QuicTransportHandle> quic_transport_handle(AppRuntime& app);
// This machine's peer id for the layout (with the services' local facts).
std::string local_peer_id(AppRuntime& app, const layout::LayoutState& layout);

// The capture and inject statuses of a running input runtime for the layout.
CaptureStatuses capture_inject_status(const layout::LayoutState& layout, const layout::LayoutState& default_layout,
                                      const std::string& local_device_id);

CaptureStatuses start_input_runtime(AppRuntime& app, layout::LayoutState layout);
// Leaves a screen-switch direction for the capture, which carries it out on its next pass (a later
// request replaces one still pending), and wakes the capture for that pass.
void request_screen_switch(AppRuntime& app, std::uint8_t direction);
// Stops the input runtime, clears the focus peer and releases every key and button injected input
// holds.
void stop_input_runtime(AppRuntime& app);
ComponentStatus start_clipboard_runtime(AppRuntime& app, layout::LayoutState layout);
void stop_clipboard_runtime(AppRuntime& app);
// Stops the discovery responder and shuts the transport down.
void stop_network_runtime(AppRuntime& app);
// The program's end: discovery stops announcing this machine, and every connection is closed with
// a word to its peer, which otherwise takes this machine for online until its idle time-out. Waits
// at most `bound` for the closes to be written; false when the bound passed first.
bool close_network_for_exit(AppRuntime& app, std::chrono::milliseconds bound);

// Starts everything and stores the status with `started` true. Failures of discovery, input and
// clipboard show as component states.
Result<RuntimeStatus> start_runtime_services(AppRuntime& app);
// Stops input and clipboard and stores the stopped status; discovery and the transport stay up
// (and are started when they are not running; a failure to do so fails the stop).
Result<RuntimeStatus> stop_runtime_services(AppRuntime& app);
// Restarts input and clipboard when the runtime is started.
Status restart_runtime(AppRuntime& app);
// The setup's first bring-up: start_runtime_services without re-reading layout.json.
RuntimeStatus bring_up_runtime(AppRuntime& app);

// The commands: as the services, then the status is published.
Result<layout::Json> start_runtime(AppRuntime& app);
Result<layout::Json> stop_runtime(AppRuntime& app);

// The stored status with its live parts (discovery, clipboard, pairing, privilege) recomputed.
RuntimeStatus runtime_status_snapshot(AppRuntime& app, const layout::LayoutState& layout);
// Tells the page and the tray that status as it stands now.
void publish_runtime_status(AppRuntime& app);
AppSnapshot app_snapshot(AppRuntime& app);
// read_runtime_status and load_app_state.
layout::Json read_runtime_status(AppRuntime& app);
layout::Json load_app_state(AppRuntime& app);

// What a saved layout asks of the running program.
class RuntimeSaveHooks final : public layout::SaveLayoutHooks {
 public:
  explicit RuntimeSaveHooks(AppRuntime& app) : app_(app) {}
  void stop_network_runtime() override;
  void wait_ms(int ms) override;
  Status restart_runtime() override;
  Result<bool> runtime_started() override;
  Status start_discovery() override;
  Status register_quick_toggle_shortcut() override { return {}; }
  Status register_screen_switch_shortcuts() override { return {}; }

 private:
  AppRuntime& app_;
};

// save_layout: stores the front end's layout, restarts what changed and answers the AppSnapshot.
Result<layout::Json> save_layout(AppRuntime& app, layout::LayoutState incoming);

}  // namespace velto::runtime
