/*
 * Turns facts gathered by the caller and the saved devices into a diagnostic report, and readings
 * from /proc into performance samples. For the report, the devices are filtered first, because the
 * network hint is chosen from the filtered list; the text lines are then assembled from the filled
 * record, and the JSON functions copy finished records. For a sample, two /proc files are parsed
 * into one reading, which the sampler compares with the one kept from its last success. That kept
 * reading is the state shared between calls.
 */
#include "shell/diagnostics.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <thread>

#include "discovery/host_text.hpp"
#include "discovery/local_peer.hpp"
#include "platform/atomic_file.hpp"

namespace velto::shell {
namespace {

// A QUIC port of 0 counts as unset and is replaced by the port after the transport port: 47000
// gives 47001, while 65535 stays, since adding one would wrap to 0 in 16 bits. The result is
// raised to at least 1024, so a device with both ports 0 is listed with 1024.
std::uint16_t listed_quic_port(const layout::Device& device) {
  std::uint16_t port = device.quicPort;
  if (port == 0) port = device.transportPort == 65535 ? 65535 : static_cast<std::uint16_t>(device.transportPort + 1);
  return std::max<std::uint16_t>(port, 1024);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

// Which network hint applies; the page words it in its own language from this kind.
std::string network_hint_kind(const std::vector<KnownDevice>& devices, const std::vector<std::string>& controllers) {
  // Paired controllers matter just when no device is saved; with saved devices the subnet
  // comparison decides.
  if (devices.empty() && !controllers.empty()) return "pairedClient";
  if (devices.empty()) return "noDevices";
  auto is = [&](std::optional<bool> value) {
    return std::any_of(devices.begin(), devices.end(), [&](const KnownDevice& d) { return d.sameSubnet == value; });
  };
  // The order ranks the findings: one device in another subnet outweighs unknown ones, and one
  // unknown outweighs matches. Matches {true, none, false} give "otherSubnet", {true, none} give
  // "unknownSubnet", and "sameSubnet" needs every device to match.
  if (is(false)) return "otherSubnet";
  if (is(std::nullopt)) return "unknownSubnet";
  return "sameSubnet";
}

// The last return takes every kind not tested above it, so a kind added to network_hint_kind needs
// its own branch here or it is worded as the same subnet.
std::string network_hint(std::string_view kind, const std::vector<std::string>& controllers) {
  if (kind == "pairedClient")
    return "This client is paired with " + joined(controllers) + "; a client keeps its controller, not a device list.";
  if (kind == "noDevices") return "No remote devices are saved on this machine yet.";
  if (kind == "otherSubnet") {
    return "At least one saved peer appears outside this machine's local /24; routing, VLAN, AP isolation, or "
           "firewall rules may be involved.";
  }
  if (kind == "unknownSubnet") return "Some saved peer hosts are names or non-IPv4 addresses, so subnet matching could not be inferred.";
  return "Saved peer IPs appear to be on the same local /24 as this machine.";
}

std::string firewall_hint(const DiagnosticFacts& facts) {
  return "Velto adds no firewall rule on Linux. If discovery or connections drop, allow UDP " +
         std::to_string(facts.discoveryPort) + " (discovery) and UDP " + std::to_string(facts.quicPort) +
         " (QUIC) in this machine's firewall.";
}

// The empty case comes first because the value may be read only when there is one.
const char* subnet_label(std::optional<bool> same) {
  if (!same) return "subnet unknown";
  return *same ? "same /24" : "different /24";
}

const char* flag(bool value) { return value ? "true" : "false"; }

// The whole decimal number a text starts with (after blanks); none when there is none.
std::optional<std::uint64_t> read_number(std::istringstream& in) {
  std::string word;
  if (!(in >> word)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The number must fill the whole word: "12x" stops the conversion at the "x" and is refused, as
  // are a sign and a value beyond 64 bits.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<KnownDevice> collect_known_devices(const std::vector<layout::Device>& devices, const std::string& local_ip) {
  std::vector<KnownDevice> known;
  for (const layout::Device& device : devices) {
    if (device.role == "local") continue;
    // Stays empty when the match is unknown, which later selects the "unknownSubnet" hint and a
    // JSON null.
    std::optional<bool> same;
    switch (discovery::same_ipv4_subnet(local_ip, device.host)) {
      case discovery::SubnetMatch::yes: same = true; break;
      case discovery::SubnetMatch::no: same = false; break;
      case discovery::SubnetMatch::unknown: break;
    }
    // The values are matched to the fields of KnownDevice by position, so both must keep the same
    // order; the transport port lands in discoveryPort.
    known.push_back({device.name, device.host, device.role, device.online, device.inputReady, device.transportPort,
                     listed_quic_port(device), same});
  }
  return known;
}

DiagnosticInfo build_diagnostic_info(const DiagnosticFacts& facts, const std::vector<layout::Device>& devices) {
  DiagnosticInfo info;
  info.appVersion = discovery::kAppVersion;
  info.platform = "linux";
  info.role = facts.role;
  info.runtimeStarted = facts.runtimeStarted;
  info.localName = facts.localName;
  info.localIp = facts.localIp;
  info.discoveryPort = facts.discoveryPort;
  info.quicPort = facts.quicPort;
  info.peerCount = facts.peerCount;
  info.knownDevices = collect_known_devices(devices, facts.localIp);
  info.logDir = facts.logDir.string();
  std::filesystem::path config = facts.layoutPath.parent_path();
  // A layout path without a folder, such as "layout.json", has an empty parent and means the
  // current directory.
  info.configDir = config.empty() ? "." : config.string();
  info.networkHintKind = network_hint_kind(info.knownDevices, facts.pairedControllers);
  info.pairedControllers = facts.pairedControllers;
  info.networkHint = network_hint(info.networkHintKind, facts.pairedControllers);
  info.firewallHint = firewall_hint(facts);

  std::vector<std::string> lines = {
      "Velto diagnostics",
      "version: v" + info.appVersion,
      "platform: " + info.platform,
      "role: " + info.role,
      std::string("runtime: ") + (info.runtimeStarted ? "started" : "stopped"),
      "local: " + info.localName + " / " + info.localIp,
      "ports: discovery UDP " + std::to_string(info.discoveryPort) + ", QUIC " + std::to_string(info.quicPort),
      "discovery peers: " + std::to_string(info.peerCount),
      "paired controllers: " + std::to_string(facts.pairedControllers.size()) +
          (facts.pairedControllers.empty() ? "" : " (" + joined(facts.pairedControllers) + ")"),
      "privilege: " + facts.privilegeDetail,
      "input service: " + facts.inputServiceDetail,
      "log dir: " + info.logDir,
      "config dir: " + info.configDir,
      "network hint: " + info.networkHint,
      "firewall hint: " + info.firewallHint,
  };
  if (info.knownDevices.empty()) {
    lines.push_back("known devices: none");
  } else {
    lines.push_back("known devices:");
    for (const KnownDevice& d : info.knownDevices) {
      lines.push_back("- " + d.role + " " + d.name + " host=" + d.host + " online=" + flag(d.online) +
                      " inputReady=" + flag(d.inputReady) + " UDP=" + std::to_string(d.discoveryPort) +
                      " QUIC=" + std::to_string(d.quicPort) + " " + subnet_label(d.sameSubnet));
    }
  }
  // Line breaks go between the lines, so the report does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) info.report += (i == 0 ? "" : "\n") + lines[i];
  return info;
}

nlohmann::ordered_json diagnostic_info_json(const DiagnosticInfo& info) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const KnownDevice& d : info.knownDevices) {
    nlohmann::ordered_json device;
    device["name"] = d.name;
    device["host"] = d.host;
    device["role"] = d.role;
    device["online"] = d.online;
    device["inputReady"] = d.inputReady;
    device["discoveryPort"] = d.discoveryPort;
    device["quicPort"] = d.quicPort;
    // An unknown match is written as an explicit null, so the key is present for every device.
    device["sameSubnet"] = d.sameSubnet ? nlohmann::ordered_json(*d.sameSubnet) : nlohmann::ordered_json(nullptr);
    devices.push_back(std::move(device));
  }
  nlohmann::ordered_json json;
  json["report"] = info.report;
  json["appVersion"] = info.appVersion;
  json["platform"] = info.platform;
  json["role"] = info.role;
  json["runtimeStarted"] = info.runtimeStarted;
  json["localName"] = info.localName;
  json["localIp"] = info.localIp;
  json["discoveryPort"] = info.discoveryPort;
  json["quicPort"] = info.quicPort;
  json["peerCount"] = info.peerCount;
  json["knownDevices"] = std::move(devices);
  json["logDir"] = info.logDir;
  json["configDir"] = info.configDir;
  json["networkHint"] = info.networkHint;
  json["firewallHint"] = info.firewallHint;
  json["networkHintKind"] = info.networkHintKind;
  json["pairedControllers"] = info.pairedControllers;
  return json;
}

nlohmann::ordered_json performance_sample_json(const PerformanceSample& sample) {
  nlohmann::ordered_json json;
  json["timestampMs"] = sample.timestampMs;
  json["appCpuPercent"] = sample.appCpuPercent;
  json["appMemoryMb"] = sample.appMemoryMb;
  json["transportPackets"] = sample.transportPackets;
  json["inputEvents"] = sample.inputEvents;
  json["clipboardPackets"] = sample.clipboardPackets;
  return json;
}

Result<std::uint64_t> parse_proc_stat_cpu_time(std::string_view stat, long ticks_per_second) {
  // The command name is in parentheses and may itself hold ")" or blanks: read after the last ")".
  std::size_t close = stat.rfind(')');
  // The tick rate is a divisor below, and sysconf answers -1 on failure, so zero and negative
  // rates are refused here.
  if (close == std::string_view::npos || ticks_per_second <= 0) return fail("read /proc/self/stat failed: malformed");
  std::istringstream in(std::string(stat.substr(close + 1)));
  std::string skipped;
  // The first word after the name is field 3, so eleven words are skipped and the stream stands at
  // field 14, the user time, with the system time next.
  for (int field = 3; field <= 13; ++field) {  // state ... cmajflt
    if (!(in >> skipped)) return fail("read /proc/self/stat failed: malformed");
  }
  auto user = read_number(in);
  auto system = read_number(in);
  if (!user || !system) return fail("read /proc/self/stat failed: malformed");
  const auto ticks = *user + *system;
  // Multiplying before dividing keeps fractions of a second: 250 user and 50 system ticks at 100
  // per second give 30,000,000 units, which is 3 s.
  return ticks * 10'000'000ULL / static_cast<std::uint64_t>(ticks_per_second);
}

Result<std::uint64_t> parse_proc_statm_memory(std::string_view statm, long page_size) {
  std::istringstream in{std::string(statm)};
  // The total size is not used, but it must be read to reach the resident pages: with 2560 of them
  // and 4096-byte pages the answer is 10,485,760 bytes.
  auto size = read_number(in);
  auto resident = read_number(in);
  if (!size || !resident || page_size <= 0) return fail("read /proc/self/statm failed: malformed");
  return *resident * static_cast<std::uint64_t>(page_size);
}

Result<ProcessReading> read_process_reading() {
  auto stat = platform::read_whole_file("/proc/self/stat");
  auto statm = platform::read_whole_file("/proc/self/statm");
  if (!stat || !statm) return fail("read /proc/self failed");
  auto cpu = parse_proc_stat_cpu_time(*stat, ::sysconf(_SC_CLK_TCK));
  if (!cpu) return cpu.failure();
  auto memory = parse_proc_statm_memory(*statm, ::sysconf(_SC_PAGESIZE));
  if (!memory) return memory.failure();
  return ProcessReading{*cpu, *memory};
}

PerformanceSample ProcessSampler::sample(const Result<ProcessReading>& reading, std::chrono::steady_clock::time_point now,
                                         std::chrono::system_clock::time_point wall, unsigned processors,
                                         PacketCounts counts) {
  PerformanceSample sample;
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  // A wall clock set before 1970 gives a negative count, which would turn into a huge number when
  // made unsigned.
  sample.timestampMs = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  sample.transportPackets = counts.transport;
  sample.inputEvents = counts.input;
  sample.clipboardPackets = counts.clipboard;
  // Leaves before the kept reading is touched, so the next success measures from the last good
  // one; the time and the packet counts are already filled in.
  if (!reading) return sample;
  // Comparing with the kept reading and replacing it happen in one update, so each difference is
  // taken against the very reading it replaces. The first successful sample has nothing to compare
  // with and gives 0.
  double share = previous_.update([&](std::optional<Previous>& previous) {
    double result = 0;
    if (previous) {
      // Elapsed time is put in 100 ns units to match the processor time, and comes from the steady
      // clock so that a change of the wall clock does not distort it.
      double elapsed = std::chrono::duration<double>(now - previous->at).count() * 10'000'000.0;
      // The times are unsigned, so a reading no greater than the kept one counts as 0 instead of
      // wrapping round.
      std::uint64_t used =
          reading->cpu_time_100ns > previous->cpu_time_100ns ? reading->cpu_time_100ns - previous->cpu_time_100ns : 0;
      // The share is of all processors together: 5,000,000 units used in 1 s on 4 processors are
      // 12.5 percent. The count is raised to 1 because hardware_concurrency may answer 0.
      if (elapsed > 0) result = static_cast<double>(used) / elapsed / std::max(processors, 1u) * 100.0;
    }
    previous = Previous{reading->cpu_time_100ns, now};
    return result;
  });
  // Processor time advances in whole ticks, so a very short interval can compute to more than 100:
  // one 10 ms tick within 5 ms on one processor would be 200.
  sample.appCpuPercent = std::clamp(share, 0.0, 100.0);
  double memory = static_cast<double>(reading->memory_bytes) / 1024.0 / 1024.0;
  sample.appMemoryMb = memory > 0 ? memory : 0;
  return sample;
}

PerformanceSample sample_process_performance(PacketCounts counts) {
  // One sampler lives as long as the process, so each call measures since the last successful call
  // from anywhere in the program, and separate callers shorten each other's intervals.
  static ProcessSampler sampler;
  return sampler.sample(read_process_reading(), std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                        std::thread::hardware_concurrency(), counts);
}

}  // namespace velto::shell
