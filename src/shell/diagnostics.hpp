// What the settings view shows when machines do not find or reach each other (a report of this
// machine's role, addresses, ports, state and saved devices, with a network and a firewall hint),
// and the performance sample of this process for the performance monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "layout/records.hpp"

namespace velto::shell {

struct KnownDevice {
  std::string name;
  std::string host;
  std::string role;
  bool online = false;
  bool inputReady = false;
  std::uint16_t discoveryPort = 0;
  std::uint16_t quicPort = 0;
  std::optional<bool> sameSubnet;  // none when either address is not IPv4
  bool operator==(const KnownDevice&) const = default;
};

// What the report is made of, read from the layout and the runtime status by the caller.
struct DiagnosticFacts {
  std::string role;
  bool runtimeStarted = false;
  std::string localName;
  std::string localIp;
  std::uint16_t discoveryPort = 0;
  std::uint16_t quicPort = 0;
  std::size_t peerCount = 0;
  std::vector<std::string> pairedControllers;  // each "name / address" of a controller this client is paired with
  std::string privilegeDetail;
  std::string inputServiceDetail;
  std::filesystem::path logDir;
  std::filesystem::path layoutPath;  // its folder is the configuration folder
};

struct DiagnosticInfo {
  std::string report;
  std::string appVersion;
  std::string platform;
  std::string role;
  bool runtimeStarted = false;
  std::string localName;
  std::string localIp;
  std::uint16_t discoveryPort = 0;
  std::uint16_t quicPort = 0;
  std::size_t peerCount = 0;
  std::vector<KnownDevice> knownDevices;
  std::string logDir;
  std::string configDir;
  std::string networkHint;
  std::string firewallHint;
  // The network hint's kind ("pairedClient", "noDevices", "otherSubnet", "unknownSubnet",
  // "sameSubnet") and the controllers it names, for the page to word in its language.
  std::string networkHintKind;
  std::vector<std::string> pairedControllers;
};

// Every device but the one whose role is "local", in layout order.
std::vector<KnownDevice> collect_known_devices(const std::vector<layout::Device>& devices, const std::string& local_ip);
DiagnosticInfo build_diagnostic_info(const DiagnosticFacts& facts, const std::vector<layout::Device>& devices);
nlohmann::ordered_json diagnostic_info_json(const DiagnosticInfo& info);

struct PerformanceSample {
  std::uint64_t timestampMs = 0;
  double appCpuPercent = 0;
  double appMemoryMb = 0;
  std::uint64_t transportPackets = 0;
  std::uint64_t inputEvents = 0;
  std::uint64_t clipboardPackets = 0;
  bool operator==(const PerformanceSample&) const = default;
};
nlohmann::ordered_json performance_sample_json(const PerformanceSample& sample);

struct PacketCounts {
  std::uint64_t transport = 0;
  std::uint64_t input = 0;
  std::uint64_t clipboard = 0;
};

// This process's processor time (user plus system, in 100 ns units) and resident memory in bytes.
struct ProcessReading {
  std::uint64_t cpu_time_100ns = 0;
  std::uint64_t memory_bytes = 0;
};
// From the text of /proc/self/stat (utime and stime after the command name) and the clock ticks
// per second.
Result<std::uint64_t> parse_proc_stat_cpu_time(std::string_view stat, long ticks_per_second);
// From the text of /proc/self/statm (resident pages) and the page size.
Result<std::uint64_t> parse_proc_statm_memory(std::string_view statm, long page_size);
// Both of this process, read now.
Result<ProcessReading> read_process_reading();

// The processor share since the previous successful sample, shared by every caller.
class ProcessSampler {
 public:
  // A failed reading gives share and memory 0 and leaves the interval running on.
  PerformanceSample sample(const Result<ProcessReading>& reading, std::chrono::steady_clock::time_point now,
                           std::chrono::system_clock::time_point wall, unsigned processors, PacketCounts counts);

 private:
  struct Previous {
    std::uint64_t cpu_time_100ns = 0;
    std::chrono::steady_clock::time_point at;
  };
  Guarded<std::optional<Previous>> previous_;
};

// A sample of this process with the process-wide sampler.
PerformanceSample sample_process_performance(PacketCounts counts);

}  // namespace velto::shell
