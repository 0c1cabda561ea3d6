/*
 * Checks the diagnostics report and the performance sampling, using fixed inputs for all but the
 * last test. Facts about the machine and the saved devices go through build_diagnostic_info, whose
 * result is compared as text and again as JSON. Text in the format of /proc is parsed into
 * processor time and memory, and ProcessSampler turns successive readings into a percentage, so
 * the order of its calls matters. The last test samples the running process itself, with a thread
 * kept busy.
 */
#include "shell/diagnostics.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

// A quic of 0 stands for a device with no QUIC port of its own. Fields not set here, such as
// online, keep their defaults.
layout::Device device(std::string name, std::string host, std::string role, std::uint16_t transport,
                      std::uint16_t quic) {
  layout::Device d;
  d.name = std::move(name);
  d.host = std::move(host);
  d.role = std::move(role);
  d.transportPort = transport;
  d.quicPort = quic;
  return d;
}

// A complete baseline that tests copy and then change in single fields. It includes a paired
// controller, which affects the network hint when no devices are saved.
DiagnosticFacts facts() {
  DiagnosticFacts f;
  f.role = "server";
  f.runtimeStarted = true;
  f.localName = "desk";
  f.localIp = "192.168.1.10";
  f.discoveryPort = 47833;
  f.quicPort = 47834;
  f.peerCount = 2;
  f.pairedControllers = {"office / 192.168.1.2"};
  f.privilegeDetail = "standard user";
  f.inputServiceDetail = "not installed";
  f.logDir = "/home/u/.local/state/com.qorin.velto/logs";
  f.layoutPath = "/home/u/.config/com.qorin.velto/layout.json";
  return f;
}

TEST(Diagnostics, ReportsEverySavedRemoteDevice) {
  std::vector<layout::Device> devices = {
      device("laptop", "192.168.1.20:47833", "client", 47833, 0),
      device("desk", "192.168.1.10", "local", 47833, 47834),
      device("tv", "tv.lan", "Local", 65535, 0),
      device("old", "10.0.0.5 / 192.168.1.30", "client", 47833, 500),
  };
  devices[0].online = true;
  DiagnosticInfo info = build_diagnostic_info(facts(), devices);
  EXPECT_EQ(info.report,
            "Velto diagnostics\n"
            "version: v0.9.13-beta.99\n"
            "platform: linux\n"
            "role: server\n"
            "runtime: started\n"
            "local: desk / 192.168.1.10\n"
            "ports: discovery UDP 47833, QUIC 47834\n"
            "discovery peers: 2\n"
            "paired controllers: 1 (office / 192.168.1.2)\n"
            "privilege: standard user\n"
            "input service: not installed\n"
            "log dir: /home/u/.local/state/com.qorin.velto/logs\n"
            "config dir: /home/u/.config/com.qorin.velto\n"
            "network hint: At least one saved peer appears outside this machine's local /24; routing, VLAN, AP "
            "isolation, or firewall rules may be involved.\n"
            "firewall hint: Velto adds no firewall rule on Linux. If discovery or connections drop, allow UDP 47833 "
            "(discovery) and UDP 47834 (QUIC) in this machine's firewall.\n"
            "known devices:\n"
            "- client laptop host=192.168.1.20:47833 online=true inputReady=false UDP=47833 QUIC=47834 same /24\n"
            "- Local tv host=tv.lan online=false inputReady=false UDP=65535 QUIC=65535 subnet unknown\n"
            "- client old host=10.0.0.5 / 192.168.1.30 online=false inputReady=false UDP=47833 QUIC=1024 different /24");

  auto json = diagnostic_info_json(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order is compared as well as the names. It is not alphabetical, so the JSON object must
  // keep its keys in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"report", "appVersion", "platform", "role", "runtimeStarted", "localName",
                                            "localIp", "discoveryPort", "quicPort", "peerCount", "knownDevices",
                                            "logDir", "configDir", "networkHint", "firewallHint",
                                            "networkHintKind", "pairedControllers"}));
  // A host given as a name has no known subnet, which is null here rather than false, so it can be
  // told from a different /24.
  EXPECT_EQ(json["knownDevices"][1].dump(),
            R"({"name":"tv","host":"tv.lan","role":"Local","online":false,"inputReady":false,"discoveryPort":65535,)"
            R"("quicPort":65535,"sameSubnet":null})");
}

