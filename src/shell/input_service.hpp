// The lock-screen input service as the main program manages it: installing, starting and deleting
// the service of velto-input-helper, finding the helper beside the program, its status for the
// front end, whether this process is elevated, and asking for approval when it is not. The
// service runs a root-owned copy of the helper that the install action makes in the install
// folder, never a file the caller names. Restarting the whole program elevated is not offered here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/elevation.hpp"
#include "platform/service_manager.hpp"

namespace velto::shell {

inline constexpr const char* kInputServiceName = "VeltoInputService";
inline constexpr const char* kInputServiceDisplayName = "Velto Lock Screen Input Service";
inline constexpr const char* kInputHelperName = "velto-input-helper";
inline constexpr const char* kInputHelperInstallDir = "/usr/local/libexec/velto";

struct InputServiceStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::uint32_t> workerSessionId;
  bool pipeAvailable = false;
  bool sasAvailable = false;
  std::string detail;
  bool operator==(const InputServiceStatus&) const = default;
};

nlohmann::ordered_json input_service_status_json(const InputServiceStatus& status);

// Whether the helper's socket of this session can be opened now (it is closed again at once). On a
// Unix socket a connect succeeds even while the worker serves another client, so a helper that is
// in use counts as available.
bool probe_helper_pipe();

// The active session of seat0 as a number; none when there is none or its id is not a number
// (logind names some sessions "c1", "c2", ...).
std::optional<std::uint32_t> active_session_number();

// What the operations reach of the system; tests pass stand-ins.
struct InputServiceContext {
  platform::ServiceManager& services;
  platform::Relauncher& relauncher;
  std::filesystem::path program;  // the running velto executable
  std::function<Result<bool>()> elevated = platform::is_process_elevated;
  std::function<bool()> pipe_probe = probe_helper_pipe;
  std::function<std::optional<std::uint32_t>()> console_session = active_session_number;
  std::function<void(const InputServiceStatus&)> record_service_notice;
  std::filesystem::path install_dir = kInputHelperInstallDir;
};

// "{step} failed: {cause}": the cause is the service manager's own account of the step of this
// platform that failed, else what the number says ("access denied", "it does not exist", ...).
std::string service_error(std::string_view step, std::uint32_t code, std::string_view failure);
// A double quote, the text with each double quote preceded by a backslash, a double quote.
std::string quote_command_arg(std::string_view text);

// The first helper candidate that exists beside the program ("velto-input-helper", then
// "resources/velto-input-helper"), else the first candidate.
Result<std::filesystem::path> locate_input_helper(const std::filesystem::path& program);

Status install_service(InputServiceContext& context, const std::filesystem::path& helper);
Status start_service(InputServiceContext& context);
Status delete_service(InputServiceContext& context);
InputServiceStatus read_input_service_status(InputServiceContext& context);

// The front end's commands. Without elevation they ask for approval and answer the approved
// action's outcome: the status it left, or its error.
Result<InputServiceStatus> install_input_service(InputServiceContext& context);
Result<InputServiceStatus> uninstall_input_service(InputServiceContext& context);
InputServiceStatus read_input_service_status_command(InputServiceContext& context);
// Not offered here: fails and changes nothing.
Status restart_as_admin(InputServiceContext& context);

// The elevated side of "--install-input-service [--helper-path P]": copies the program's own
// helper (owned by root or by the program's owner, in folders only they may write to) into the
// root-owned install folder and installs and starts the service on that copy. A `--helper-path`
// naming another file is ignored.
Status run_install_action(InputServiceContext& context, const std::optional<std::filesystem::path>& helper_path);
// "--uninstall-input-service".
Status run_uninstall_action(InputServiceContext& context);

}  // namespace velto::shell
