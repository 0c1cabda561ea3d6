// Input datagrams between two transports in two network namespaces of this process (one clock):
// 1,000 32-byte datagrams a second through send_datagram_payload, timed from the send call to the
// handler's entry, and the CPU that each side's network thread spends per datagram (its thread CPU
// clock), and on the sending side that and the calling thread's together. The baseline is a plain
// UDP socket pair in the same two namespaces, sendto -> recvfrom between blocked threads, with
// those two threads' CPU per datagram.
//
// Then the time of each send_datagram_payload call of a 2 kHz input thread while two other threads
// send 1 MiB stream messages to the same peer all along, against the same calls without them:
// three rounds of each, interleaved, so that both meet the same load of the machine; and how many
// calls took over 5 ms, all of them and those during which the calling thread never waited for a
// processor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../bench_figures.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velto;
using namespace velto::transport;
using Clock = std::chrono::steady_clock;
using velto::bench::print_bench_line;

constexpr int kSamples = 10'000;
constexpr auto kInterval = std::chrono::microseconds(1000);
constexpr std::uint16_t kUdpPort = 47950;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread, or of another thread of this process by its id, in ns.
std::int64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
clockid_t thread_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 6); }

// The threads of this process that carry the transport's network-thread name.
std::set<pid_t> network_threads() {
  std::set<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "velto-quic-tran") found.insert(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return found;
}

Payload stamped() {
  Payload p(32, 0);
  std::int64_t t = now_ns();
  std::memcpy(p.data(), &t, sizeof t);
  return p;
}

// Calls send once per interval (1 kHz unless told otherwise), sleeping until each slot.
template <class Send>
void paced(int count, Send send, Clock::duration interval = kInterval) {
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    next += interval;
    std::this_thread::sleep_until(next);
    send();
  }
}

std::vector<double> to_us(const std::vector<std::int64_t>& ns) {
  std::vector<double> us;
  us.reserve(ns.size());
  for (std::int64_t v : ns) us.push_back(static_cast<double>(v) / 1000.0);
  return us;
}

struct Figures {
  bench::Spread latency;
  double send_cpu_us = 0;
  double recv_cpu_us = 0;
  double caller_cpu_us = 0;  // the thread that calls send (the UDP sender's is send_cpu_us)
};

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