TEST(Diagnostics, ChoosesTheNetworkHintAndTheConfigFolder) {
  struct Case {
    std::vector<layout::Device> devices;
    std::string local_ip;
    std::string kind;
    std::string hint;
  };
  // One unknown subnet outweighs a matching one, as in the third row. In the last row it is the
  // local address that is not IPv4, so even a plain IPv4 peer cannot be compared.
  const std::vector<Case> cases = {
      {{}, "192.168.1.10", "noDevices", "No remote devices are saved on this machine yet."},
      {{device("a", "192.168.1.2", "client", 1, 0), device("b", "192.168.1.3", "server", 1, 0)},
       "192.168.1.10",
       "sameSubnet",
       "Saved peer IPs appear to be on the same local /24 as this machine."},
      {{device("a", "192.168.1.2", "client", 1, 0), device("b", "laptop", "client", 1, 0)},
       "192.168.1.10",
       "unknownSubnet",
       "Some saved peer hosts are names or non-IPv4 addresses, so subnet matching could not be inferred."},
      {{device("a", "192.168.1.2", "client", 1, 0)},
       "fe80::1",
       "unknownSubnet",
       "Some saved peer hosts are names or non-IPv4 addresses, so subnet matching could not be inferred."},
  };
  for (const Case& c : cases) {
    DiagnosticFacts f = facts();
    // The baseline's controller would turn the hint of the first row, which has no devices, into
    // pairedClient.
    f.pairedControllers.clear();
    f.localIp = c.local_ip;
    const DiagnosticInfo info = build_diagnostic_info(f, c.devices);
    EXPECT_EQ(info.networkHint, c.hint);
    EXPECT_EQ(info.networkHintKind, c.kind);
  }
  // A paired client saves no device: its hint names the controller.
  const DiagnosticInfo paired = build_diagnostic_info(facts(), {});
  EXPECT_EQ(paired.networkHint,
            "This client is paired with office / 192.168.1.2; a client keeps its controller, not a device list.");
  EXPECT_EQ(paired.networkHintKind, "pairedClient");
  EXPECT_EQ(paired.pairedControllers, std::vector<std::string>{"office / 192.168.1.2"});
  DiagnosticFacts bare = facts();
  // A path without a folder part must give the current folder, not an empty configDir.
  bare.layoutPath = "layout.json";
  DiagnosticInfo info = build_diagnostic_info(bare, {});
  EXPECT_EQ(info.configDir, ".");
  EXPECT_TRUE(info.report.ends_with("\nknown devices: none"));
}

