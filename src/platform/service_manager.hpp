// A small service manager standing in for the system's: services with a name, a display name and a
// command line, created, reconfigured, started, stopped, deleted and queried. Failures are numbers
// the callers tell apart (exists, does not exist, already running, marked for deletion, access
// denied) and, for the text, the step of this platform that failed with its cause. Linux has no
// such manager, so the stand-in keeps a systemd unit per service where systemd runs, and elsewhere
// one record per service in a root-owned folder (made with its parents as needed), running the
// service as a process of its own (deleting a running service marks it and asks it to stop; it
// counts as gone at once, and its records go once its process has ended). Every state reads the
// same to root and to other users.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velto::platform {

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorGeneric = 1;  // any other failure of the stand-in

enum class ServiceState { Stopped, Running };

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string command_line;  // the executable's path in double quotes, then its arguments
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Each answers 0 on success, else one of the numbers above.
  virtual std::uint32_t create_service(const ServiceConfig& config) = 0;
  virtual std::uint32_t change_service_config(const ServiceConfig& config) = 0;
  virtual std::uint32_t start_service(const std::string& name) = 0;  // not waited for
  virtual std::uint32_t stop_service(const std::string& name) = 0;   // asked, not waited for
  virtual std::uint32_t delete_service(const std::string& name) = 0;
  virtual std::uint32_t query_service(const std::string& name, ServiceState& state) = 0;
  // The step of this platform that made the last call fail, with its cause ("create
  // /var/lib/velto: Permission denied"); empty when the number says all there is.
  virtual std::string last_failure() const { return {}; }
};

inline constexpr const char* kServiceRecordDir = "/var/lib/velto/services";

// The process records: "{name}.service" (the display name and the command line), "{name}.pid"
// (written at the start, readable by everyone: the pid, the process's start time in clock ticks
// since boot, its program and the boot's id) and "{name}.deleted" (a deleted service whose process
// has not ended yet). The service runs while the process with that pid has that start time (field
// 22 of /proc/{pid}/stat) and, where this user may read it, that program; where /proc hides other
// users' processes (hidepid), while a process with that pid exists in the boot that wrote the record.
// "{name}.lock" is held (flock) by the service and every process it starts, through a descriptor
// they inherit: while it is held the service runs, and a stop or a deletion ends the process groups
// of its holders even when the pid file is gone or names another process. A pid file that cannot be
// written fails the start and ends what it started. `proc_dir` stands for /proc in tests.
std::unique_ptr<ServiceManager> make_process_service_manager(std::filesystem::path record_dir = kServiceRecordDir,
                                                             std::filesystem::path proc_dir = "/proc");

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// The unit "{name}.service" with the display name as its description and the command line as
// ExecStart; the tree ships the input service's unit in this form.
std::string systemd_unit_text(const ServiceConfig& config);
std::unique_ptr<ServiceManager> make_systemd_service_manager(std::filesystem::path unit_dir = kSystemdUnitDir);

// systemd's units when systemd runs this machine, else the process records.
std::unique_ptr<ServiceManager> make_system_service_manager();

}  // namespace velto::platform