Figures plain_udp(test::NetnsLab& lab) {
  std::vector<std::int64_t> samples;
  samples.reserve(kSamples);
  std::atomic<bool> bound{false};
  std::int64_t recv_cpu = 0;
  std::thread receiver([&] {
    lab.run_inside(1, [&] {
      int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr = ipv4(lab.address(1), kUdpPort);
      ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      timeval wait{1, 0};  // a datagram lost on a busy machine must not leave it waiting for ever
      ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      bound = true;
      const std::int64_t start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      std::uint8_t buf[64];
      for (int i = 0; i < kSamples; ++i) {
        ssize_t got = ::recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest were lost
        if (got < 8) continue;
        std::int64_t sent;
        std::memcpy(&sent, buf, sizeof sent);
        samples.push_back(now_ns() - sent);
      }
      recv_cpu = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - start;
      ::close(rx);
    });
  });
  while (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::int64_t send_cpu = 0;
  lab.run_inside(0, [&] {
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = ipv4(lab.address(1), kUdpPort);
    const std::int64_t start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    paced(kSamples, [&] {
      Payload p = stamped();
      ::sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    });
    send_cpu = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - start;
    ::close(tx);
  });
  receiver.join();
  Figures f;
  f.latency = bench::spread(to_us(samples));
  const double n = samples.empty() ? 1.0 : static_cast<double>(samples.size());
  f.send_cpu_us = static_cast<double>(send_cpu) / 1000.0 / n;
  f.recv_cpu_us = static_cast<double>(recv_cpu) / 1000.0 / n;
  return f;
}

struct Received {
  std::mutex mutex;
  std::vector<std::int64_t> latencies;
  std::atomic<int> count{0};
};

// Starts a transport inside the member's namespace; its network thread's id through `tid`.
QuicTransportHandle start_inside(test::NetnsLab& lab, int member, const std::filesystem::path& dir,
                                 DatagramHandler on_datagram, const TransportSettings& settings, pid_t& tid) {
  QuicTransportHandle handle;
  const std::set<pid_t> before = network_threads();
  lab.run_inside(member, [&] {
    auto started = start_quic_transport(47900, dir, std::move(on_datagram),
                                        [](Payload, const PeerSocketAddress&) { return true; }, settings);
    if (!started) {
      std::fprintf(stderr, "failed to start a transport: %s\n", started.error().c_str());
      std::exit(1);
    }
    handle = started.value();
  });
  // The network thread names itself before it reports ready, but the name may show a moment later.
  // The worker threads it starts carry its name until they take their own: the one new thread
  // with the name is the network thread.
  tid = 0;
  for (int i = 0; i < 1000 && tid == 0; ++i) {
    std::set<pid_t> named;
    for (pid_t t : network_threads()) {
      if (!before.contains(t)) named.insert(t);
    }
    if (named.size() == 1) tid = *named.begin();
    if (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (tid == 0) std::fprintf(stderr, "the network thread was not found\n");
  return handle;
}

// The receiver takes the datagrams on its network thread (as input events are), or with
// `on_workers` in the datagram handler on the worker threads.
Figures quic(test::NetnsLab& lab, bool on_workers) {
  test::TempDir dir_a, dir_b;
  Received received;
  auto record = [&received](const Payload& payload) {
    const std::int64_t arrived = now_ns();
    if (payload.size() < 8) return false;
    std::int64_t sent;
    std::memcpy(&sent, payload.data(), sizeof sent);
    std::lock_guard lock(received.mutex);
    received.latencies.push_back(arrived - sent);
    ++received.count;
    return true;
  };
  TransportSettings receiving;
  if (!on_workers) {
    receiving.datagram_fast_path = [record](const Payload& payload, const PeerSocketAddress&) {
      return record(payload) ? FastPathVerdict::taken : FastPathVerdict::refused;
    };
  }
  pid_t tid_a = 0, tid_b = 0;
  QuicTransportHandle a =
      start_inside(lab, 0, dir_a.path(), [](Payload, const PeerSocketAddress&) { return false; }, {}, tid_a);
  QuicTransportHandle b = start_inside(
      lab, 1, dir_b.path(), [record](Payload payload, const PeerSocketAddress&) { return record(payload); }, receiving,
      tid_b);
  const TransportPeer to_b{lab.address(1) + ":" + std::to_string(b.port()), b.transportPublicKey(), 1};
  // The first datagram opens the connection; then a second of traffic lets path discovery settle.
  for (int i = 0; i < 400 && received.count == 0; ++i) {
    (void)send_datagram_payload(a, to_b, stamped());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  paced(1000, [&] { (void)send_datagram_payload(a, to_b, stamped()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(received.mutex);
    received.latencies.clear();
    received.latencies.reserve(kSamples);
  }
  const int before = received.count;
  const std::int64_t cpu_a = cpu_ns(thread_clock(tid_a)), cpu_b = cpu_ns(thread_clock(tid_b));
  const std::int64_t cpu_caller = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  paced(kSamples, [&] { (void)send_datagram_payload(a, to_b, stamped()); });
  const std::int64_t used_caller = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_caller;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (received.count - before < kSamples && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::int64_t used_a = cpu_ns(thread_clock(tid_a)) - cpu_a, used_b = cpu_ns(thread_clock(tid_b)) - cpu_b;
  Figures f;
  std::lock_guard lock(received.mutex);
  f.latency = bench::spread(to_us(received.latencies));
  const double n = received.latencies.empty() ? 1.0 : static_cast<double>(received.latencies.size());
  f.send_cpu_us = static_cast<double>(used_a) / 1000.0 / n;
  f.recv_cpu_us = static_cast<double>(used_b) / 1000.0 / n;
  f.caller_cpu_us = static_cast<double>(used_caller) / 1000.0 / n;
  if (received.latencies.size() < kSamples) {
    std::fprintf(stderr, "only %zu of %d datagrams arrived\n", received.latencies.size(), kSamples);
  }
  return f;
}

constexpr auto kCallInterval = std::chrono::microseconds(500);
constexpr int kCallsPerRound = 10'000;  // 5 s at 2 kHz
constexpr int kCallRounds = 3;
constexpr std::size_t kStreamMessageBytes = 1u << 20;
constexpr double kSlowCallUs = 5'000;

// Involuntary context switches of the calling thread so far: the times it waited for a processor.
long preemptions() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

struct CallTimes {
  std::vector<double> us;
  std::vector<bool> preempted;  // the thread waited for a processor during the call
  double p999_us() const {
    if (us.empty()) return 0;
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 999 / 1000)];
  }
  double slow(bool only_unpreempted = false) const {
    double count = 0;
    for (std::size_t i = 0; i < us.size(); ++i) {
      if (us[i] > kSlowCallUs && !(only_unpreempted && preempted[i])) ++count;
    }
    return count;
  }
};

struct SendCalls {
  CallTimes with_streams, without;
};

SendCalls send_calls(test::NetnsLab& lab) {
  test::TempDir dir_a, dir_b;
  std::atomic<int> arrived{0};
  TransportSettings receiving;
  receiving.datagram_fast_path = [&arrived](const Payload&, const PeerSocketAddress&) {
    ++arrived;
    return FastPathVerdict::taken;
  };
  pid_t tid_a = 0, tid_b = 0;
  QuicTransportHandle a =
      start_inside(lab, 0, dir_a.path(), [](Payload, const PeerSocketAddress&) { return false; }, {}, tid_a);
  QuicTransportHandle b =
      start_inside(lab, 1, dir_b.path(), [](Payload, const PeerSocketAddress&) { return false; }, receiving, tid_b);
  const TransportPeer to_b{lab.address(1) + ":" + std::to_string(b.port()), b.transportPublicKey(), 1};
  for (int i = 0; i < 400 && arrived == 0; ++i) {
    (void)send_datagram_payload(a, to_b, stamped());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SendCalls figures;
  for (int round = 0; round < kCallRounds; ++round) {
    for (const bool streams : {false, true}) {
      std::atomic<bool> stop{false};
      std::vector<std::thread> senders;
      if (streams) {
        for (int i = 0; i < 2; ++i) {
          senders.emplace_back([&] {
            while (!stop) (void)send_stream_payload(a, to_b, Payload(kStreamMessageBytes, 0x5a));
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the messages flow
      }
      CallTimes& times = streams ? figures.with_streams : figures.without;
      paced(
          kCallsPerRound,
          [&] {
            const long switched = preemptions();
            const auto start = Clock::now();
            (void)send_datagram_payload(a, to_b, stamped());
            times.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            times.preempted.push_back(preemptions() != switched);
          },
          kCallInterval);
      stop = true;
      for (auto& sender : senders) sender.join();
    }
  }
  return figures;
}

}  // namespace

// "--on-workers": the receiver's datagrams go to the worker threads instead.
int main(int argc, char** argv) {
  const bool on_workers = argc > 1 && std::string(argv[1]) == "--on-workers";
  std::string why_not;
  auto lab = test::NetnsLab::create(2, &why_not);
  if (!lab) {
    std::printf("bench_transport_datagrams skipped: %s\n", why_not.c_str());
    return 0;
  }
  const Figures udp = plain_udp(*lab);
  const Figures transport = quic(*lab, on_workers);
  print_bench_line("datagram_latency_median", transport.latency.median_us, "us", udp.latency.median_us);
  print_bench_line("datagram_latency_p99", transport.latency.p99_us, "us", udp.latency.p99_us);
  print_bench_line("datagram_cpu_send_us", transport.send_cpu_us, "us", udp.send_cpu_us);
  print_bench_line("datagram_cpu_recv_us", transport.recv_cpu_us, "us", udp.recv_cpu_us);
  // The sender's whole cost, its network thread's and the calling thread's, against the UDP sender's.
  print_bench_line("datagram_cpu_send_total_us", transport.send_cpu_us + transport.caller_cpu_us, "us", udp.send_cpu_us);
  // An input thread's send calls while stream messages flow to the same peer, against the same calls
  // without them.
  const SendCalls calls = send_calls(*lab);
  print_bench_line("datagram_send_call_p999_us", calls.with_streams.p999_us(), "us", calls.without.p999_us());
  print_bench_line("datagram_send_calls_over_5ms", calls.with_streams.slow(), "calls", calls.without.slow());
  // Of those, the calls during which the thread never waited for a processor: what a busy machine's
  // other threads cost the caller is left out.
  print_bench_line("datagram_send_calls_over_5ms_unpreempted", calls.with_streams.slow(true), "calls",
                   calls.without.slow(true));
  return 0;
}
