/*
 * Starts, stops and restarts the input and clipboard runtimes and reports their state. Each of the
 * two has a slot in AppRuntime that is filled on a successful start and emptied on a stop, so a
 * repeated start only reports what runs. The start and stop paths bring up discovery, build a
 * RuntimeStatus, store it and, except in bring_up_runtime, publish it. Reads begin with the stored
 * status and refresh the parts that change by themselves.
 */
#include "runtime/coordinator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "discovery/merge.hpp"
#include "discovery/pairing_request.hpp"
#include "input/edge_links.hpp"
#include "layout/ids.hpp"
#include "layout/normalize.hpp"
#include "runtime/capture_retry.hpp"
#include "runtime/pairing_commands.hpp"

namespace velto::runtime {
namespace {

using layout::LayoutState;

discovery::LocalFacts local_facts(AppRuntime& app) {
  return app.services.local_facts ? app.services.local_facts() : discovery::system_local_facts(*app.services.clock);
}

ComponentStatus inject_ready_status(const LayoutState& layout) {
  return {"ready", fmt::format("Receiving shared input on QUIC datagrams at UDP {}.",
                               layout::reachable_quic_port(layout.quicPort, layout.transportPort))};
}

// The transport's component: ready with its ports, or the failure of the discovery start.
ComponentStatus transport_status(const Status& started, const discovery::LanScanResult& discovery) {
  if (!started) return error_status(started.error());
  return transport_ready_status(discovery.port, discovery.local_peer.quic_port);
}

// The discovery record, or the failure of the discovery start.
discovery::LanScanResult discovery_record(AppRuntime& app, const LayoutState& layout, const Status& started) {
  auto record = discovery_status(app, layout);
  if (!started) {
    record.state = "error";
    record.detail = started.error();
  }
  return record;
}

PrivilegeStatus current_privilege(AppRuntime& app) {
  // Without a check for elevation the process counts as not elevated.
  return privilege_status(app.services.is_process_elevated ? app.services.is_process_elevated() : Result<bool>(false));
}

InputServiceStatus current_input_service(AppRuntime& app) {
  return app.services.read_input_service_status ? app.services.read_input_service_status() : InputServiceStatus{};
}

ComponentStatus clipboard_read_status(AppRuntime& app, const LayoutState& layout) {
  if (!layout.clipboardSync) return {"idle", kClipboardOffDetail};
  // Goes by the slot alone and starts nothing, so a status read has no effect on the watcher.
  if (app.clipboard_stop.copy()) return {"ready", kClipboardRunningDetail};
  return {"idle", kClipboardLazyDetail};
}

// Everything but `started`, `privilege` and `input_service`, rebuilt from what runs now.
void rebuild_parts(AppRuntime& app, RuntimeStatus& status, const Status& discovery_started) {
  const LayoutState layout = layout_snapshot(app);
  const auto parts = start_input_runtime(app, layout);
  status.capture = parts.capture;
  status.inject = parts.inject;
  status.clipboard = start_clipboard_runtime(app, layout);
  status.discovery = discovery_record(app, layout, discovery_started);
  // Must follow the discovery record, whose ports it reads.
  status.transport = transport_status(discovery_started, status.discovery);
  status.pairing = discovery::pairing_status(app.pairing_challenge, layout);
}

RuntimeStatus start_all(AppRuntime& app) {
  app.sharing.store(true);  // the first announcement says so
  const Status started = ensure_discovery(app);
  RuntimeStatus status;
  rebuild_parts(app, status, started);
  status.started = true;
  status.privilege = current_privilege(app);
  status.input_service = current_input_service(app);
  app.runtime_state.set(status);
  return status;
}

void publish(AppRuntime& app, const RuntimeStatus& status) {
  if (app.services.publish) app.services.publish(status);
}

// A capture that could not start is tried again while the input runtime runs; what runs and what
// wakes is then the retry, and each try's status is stored and published. Answers whether it is
// still trying.
std::function<bool()> retry_capture(AppRuntime& app, const LayoutState& layout,
                                    const transport::QuicTransportHandle& handle, CaptureStatuses& failed) {
  failed.running.reset();  // the failed capture has ended
  // The layout and the handle are copied, so later tries use those of the first start; `app` is
  // only referred to and must outlive the retry.
  auto start = [&app, layout, handle](StopFlag stop) {
    return app.services.start_input_capture(app, layout, handle, std::move(stop));
  };
  auto report = [&app](const ComponentStatus& capture) {
    const std::optional<RuntimeStatus> changed = app.runtime_state.update([&](RuntimeStatus& stored) {
      // A try that finishes while the stored status is not started is neither stored nor
      // published.
      if (!stored.started) return std::optional<RuntimeStatus>();
      stored.capture = capture;
      return std::optional<RuntimeStatus>(stored);
    });
    // Published after the update has returned, from the copy it handed out, and not from inside
    // its callback.
    if (changed) publish(app, *changed);
  };
  auto retry = std::make_shared<CaptureRetry>(std::move(start), std::move(report), *app.services.clock,
                                              failed.capture.detail);
  failed.capture = capture_retrying_status(failed.capture.detail, capture_retry_delay(1));
  // Weak, so that `running` stays the owner: a strong pointer here would keep the retry thread
  // going after a stop had reset `running`.
  failed.wake = [alive = std::weak_ptr<CaptureRetry>(retry)] {
    if (auto kept = alive.lock()) kept->wake();
  };
  std::function<bool()> retrying = [alive = std::weak_ptr<CaptureRetry>(retry)] {
    auto kept = alive.lock();
    // False once the retry is gone or a try has opened the capture.
    return kept && !kept->opened();
  };
  failed.running = std::move(retry);
  return retrying;
}

}  // namespace

std::string local_peer_id(AppRuntime& app, const LayoutState& layout) {
  return discovery::describe_local_peer(layout, local_facts(app)).id;
}

LayoutState layout_snapshot(AppRuntime& app) {
  // Peers are merged into the live layout before the copy is taken, so taking a snapshot also
  // updates the store's live layout.
  discovery::merge_peers_into_layout(*app.store.live(), app.peers, *app.services.clock,
                                     app.network_settings.discovery);
  return app.store.live_copy();
}

LayoutState default_layout_snapshot(AppRuntime& app) { return app.store.default_copy(); }

std::optional<transport::QuicTransportHandle> quic_transport_handle(AppRuntime& app) {
  auto handle = app.transport.copy();
  // A handle that is no longer valid is treated like none at all, so callers need only one check.
  if (!handle || !handle->valid()) return std::nullopt;
  return handle;
}

// Only describes what the layout allows and starts nothing, which is why it also serves when the
// input runtime already runs or cannot start.
CaptureStatuses capture_inject_status(const LayoutState& layout, const LayoutState& default_layout,
                                      const std::string& local_device_id) {
  CaptureStatuses statuses;
  statuses.inject = inject_ready_status(layout);
  if (layout.inputMode == "receive") {
    statuses.capture = input::receive_only_status();
    return statuses;
  }
  const auto links = input::build_edge_links(layout, default_layout.devices, local_device_id);
  if (!links.empty()) {
    statuses.capture = {"ready", fmt::format("控制端已就绪，{} 条远端贴边可用于鼠标和键盘切换。", links.size())};
    return statuses;
  }
  // Without a link the detail names the first obstacle: no remote device, then none online, then
  // no screen touching the local one. Two remote devices with one online lead to the third text.
  bool any_remote = false;
  bool any_online = false;
  for (const auto& device : layout.devices) {
    if (device.role == "local") continue;
    any_remote = true;
    any_online = any_online || device.online;
  }
  std::string detail;
  if (!any_remote)
    detail = "控制模式已开启，但布局里还没有远端设备。先让对方电脑运行 velto，再在 LAN devices 里 Scan 并 Add。";
  else if (!any_online)
    detail = "控制模式已开启，但远端设备都被标记为离线。把要控制的设备切回 online 后再启动运行时。";
  else
    detail =
        "控制模式已开启，且已有在线远端设备，但屏幕还没有和本机贴边。拖动远端显示器贴住本机边缘后才会生成切屏目标。";
  statuses.capture = {"idle", detail};
  return statuses;
}

CaptureStatuses start_input_runtime(AppRuntime& app, LayoutState layout) {
  discovery::merge_peers_into_layout(*app.store.live(), app.peers, *app.services.clock,
                                     app.network_settings.discovery);
  // Set before the slot is looked at, so a changed input mode takes effect even when the runtime
  // already runs.
  app.receive_only.store(layout.inputMode == "receive");
  const LayoutState default_layout = default_layout_snapshot(app);
  // The slot is checked and filled within one update, so the decision to start and its result stay
  // together.
  return app.input_stop.update([&](RunningPart& slot) -> CaptureStatuses {
    // What runs is kept as it is; only the status is worked out anew from the given layout.
    if (slot) {
      CaptureStatuses statuses = capture_inject_status(layout, default_layout, local_peer_id(app, layout));
      // A capture still trying to start keeps what its last try said.
      if (slot.retrying && slot.retrying()) statuses.capture = app.runtime_state.copy().capture;
      return statuses;
    }
    const auto handle = quic_transport_handle(app);
    if (!handle) {
      CaptureStatuses statuses = capture_inject_status(layout, default_layout, local_peer_id(app, layout));
      // The slot is left empty here, so a later call tries again.
      statuses.capture = error_status(kTransportNotReady);
      return statuses;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CaptureStatuses statuses;
    std::function<bool()> retrying;
    if (app.services.start_input_capture) {
      statuses = app.services.start_input_capture(app, layout, *handle, stop);
      // Rewrites `statuses` in place: its capture text, wake and running part are then those of
      // the retry.
      if (statuses.ended) retrying = retry_capture(app, layout, *handle, statuses);
    } else {
      // Without a capture runtime only the receiving side runs.
      statuses = capture_inject_status(layout, default_layout, local_peer_id(app, layout));
      if (layout.inputMode != "receive") statuses.capture = error_status("Input capture is not available in this build.");
    }
    // The running part and its wake are moved out of `statuses`, which is returned. The slot is
    // then their only holder, and emptying it really ends the capture.
    slot = RunningPart{std::move(stop), std::exchange(statuses.running, nullptr), std::exchange(statuses.wake, nullptr),
                       std::move(retrying)};
    return statuses;
  });
}

void request_screen_switch(AppRuntime& app, std::uint8_t direction) {
  // Stored before the wake, so that the pass it causes finds the direction.
  app.pending_screen_switch.store(direction);
  app.input_stop.read([](const RunningPart& part) {
    if (part.wake) part.wake();
  });
}

void stop_input_runtime(AppRuntime& app) {
  app.receive_only.store(false);
  // Taken out of the slot first, so the wait for the thread below happens outside the update. A
  // second stop finds an empty part and skips the flag.
  RunningPart running = app.input_stop.update([](RunningPart& slot) { return std::exchange(slot, RunningPart{}); });
  // Has to come before the reset: the capture runs until this flag is set, and the reset waits for
  // it.
  if (running.stop) running.stop->store(true);
  running.running.reset();  // waits for the capture thread, which releases what it holds remote
  // Cleared after the wait, when the capture that has just ended can no longer change it.
  app.remote_active.store(false);
  input::clear_focus_peer(app.focus_peer);
  // Keys and buttons a controller left pressed would otherwise stay down.
  app.receiver.release_all();
}

ComponentStatus start_clipboard_runtime(AppRuntime& app, LayoutState layout) {
  if (!layout.clipboardSync) {
    // Switching the sync off in the layout also ends a watcher that is running.
    stop_clipboard_runtime(app);
    return {"idle", kClipboardOffDetail};
  }
  if (!app.services.start_clipboard_thread) return {"idle", kClipboardOffDetail};  // no clipboard runtime here
  return app.clipboard_stop.update([&](StopFlag& slot) -> ComponentStatus {
    if (slot) return {"ready", kClipboardRunningDetail};
    const std::string local_id = local_peer_id(app, layout);
    const auto handle = quic_transport_handle(app);
    // This and a failed start below leave the slot empty, so the next call tries again.
    if (!handle) return error_status(kTransportNotReady);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (auto started = app.services.start_clipboard_thread(app, *handle, local_id, stop); !started)
      return error_status(started.error());
    // Kept only once the watcher has started, because a filled slot is what reads as running.
    slot = std::move(stop);
    app.clipboard_active.store(true);
    return {"ready", kClipboardRunningDetail};
  });
}

void stop_clipboard_runtime(AppRuntime& app) {
  app.clipboard_active.store(false);
  input::clear_focus_peer(app.focus_peer);
  // The exchange hands the flag to one caller; a repeated stop gets null and wakes nobody.
  if (auto stop = app.clipboard_stop.update([](StopFlag& slot) { return std::exchange(slot, nullptr); })) {
    // Set before the wake, or the watcher could look at its flag too early and go back to sleep.
    stop->store(true);
    // The watcher sleeps until something changes: tell it to look at its flag.
    app.clipboard_threads.read([](const auto& threads) {
      for (const auto& sync : threads) sync->wake();
    });
  }
}

void stop_network_runtime(AppRuntime& app) { stop_network(app); }

bool close_network_for_exit(AppRuntime& app, std::chrono::milliseconds bound) {
  const auto began = std::chrono::steady_clock::now();
  // First, so that no announcement heard after the closes reads this machine online again.
  discovery::stop_discovery(app.discovery_state);
  const auto handle = app.transport.copy();
  // Without a transport there are no connections to wait for.
  if (!handle) return true;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // The bound covers both steps: of 2000 ms, 300 spent on stopping discovery leave 1700 here. If
  // it is already used up, the wait is 0 and not negative.
  return handle->shutdown_and_wait(std::max(bound - spent, std::chrono::milliseconds(0)));
}

Result<RuntimeStatus> start_runtime_services(AppRuntime& app) {
  layout::reload_layout(app.store, [&app] {
    discovery::merge_peers_into_layout(*app.store.live(), app.peers, *app.services.clock,
                                       app.network_settings.discovery);
  });
  const RuntimeStatus status = start_all(app);
  publish(app, status);  // the page and the tray are told, as a stop tells them
  return status;
}

// The same start as start_runtime_services, but without reloading the layout or publishing the
// status.
RuntimeStatus bring_up_runtime(AppRuntime& app) { return start_all(app); }

Result<RuntimeStatus> stop_runtime_services(AppRuntime& app) {
  app.sharing.store(false);  // announced at once
  stop_input_runtime(app);
  stop_clipboard_runtime(app);
  // Discovery is brought up even on a stop, as the stopped status still carries its record.
  const Status started = ensure_discovery(app);
  const LayoutState layout = layout_snapshot(app);
  RuntimeStatus status = stopped_runtime_status(layout, discovery::describe_local_peer(layout, local_facts(app)),
                                                current_privilege(app), current_input_service(app));
  status.discovery = discovery_record(app, layout, started);
  if (!started) status.transport = error_status(started.error());
  status.pairing = discovery::pairing_status(app.pairing_challenge, layout);
  // What is stored matches what runs, even when discovery could not be started, and the page and
  // the tray are told either way.
  app.runtime_state.set(status);
  publish(app, status);
  // The failure is returned only now, after the stopped state has been stored and published.
  if (!started) return started.failure();
  return status;
}

Status restart_runtime(AppRuntime& app) {
  // A runtime that is not started stays so, and this counts as success.
  if (!app.runtime_state.read([](const RuntimeStatus& status) { return status.started; })) return {};
  stop_input_runtime(app);
  stop_clipboard_runtime(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(app.services.restart_wait_ms));
  const Status started = ensure_discovery(app);
  RuntimeStatus status = app.runtime_state.copy();
  rebuild_parts(app, status, started);
  // These three fields are not rebuilt above, so they are taken from the stored status at this
  // moment; the older copy would undo a change made to them in the meantime.
  app.runtime_state.update([&](RuntimeStatus& stored) {
    status.privilege = stored.privilege;
    status.input_service = stored.input_service;
    status.started = stored.started;
    stored = status;
  });
  publish(app, status);
  // A failed discovery start is returned even though the rebuilt status, which shows it, is
  // already stored and published.
  return started;
}

Result<layout::Json> start_runtime(AppRuntime& app) {
  auto status = start_runtime_services(app);  // tells the page and the tray
  if (!status) return status.failure();
  return runtime_status_json(*status);
}

Result<layout::Json> stop_runtime(AppRuntime& app) {
  auto status = stop_runtime_services(app);  // tells the page and the tray
  if (!status) return status.failure();
  return runtime_status_json(*status);
}

// Capture, inject, transport and input service stay as last stored; the other parts are read anew.
// The result is not written back.
RuntimeStatus runtime_status_snapshot(AppRuntime& app, const LayoutState& layout) {
  RuntimeStatus status = app.runtime_state.copy();
  status.discovery = discovery_status(app, layout);
  status.clipboard = clipboard_read_status(app, layout);
  status.pairing = discovery::pairing_status(app.pairing_challenge, layout);
  status.privilege = current_privilege(app);
  // The links and the announcements are judged only while started; otherwise the list stays as
  // stored.
  if (status.started)
    status.controllers_online =
        online_controllers(layout.pairedControllers, status.discovery.peers, app.controller_links.snapshot(),
                           layout::now_ms(), app.network_settings.discovery.announce_interval_ms);
  return status;
}

void publish_runtime_status(AppRuntime& app) { publish(app, runtime_status_snapshot(app, layout_snapshot(app))); }

AppSnapshot app_snapshot(AppRuntime& app) {
  LayoutState layout = layout_snapshot(app);
  // Built from the same layout that is returned, so the two halves of the snapshot agree.
  RuntimeStatus status = runtime_status_snapshot(app, layout);
  return {std::move(layout), std::move(status)};
}

layout::Json read_runtime_status(AppRuntime& app) {
  return runtime_status_json(runtime_status_snapshot(app, layout_snapshot(app)));
}

layout::Json load_app_state(AppRuntime& app) { return app_snapshot_json(app_snapshot(app)); }

// The qualified name picks the free function; the bare one would find this member instead.
void RuntimeSaveHooks::stop_network_runtime() { runtime::stop_network_runtime(app_); }

void RuntimeSaveHooks::wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Status RuntimeSaveHooks::restart_runtime() { return runtime::restart_runtime(app_); }

Result<bool> RuntimeSaveHooks::runtime_started() {
  return app_.runtime_state.read([](const RuntimeStatus& status) { return status.started; });
}

Status RuntimeSaveHooks::start_discovery() { return ensure_discovery(app_); }

Result<layout::Json> save_layout(AppRuntime& app, LayoutState incoming) {
  RuntimeSaveHooks hooks(app);
  // On failure no snapshot is built. After a save it is taken afresh, so the caller gets the
  // layout now in the store and not the one it passed in.
  if (auto saved = layout::save_layout(app.store, std::move(incoming), hooks); !saved) return saved.failure();
  return app_snapshot_json(app_snapshot(app));
}

}  // namespace velto::runtime
