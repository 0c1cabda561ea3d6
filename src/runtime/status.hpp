// The runtime status the front end reads: one ComponentStatus per runtime part, the discovery
// record, the pairing request, the process's privilege and the input service; and AppSnapshot, the
// front-end layout (without pairSecret) with that status. Both are written as compact JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "discovery/pairing_challenge.hpp"
#include "discovery/scan_result.hpp"
#include "input/capture_runtime.hpp"
#include "layout/json.hpp"
#include "layout/records.hpp"

namespace velto::runtime {

// "ready", "idle", "error" or "stubbed", and a sentence for the user.
using ComponentStatus = input::ComponentStatus;

struct PrivilegeStatus {
  bool is_elevated = false;
  bool can_elevate = false;
  std::string detail;
  bool operator==(const PrivilegeStatus&) const = default;
};

struct InputServiceStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::uint32_t> worker_session_id;
  bool pipe_available = false;
  bool sas_available = false;
  std::string detail;
  bool operator==(const InputServiceStatus&) const = default;
};

struct RuntimeStatus {
  bool started = false;
  ComponentStatus transport;
  ComponentStatus capture;
  ComponentStatus inject;
  ComponentStatus clipboard;
  discovery::LanScanResult discovery;
  discovery::PairingStatus pairing;
  PrivilegeStatus privilege;
  InputServiceStatus input_service;
  // The ids of the paired controllers that are online (a client's, while it runs).
  std::vector<std::string> controllers_online;
};

inline constexpr const char* kTransportStoppedDetail =
    "Runtime is stopped. Start it to enable LAN discovery and shared input.";
inline constexpr const char* kClipboardOffDetail = "剪贴板同步已关闭。";
inline constexpr const char* kClipboardStoppedDetail = "剪贴板同步已开启，启动共享服务后会开始同步。";
inline constexpr const char* kClipboardRunningDetail = "剪贴板同步已开启，仅在鼠标切到远端设备后复用当前传输端口发送。";
inline constexpr const char* kClipboardLazyDetail = "剪贴板同步已开启，仅在鼠标切到远端设备后惰性发送文本/图片剪贴板。";
inline constexpr const char* kDiscoveryStoppedDetail =
    "LAN discovery is stopped. Start runtime or scan the LAN to find peers.";
inline constexpr const char* kTransportNotReady = "QUIC transport is not ready.";
inline constexpr const char* kElevatedDetail =
    "Running as root. Velto can inject input into every window of the X display.";
inline constexpr const char* kStandardUserDetail =
    "Standard user mode. Velto injects input into this session's X display; the lock screen needs the root input "
    "service.";

// "ready" with "UDP discovery is ready on {}; QUIC is ready on {} for input datagrams and clipboard
// streams.".
ComponentStatus transport_ready_status(std::uint16_t discovery_port, std::uint16_t quic_port);
// "error" with the text.
ComponentStatus error_status(std::string detail);

// The privilege record of an elevation check (an error counts as not elevated). No restart of the
// whole program as root is offered (the input service is installed through its own approval), so
// `can_elevate` is always false.
PrivilegeStatus privilege_status(const Result<bool>& elevated);

// The status of a stopped runtime: stubbed transport, capture and inject, the stopped clipboard
// text, idle discovery with the layout's port and this machine's record, an idle pairing.
RuntimeStatus stopped_runtime_status(const layout::LayoutState& layout, const discovery::LanPeer& local_peer,
                                     PrivilegeStatus privilege, InputServiceStatus input_service);

layout::Json component_status_json(const ComponentStatus& status);
layout::Json privilege_status_json(const PrivilegeStatus& status);
layout::Json input_service_status_json(const InputServiceStatus& status);
layout::Json runtime_status_json(const RuntimeStatus& status);
// The compact JSON text.
Result<std::string> serialize_runtime_status_json(const RuntimeStatus& status);

struct AppSnapshot {
  layout::LayoutState layout;
  RuntimeStatus runtime;
};
// {"layout": the front-end layout (no pairSecret), "runtime": the status}.
layout::Json app_snapshot_json(const AppSnapshot& snapshot);

}  // namespace velto::runtime
