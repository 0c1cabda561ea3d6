/*
 * Builds the status records shown to the user and turns them into JSON. The first functions fill
 * records from ports, an elevation check or a layout; the JSON writers nest, with the snapshot
 * writer calling the runtime writer, which calls one writer per part. No state is kept between
 * calls, so each result depends on the arguments alone.
 */
#include "runtime/status.hpp"

#include <fmt/format.h>

#include "discovery/pairing_request.hpp"

namespace velto::runtime {

// With ports 5000 and 5001 the text reads "UDP discovery is ready on 5000; QUIC is ready on 5001
// for input datagrams and clipboard streams."
ComponentStatus transport_ready_status(std::uint16_t discovery_port, std::uint16_t quic_port) {
  return {"ready", fmt::format("UDP discovery is ready on {}; QUIC is ready on {} for input datagrams and clipboard "
                               "streams.",
                               discovery_port, quic_port)};
}

ComponentStatus error_status(std::string detail) { return {"error", std::move(detail)}; }

PrivilegeStatus privilege_status(const Result<bool>& elevated) {
  PrivilegeStatus status;
  // The short circuit matters: a failed check holds no value, so it must not be dereferenced, and
  // it ends up as false with the standard-user text.
  status.is_elevated = elevated && *elevated;
  status.can_elevate = false;
  status.detail = status.is_elevated ? kElevatedDetail : kStandardUserDetail;
  return status;
}

// Privilege and input service do not depend on the runtime running, so the caller's records are
// passed through unchanged. The list of online controllers keeps its empty default.
RuntimeStatus stopped_runtime_status(const layout::LayoutState& layout, const discovery::LanPeer& local_peer,
                                     PrivilegeStatus privilege, InputServiceStatus input_service) {
  RuntimeStatus status;
  status.started = false;
  status.transport = {"stubbed", kTransportStoppedDetail};
  status.capture = input::capture_stopped_status();
  status.inject = input::injection_stopped_status();
  // The state is "idle" whether synchronisation is on or off; only the detail text tells the two
  // apart.
  status.clipboard = {"idle", layout.clipboardSync ? kClipboardStoppedDetail : kClipboardOffDetail};
  status.discovery.state = "idle";
  status.discovery.detail = kDiscoveryStoppedDetail;
  // This is the configured port, reported although discovery is idle.
  status.discovery.port = layout.transportPort;
  status.discovery.local_peer = local_peer;
  status.pairing.state = "idle";
  status.privilege = std::move(privilege);
  status.input_service = std::move(input_service);
  return status;
}

layout::Json component_status_json(const ComponentStatus& status) {
  layout::Json json = layout::Json::object();
  json["state"] = status.state;
  json["detail"] = status.detail;
  return json;
}

layout::Json privilege_status_json(const PrivilegeStatus& status) {
  layout::Json json = layout::Json::object();
  json["isElevated"] = status.is_elevated;
  json["canElevate"] = status.can_elevate;
  json["detail"] = status.detail;
  return json;
}

layout::Json input_service_status_json(const InputServiceStatus& status) {
  layout::Json json = layout::Json::object();
  json["installed"] = status.installed;
  json["running"] = status.running;
  // The key is written even without a worker session, as null. Session 0 therefore stays distinct
  // from no session: the first gives 0, the second null.
  json["workerSessionId"] = status.worker_session_id ? layout::Json(*status.worker_session_id) : layout::Json(nullptr);
  json["pipeAvailable"] = status.pipe_available;
  json["sasAvailable"] = status.sas_available;
  json["detail"] = status.detail;
  return json;
}

layout::Json runtime_status_json(const RuntimeStatus& status) {
  layout::Json json = layout::Json::object();
  json["started"] = status.started;
  json["transport"] = component_status_json(status.transport);
  json["capture"] = component_status_json(status.capture);
  json["inject"] = component_status_json(status.inject);
  json["clipboard"] = component_status_json(status.clipboard);
  json["discovery"] = discovery::lan_scan_result_json(status.discovery);
  json["pairing"] = discovery::pairing_status_json(status.pairing);
  json["privilege"] = privilege_status_json(status.privilege);
  json["inputService"] = input_service_status_json(status.input_service);
  json["controllersOnline"] = status.controllers_online;
  return json;
}

// A standard exception thrown while building or dumping the JSON becomes a failure carrying its
// text, so callers handle a Result here.
Result<std::string> serialize_runtime_status_json(const RuntimeStatus& status) {
  try {
    return runtime_status_json(status).dump();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

// Unlike the serializer above, this catches nothing: an exception from either part reaches the
// caller.
layout::Json app_snapshot_json(const AppSnapshot& snapshot) {
  layout::Json json = layout::Json::object();
  json["layout"] = layout::layout_state_json(snapshot.layout);
  json["runtime"] = runtime_status_json(snapshot.runtime);
  return json;
}

}  // namespace velto::runtime
