// A small service manager standing in for the system's: services with a name, a display name and a
// command line, created, reconfigured, started, stopped, deleted and queried. Failures are the
// Windows error numbers the callers' texts carry. Linux has no such manager, so the stand-in keeps
// a systemd unit per service where systemd runs, and elsewhere one record per service in a
// root-owned folder, running the service as a process of its own (deleting a running service
// marks it and asks it to stop; it is gone once its process ends).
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
  // Each answers 0 on success, else a Windows error number.
  virtual std::uint32_t create_service(const ServiceConfig& config) = 0;
  virtual std::uint32_t change_service_config(const ServiceConfig& config) = 0;
  virtual std::uint32_t start_service(const std::string& name) = 0;  // not waited for
  virtual std::uint32_t stop_service(const std::string& name) = 0;   // asked, not waited for
  virtual std::uint32_t delete_service(const std::string& name) = 0;
  virtual std::uint32_t query_service(const std::string& name, ServiceState& state) = 0;
};

inline constexpr const char* kServiceRecordDir = "/var/lib/velto/services";

std::unique_ptr<ServiceManager> make_process_service_manager(std::filesystem::path record_dir = kServiceRecordDir);

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// The unit "{name}.service" with the display name as its description and the command line as
// ExecStart; the tree ships the input service's unit in this form.
std::string systemd_unit_text(const ServiceConfig& config);
std::unique_ptr<ServiceManager> make_systemd_service_manager(std::filesystem::path unit_dir = kSystemdUnitDir);

// systemd's units when systemd runs this machine, else the process records.
std::unique_ptr<ServiceManager> make_system_service_manager();

}  // namespace velto::platform
