/*
 * Installs, starts, removes and reports on the lock-screen input service, working through the
 * service manager, relauncher and hooks held in the context passed to it. Installing and
 * uninstalling each have two routes: an elevated process acts itself, while another asks the
 * relauncher to run the program with a matching flag and waits for its answer. Both routes then
 * read the status afresh and hand it to the notice hook, so what is reported comes from the
 * manager and not from the action. The elevated install checks the helper and its folders, copies
 * it into a root-owned folder, registers that copy and only then starts it.
 */
#include "shell/input_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "input/helper_pipe.hpp"
#include "platform/atomic_file.hpp"
#include "platform/session.hpp"

namespace velto::shell {
namespace {

using platform::kErrorServiceAlreadyRunning;
using platform::kErrorServiceDoesNotExist;
using platform::kErrorServiceExists;
using platform::kErrorServiceMarkedForDelete;

// Detail texts for the states that read_input_service_status can tell apart. When the query itself
// fails, detail carries the service_error text instead.
constexpr const char* kNotInstalled = "Lock-screen input service is not installed.";
constexpr const char* kNotRunning = "Lock-screen input service is installed but not running.";
constexpr const char* kPipeAvailable = "Lock-screen input service is running and the worker pipe is available.";
constexpr const char* kPipeWaiting = "Lock-screen input service is running; waiting for the session worker pipe.";

// A failed query counts as not elevated, so the caller takes the relaunch route instead of trying
// privileged work directly.
bool is_elevated(InputServiceContext& context) {
  Result<bool> elevated = context.elevated();
  return elevated && *elevated;
}

// The text of a failed call of the service manager, naming the step as this platform takes it.
std::string failed(InputServiceContext& context, std::string_view step, std::uint32_t code) {
  // The manager's last_failure() is read here, so this has to run before another manager call
  // follows the failed one.
  return service_error(std::string(step) + " " + kInputServiceName, code, context.services.last_failure());
}

// The hook is empty unless the context's creator sets it, and calling an empty std::function would
// throw.
void record(InputServiceContext& context, const InputServiceStatus& status) {
  if (context.record_service_notice) context.record_service_notice(status);
}

// Only root, and the owner of the running program, may change the file or any folder above it (a
// sticky folder keeps others from replacing their entries). The program's owner may: the approval
// already runs that owner's program as root.
Status check_install_source(const std::filesystem::path& path, uid_t program_owner) {
  auto unsafe = [&](const std::string& why) { return fail("input helper " + path.string() + " is not safe to install: " + why); };
  auto trusted = [&](uid_t owner) { return owner == 0 || owner == program_owner; };
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link fails the regular-file test below. The
  // install action passes a canonical path, in which links are already resolved.
  if (lstat(path.c_str(), &info) != 0) return unsafe(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return unsafe("not a regular file");
  // Mode 0755 passes; 0775 is refused for its group write bit, whoever owns the file.
  if (!trusted(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafe("others than root may change it");
  // Whoever can write to a folder can replace what lies in it, so each parent is checked too. The
  // end test comes after the checks, so the root folder is included; it is also needed to stop, as
  // the root's parent path is the root itself.
  for (std::filesystem::path folder = path.parent_path();; folder = folder.parent_path()) {
    if (stat(folder.c_str(), &info) != 0) return unsafe(std::strerror(errno));
    // A folder of mode 1777 passes this test because of its sticky bit, while 0777 does not.
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
    if (!trusted(info.st_uid) || others_write) return unsafe("others than root may write to " + folder.string());
    if (folder == folder.root_path() || folder.empty()) break;
  }
  return success();
}

// The owner of the running program's file; root when it cannot be read.
uid_t program_owner(const std::filesystem::path& program) {
  // With 0 as the fallback, check_install_source accepts root as the only owner.
  struct stat info {};
  return stat(program.c_str(), &info) == 0 ? info.st_uid : 0;
}

// Creating a folder that already exists is no error, so a repeated install passes through here.
// The result of setting the mode is not consulted: the lstat below judges what is really there,
// and refuses a link in place of the folder or an owner other than root.
Status prepare_install_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail("create " + dir.string() + ": " + error.message());
  std::filesystem::permissions(dir, std::filesystem::perms(0755), error);
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("install folder " + dir.string() + " is not a folder that only root may change");
  }
  return success();
}

}  // namespace

bool probe_helper_pipe() { return input::open_helper_pipe().ok(); }

// Nine digits at most keep the sum within 32 bits, since 999999999 is below 4294967295. The id
// "12" gives 1 * 10 + 2 = 12, while "c1" gives none at its first character.
std::optional<std::uint32_t> active_session_number() {
  std::optional<platform::ActiveSession> session = platform::make_logind_session_provider()->active_session();
  if (!session || session->id.empty() || session->id.size() > 9) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : session->id) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number;
}

// The ordered JSON type keeps the keys in the order written here. A missing session is written as
// null, so the key is present either way.
nlohmann::ordered_json input_service_status_json(const InputServiceStatus& status) {
  nlohmann::ordered_json json;
  json["installed"] = status.installed;
  json["running"] = status.running;
  json["workerSessionId"] = status.workerSessionId ? nlohmann::ordered_json(*status.workerSessionId) : nullptr;
  json["pipeAvailable"] = status.pipeAvailable;
  json["sasAvailable"] = status.sasAvailable;
  json["detail"] = status.detail;
  return json;
}

// The manager's own text wins, and the code is translated only when that text is empty. With no
// text, the step "create the service X" and kErrorServiceExists give "create the service X failed:
// it already exists".
std::string service_error(std::string_view step, std::uint32_t code, std::string_view failure) {
  std::string cause(failure);
  if (cause.empty()) {
    switch (code) {
      case platform::kErrorAccessDenied: cause = "access denied"; break;
      case kErrorServiceAlreadyRunning: cause = "it already runs"; break;
      case kErrorServiceDoesNotExist: cause = "it does not exist"; break;
      case kErrorServiceMarkedForDelete: cause = "it is being deleted"; break;
      case kErrorServiceExists: cause = "it already exists"; break;
      default: cause = "error " + std::to_string(code); break;
    }
  }
  return std::string(step) + " failed: " + cause;
}

std::string quote_command_arg(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Success does not mean that the file exists: with neither candidate present the first is
// returned, so that the caller's error can name a path. Callers therefore test for existence
// themselves. A candidate that cannot be examined counts as absent.
Result<std::filesystem::path> locate_input_helper(const std::filesystem::path& program) {
  if (program.empty()) return fail("failed to locate current exe: no path");
  if (!program.has_parent_path()) return fail("current exe has no parent directory");
  const std::filesystem::path folder = program.parent_path();
  const std::filesystem::path candidates[] = {folder / kInputHelperName, folder / "resources" / kInputHelperName};
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return candidates[0];
}

// Registers the service or, if the name is taken, points the existing one at this helper, so
// installing again is allowed. It does not start anything; run_install_action does that next.
Status install_service(InputServiceContext& context, const std::filesystem::path& helper) {
  std::error_code missing;
  if (!std::filesystem::exists(helper, missing)) return fail("input helper binary does not exist: " + helper.string());
  const platform::ServiceConfig config{kInputServiceName, kInputServiceDisplayName,
                                       quote_command_arg(helper.string()) + " --service"};
  std::uint32_t code = context.services.create_service(config);
  if (code == kErrorServiceExists) {
    code = context.services.change_service_config(config);
    // The service existed a moment ago, so these codes mean it was removed, or marked for removal,
    // between the two calls.
    if (code == kErrorServiceDoesNotExist || code == kErrorServiceMarkedForDelete) {
      return fail(failed(context, "open for reconfiguring the service", code));
    }
    if (code != 0) return fail(failed(context, "reconfigure the service", code));
    return success();
  }
  if (code != 0) return fail(failed(context, "create the service", code));
  return success();
}

// A service that already runs counts as started, which lets a repeated install succeed.
Status start_service(InputServiceContext& context) {
  const std::uint32_t code = context.services.start_service(kInputServiceName);
  if (code == 0 || code == kErrorServiceAlreadyRunning) return success();
  if (code == kErrorServiceDoesNotExist || code == kErrorServiceMarkedForDelete) {
    return fail(failed(context, "open for starting the service", code));
  }
  return fail(failed(context, "start the service", code));
}

// A missing service is success at either step, so uninstalling twice does no harm. Other failures
// of the stop are passed over, and the delete's answer decides.
Status delete_service(InputServiceContext& context) {
  std::uint32_t code = context.services.stop_service(kInputServiceName);  // asked, not waited for
  if (code == kErrorServiceDoesNotExist) return success();
  code = context.services.delete_service(kInputServiceName);
  if (code == 0 || code == kErrorServiceDoesNotExist) return success();
  return fail(failed(context, "delete the service", code));
}

// Starts with everything false and fills in fields as each question is answered, returning early
// with a detail text. A service marked for deletion is reported as not installed.
InputServiceStatus read_input_service_status(InputServiceContext& context) {
  InputServiceStatus status;
  platform::ServiceState state = platform::ServiceState::Stopped;
  const std::uint32_t code = context.services.query_service(kInputServiceName, state);
  if (code == kErrorServiceDoesNotExist || code == kErrorServiceMarkedForDelete) {
    status.detail = kNotInstalled;
    return status;
  }
  // An unanswered query leaves installed false, so detail is what distinguishes this case from a
  // missing service.
  if (code != 0) {
    status.detail = failed(context, "read the status of the service", code);
    return status;
  }
  status.installed = true;
  if (state != platform::ServiceState::Running) {
    status.detail = kNotRunning;
    return status;
  }
  status.running = true;
  // The pipe and the session are asked about only while the service runs. An empty probe counts as
  // no pipe, an empty session hook as no session.
  status.pipeAvailable = context.pipe_probe && context.pipe_probe();
  if (context.console_session) status.workerSessionId = context.console_session();
  status.sasAvailable = false;  // no secure attention sequence on this platform
  status.detail = status.pipeAvailable ? kPipeAvailable : kPipeWaiting;
  return status;
}

// The helper is located before the routes part, so an unusable program path fails without asking
// for approval. Failures return before the notice hook is reached.
Result<InputServiceStatus> install_input_service(InputServiceContext& context) {
  Result<std::filesystem::path> helper = locate_input_helper(context.program);
  if (!helper) return helper.failure();
  if (is_elevated(context)) {
    if (Status installed = run_install_action(context, std::nullopt); !installed) return installed.failure();
    InputServiceStatus status = read_input_service_status(context);
    record(context, status);
    return status;
  }
  // The approved copy has done its work when the relaunch answers: the status is its outcome.
  Status relaunched = context.relauncher.relaunch_elevated({"--install-input-service", "--helper-path", helper->string()});
  if (!relaunched) return relaunched.failure();
  InputServiceStatus status = read_input_service_status(context);
  record(context, status);
  return status;
}

// Needs no helper path, so uninstalling works even when the helper beside the program is gone.
Result<InputServiceStatus> uninstall_input_service(InputServiceContext& context) {
  if (is_elevated(context)) {
    if (Status deleted = delete_service(context); !deleted) return deleted.failure();
    InputServiceStatus status = read_input_service_status(context);
    record(context, status);
    return status;
  }
  Status relaunched = context.relauncher.relaunch_elevated({"--uninstall-input-service"});
  if (!relaunched) return relaunched.failure();
  InputServiceStatus status = read_input_service_status(context);
  record(context, status);
  return status;
}

// Differs from read_input_service_status in passing the result to the notice hook; the install and
// uninstall commands do both steps themselves.
InputServiceStatus read_input_service_status_command(InputServiceContext& context) {
  InputServiceStatus status = read_input_service_status(context);
  record(context, status);
  return status;
}

Status restart_as_admin(InputServiceContext&) {
  return fail("restarting Velto as administrator is not available on this platform");
}

Status run_install_action(InputServiceContext& context, const std::optional<std::filesystem::path>&) {
  // The caller's --helper-path is never used: a user could name any program of theirs there.
  Result<std::filesystem::path> located = locate_input_helper(context.program);
  if (!located) return located.failure();
  std::error_code error;
  if (!std::filesystem::exists(*located, error)) return fail("input helper binary does not exist: " + located->string());
  // Links are resolved first, so that the ownership checks walk the folders the file really lies
  // in.
  const std::filesystem::path helper = std::filesystem::canonical(*located, error);
  if (error) return fail("input helper binary does not exist: " + located->string());
  if (Status safe = check_install_source(helper, program_owner(context.program)); !safe) return safe;
  if (Status dir = prepare_install_dir(context.install_dir); !dir) return dir;
  // Cleared so that the message below cannot report an error left by an earlier call.
  errno = 0;
  const std::optional<std::string> bytes = platform::read_whole_file(helper);
  if (!bytes) return fail("read " + helper.string() + ": " + std::strerror(errno));
  const std::filesystem::path copy = context.install_dir / kInputHelperName;
  if (Status copied = platform::replace_file(copy, *bytes, 0755); !copied) {
    return fail("copy input helper to " + copy.string() + ": " + copied.error());
  }
  // The service is registered on the copy, so replacing the file beside the program later does not
  // change what it runs. Starting comes last because the manager must know the service first.
  if (Status installed = install_service(context, copy); !installed) return installed;
  return start_service(context);
}

Status run_uninstall_action(InputServiceContext& context) { return delete_service(context); }

}  // namespace velto::shell