TEST(PerformanceSample, ReadsProcFixtures) {
  // The command name holds spaces and parentheses of its own, so fields can only be counted after
  // the last closing one. User time 250 and system time 50 add up to the 300 ticks.
  const std::string stat =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 4 0 12345 1000000 2000 rest";
  auto cpu = parse_proc_stat_cpu_time(stat, 100);
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_EQ(*cpu, 300u * 100'000u) << "300 ticks of 10 ms";
  // A name that is never closed and a line that ends before the time fields are both errors, not a
  // time of zero.
  EXPECT_FALSE(parse_proc_stat_cpu_time("4242 (velto", 100));
  EXPECT_FALSE(parse_proc_stat_cpu_time("4242 (velto) S 1 2", 100));

  auto memory = parse_proc_statm_memory("90000 38400 1000 10 0 5000 0\n", 4096);
  ASSERT_TRUE(memory);
  // The second field, resident pages, is the one used: 38400 pages of 4096 bytes, which is 150
  // MiB.
  EXPECT_EQ(*memory, 157'286'400u);
  EXPECT_FALSE(parse_proc_statm_memory("90000", 4096));
}

TEST(PerformanceSample, SharesTheProcessorTimeSinceThePreviousSample) {
  ProcessSampler sampler;
  // Intervals come from the steady clock and the timestamp from the wall clock, so wall can stay
  // the same through the calls while the percentages still change.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  const auto wall = std::chrono::system_clock::time_point{} + 1'700'000'000'123ms;
  ProcessReading reading{5'000'000, 157'286'400};

  PerformanceSample first = sampler.sample(reading, start, wall, 8, {1, 2, 3});
  EXPECT_EQ(first, (PerformanceSample{1'700'000'000'123, 0, 150, 1, 2, 3})) << "the first sample has no interval";

  reading.cpu_time_100ns += 10'000'000;  // one second busy on one processor of eight
  // One second of processor time over one second on eight processors is 1/8, or 12.5 percent.
  EXPECT_DOUBLE_EQ(sampler.sample(reading, start + 1s, wall, 8, {}).appCpuPercent, 12.5);

  // A failed reading leaves the interval running on.
  PerformanceSample failed = sampler.sample(Result<ProcessReading>(fail("gone")), start + 2s, wall, 8, {4, 5, 6});
  // Processor share and memory drop to 0, but the timestamp and the packet and event counters are
  // still filled in.
  EXPECT_EQ(failed, (PerformanceSample{1'700'000'000'123, 0, 0, 4, 5, 6}));
  reading.cpu_time_100ns += 20'000'000;
  // The last good reading was at one second, so two seconds of processor time are set against two
  // seconds on one processor.
  EXPECT_DOUBLE_EQ(sampler.sample(reading, start + 3s, wall, 1, {}).appCpuPercent, 100.0);

  reading.cpu_time_100ns = 0;  // a total that went down uses nothing
  EXPECT_EQ(sampler.sample(reading, start + 4s, wall, 1, {}).appCpuPercent, 0);
  // The total jumps from 0 to ten seconds while one second passes.
  reading.cpu_time_100ns = 100'000'000;  // more than the interval holds is clamped
  EXPECT_EQ(sampler.sample(reading, start + 5s, wall, 1, {}).appCpuPercent, 100);
  EXPECT_EQ(sampler.sample(reading, start + 5s, wall, 1, {}).appCpuPercent, 0) << "no time passed";
  // A wall clock set before 1970 gives 0 instead of a negative or wrapped timestamp.
  EXPECT_EQ(sampler.sample(reading, start + 6s, std::chrono::system_clock::time_point{} - 1s, 1, {}).timestampMs, 0u);

  EXPECT_EQ(performance_sample_json({1, 12.5, 150, 1, 2, 3}).dump(),
            R"({"timestampMs":1,"appCpuPercent":12.5,"appMemoryMb":150.0,"transportPackets":1,"inputEvents":2,)"
            R"("clipboardPackets":3})");
}

TEST(PerformanceSample, ABusyThreadShowsInThisProcess) {
  // Sets the starting point for the interval. Without it the sample below could be the process's
  // first, which reports a share of 0.
  sample_process_performance({});
  std::atomic<bool> stop{false};
  // The lambda takes no stop token, so only the flag ends the loop. It must be set before the
  // jthread's destructor joins, or the test would hang.
  std::jthread busy([&] {
    // Volatile keeps the compiler from removing the additions as work without effect.
    volatile std::uint64_t spin = 0;
    while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
  });
  std::this_thread::sleep_for(500ms);
  PerformanceSample sample = sample_process_performance({7, 8, 9});
  stop = true;
  // hardware_concurrency may return 0, hence the minimum of 1. On eight processors the share is
  // 12.5, and the limit below is 31.25.
  const double one_processor = 100.0 / std::max(std::thread::hardware_concurrency(), 1u);
  EXPECT_GT(sample.appCpuPercent, 0);
  EXPECT_LE(sample.appCpuPercent, 2.5 * one_processor) << "about one processor's share";
  EXPECT_GT(sample.appMemoryMb, 0);
  EXPECT_EQ(sample.inputEvents, 8u);
}

}  // namespace
}  // namespace velto::shell
