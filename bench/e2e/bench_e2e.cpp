// End-to-end input latency: a server and a client, each a velto instance (the pairing test program)
// in a network namespace of its own with a private Xvfb, paired and sharing input over a veth link.
// Timed from the XTest event on the server's display to the client's X server reporting the injected
// event (an XInput2 listener on the client's display):
//   - 2,000 one-pixel moves 5 ms apart and 1,000 key presses: median and 99th percentile; 500 moves
//     20 ms apart (past the move pacing): median;
//   - a 5 s burst of moves at 1 kHz: the staleness of each position the client shows (how long ago
//     the server's pointer was there), the delay of each move until the client shows it, the final
//     position, and the moves lost from it;
//   - the CPU of each side, idle for 10 s with the runtime started and during the burst;
//   - how long a key whose release was lost in a 4 s outage stays down on the client;
//   - of 80 keys typed right after a 15 s outage and the crossing that follows it, how many never
//     reach the client, against 80 typed on the established connection;
//   - with clipboard sync on, the CPU and wake-ups of each side idle for 30 s with the client in
//     control, and of the server for 30 s after control came back;
//   - of 100 keys typed over 60 s while the server's clipboard changes every 2.4 s, how many never
//     reach a client whose clipboard sync is off, against the same with sync on at both ends.
// Baseline, in the same run: a bare XTest round on one display plus a raw UDP one-way between the
// same namespaces; for CPU, an idle X client measured the same way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_figures.hpp"
#include "layout/json.hpp"
#include "platform/secret_protector.hpp"
#include "support/json_instance.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"

// After every header that names Velto's Status, before the fixture ends the X headers' macro.
#include "../root_listener.hpp"
#include "e2e/e2e_pair.hpp"

// Xlib's Status, which the pair's header took back after its X includes.
#define Status int
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None

namespace {

using namespace std::chrono_literals;
using namespace velto;
using Clock = std::chrono::steady_clock;

constexpr int kServer = 0, kClient = 1;

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

using bench::print_bench_line;
using bench::Spread;
using bench::spread;
using bench::wait_for;

// What reaches one display's root: raw moves and key presses (their times), and pointer positions.
class Listener {
 public:
  struct Position {
    std::int64_t at;
    int x, y;
  };

  explicit Listener(const std::string& display_name)
      : listener_(display_name, {XI_RawMotion, XI_RawKeyPress, XI_Motion}, [this](const XGenericEventCookie& cookie) {
          const std::int64_t at = now_ns();
          if (cookie.evtype == XI_RawMotion) {
            last_motion_ = at;
            motions_.fetch_add(1);
          } else if (cookie.evtype == XI_RawKeyPress) {
            last_key_ = at;
            keys_.fetch_add(1);
          } else if (cookie.evtype == XI_Motion) {
            const auto* device = static_cast<const XIDeviceEvent*>(cookie.data);
            std::lock_guard lock(mutex_);
            positions_.push_back({at, static_cast<int>(device->root_x), static_cast<int>(device->root_y)});
          }
        }) {}

  int motions() const { return motions_.load(); }
  int keys() const { return keys_.load(); }
  std::int64_t last_motion() const { return last_motion_.load(); }
  std::int64_t last_key() const { return last_key_.load(); }
  std::vector<Position> take_positions() {
    std::lock_guard lock(mutex_);
    return std::exchange(positions_, {});
  }

 private:
  std::atomic<int> motions_{0}, keys_{0};
  std::atomic<std::int64_t> last_motion_{0}, last_key_{0};
  std::mutex mutex_;
  std::vector<Position> positions_;
  velto::bench::RootListener listener_;  // last: it stops before what it writes goes
};

// XTest on one display.
class Driver {
 public:
  explicit Driver(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~Driver() { XCloseDisplay(display_); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  void warp(int x, int y) {
    XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
    XSync(display_, False);
  }
  void nudge(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XFlush(display_);
  }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XFlush(display_);
  }
  void sync() { XSync(display_, False); }
  bool held(KeySym keysym) {
    char keys[32];
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    return ((keys[code / 8] >> (code % 8)) & 1) != 0;
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

 private:
  ::Display* display_;
};

// CPU time of a process, in seconds, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU of each process over `work`, in percent of one core.
std::vector<double> cpu_percent(const std::vector<pid_t>& pids, const std::function<void()>& work) {
  std::vector<double> before;
  for (pid_t pid : pids) before.push_back(cpu_seconds(pid));
  const auto start = Clock::now();
  work();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> percent;
  for (std::size_t i = 0; i < pids.size(); ++i) percent.push_back((cpu_seconds(pids[i]) - before[i]) / seconds * 100);
  return percent;
}

// Context switches of each thread of a process so far (voluntary and not): its wake-ups.
std::map<std::string, double> thread_wakeups(pid_t pid) {
  std::map<std::string, double> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    double total = 0;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[task.path().filename().string() + "/" + name] = total;
  }
  return threads;
}

// Context switches of all of a process's threads so far.
double process_wakeups(pid_t pid) {
  double total = 0;
  for (const auto& [thread, count] : thread_wakeups(pid)) total += count;
  return total;
}

// Another program on a display that counts the keymap notices XKB sends it (each makes a program
// read the keymap again).
class KeymapNotices {
 public:
  explicit KeymapNotices(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor);
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(display_, False);
  }
  ~KeymapNotices() { XCloseDisplay(display_); }
  KeymapNotices(const KeymapNotices&) = delete;
  KeymapNotices& operator=(const KeymapNotices&) = delete;
  // The notices that arrived since the last call.
  int take() {
    XSync(display_, False);
    int count = 0;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == xkb_event_ && reinterpret_cast<XkbEvent&>(event).any.xkb_type == XkbMapNotify) ++count;
    }
    return count;
  }

 private:
  Display* display_;
  int xkb_event_ = -1;
};

// A comment line with the threads of a process that woke most over `seconds`, from two readings.
void print_busiest_threads(const char* what, const std::map<std::string, double>& before,
                           const std::map<std::string, double>& after, double seconds) {
  std::vector<std::pair<double, std::string>> rates;
  for (const auto& [tid, count] : after) {
    const auto found = before.find(tid);
    rates.emplace_back((count - (found == before.end() ? 0 : found->second)) / seconds, tid);
  }
  std::sort(rates.rbegin(), rates.rend());
  std::printf("# wake-ups per second by thread, %s:", what);
  for (std::size_t i = 0; i < rates.size() && i < 6; ++i) std::printf(" %s %.1f", rates[i].second.c_str(), rates[i].first);
  std::printf("\n");
}

// CPU (percent of one core) and wake-ups per second of each process over `seconds` of idling.
struct IdleFigures {
  std::vector<double> cpu;
  std::vector<double> wakeups_per_second;
};
IdleFigures idle_figures(const std::vector<pid_t>& pids, std::chrono::seconds seconds, const char* what) {
  std::vector<std::map<std::string, double>> before;
  for (pid_t pid : pids) before.push_back(thread_wakeups(pid));
  IdleFigures figures;
  figures.cpu = cpu_percent(pids, [&] { std::this_thread::sleep_for(seconds); });
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const auto after = thread_wakeups(pids[i]);
    double total = 0;
    for (const auto& [tid, count] : after) {
      const auto found = before[i].find(tid);
      total += count - (found == before[i].end() ? 0 : found->second);
    }
    figures.wakeups_per_second.push_back(total / static_cast<double>(seconds.count()));
    if (i < 2) {
      const std::string label = std::string(i == 0 ? "server" : "client") + " " + what;
      print_busiest_threads(label.c_str(), before[i], after, static_cast<double>(seconds.count()));
    }
  }
  return figures;
}

// One-way times of raw UDP datagrams from one namespace to another (1 ms apart).
Spread udp_one_way(test::NetnsLab& lab, int samples) {
  int receiver = -1, sender = -1;
  lab.run_inside(kClient, [&] {
    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(47900);
    bind(receiver, reinterpret_cast<sockaddr*>(&any), sizeof any);
  });
  lab.run_inside(kServer, [&] { sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  std::vector<double> one_way;
  std::thread reader([&] {
    for (int i = 0; i < samples; ++i) {
      pollfd pfd{receiver, POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      std::int64_t sent = 0;
      if (recv(receiver, &sent, sizeof sent, 0) == sizeof sent) one_way.push_back((now_ns() - sent) / 1000.0);
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47900);
  inet_pton(AF_INET, lab.address(kClient).c_str(), &to.sin_addr);
  for (int i = 0; i < samples; ++i) {
    const std::int64_t sent = now_ns();
    sendto(sender, &sent, sizeof sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(1ms);
  }
  reader.join();
  close(receiver);
  close(sender);
  return spread(one_way);
}

// Why a run stopped, where the two pointers are, and what the two instances logged.
void report_failure(const char* what, test::Instance& server, test::Instance& client, Driver& server_drive,
                    Driver& client_drive) {
  const auto [sx, sy] = server_drive.pointer();
  const auto [cx, cy] = client_drive.pointer();
  std::fprintf(stderr, "bench_e2e: %s (server pointer %d,%d, client pointer %d,%d)\n", what, sx, sy, cx, cy);
  server.print_log("# server");
  client.print_log("# client");
}

// The bench's pairs: the client's screen at scale 1, clipboard sync off until asked for, and the
// instances' debug log when this bench was asked for it (VELTO_INSTANCE_INFO).
test::E2ePairOptions bench_pair_options() {
  test::E2ePairOptions options;
  options.client_scale = 1;
  options.clipboard_sync = false;
  if (std::getenv("VELTO_INSTANCE_INFO") != nullptr) options.environment.emplace_back("VELTO_INSTANCE_INFO=1");
  return options;
}

int run() {
  test::E2ePair pair(bench_pair_options());
  if (!pair.ready()) {
    std::fprintf(stderr, "bench_e2e: %s%s\n", pair.unavailable().c_str(), pair.failure().c_str());
    return 1;
  }
  test::NetnsLab* lab = &pair.lab();
  test::Instance* server = &pair.server();
  test::Instance* client = &pair.client();
  const test::Xvfb& server_x = pair.server_display();
  const test::Xvfb& client_x = pair.client_display();

  Listener listener(client_x.display());
  Driver server_drive(server_x.display()), client_drive(client_x.display());

  // Baselines: the bare XTest round on the client's display, and raw UDP between the namespaces.
  const Spread udp = udp_one_way(*lab, 2000);
  std::vector<double> xtest_moves, xtest_keys;
  client_drive.warp(600, 300);
  for (int i = 0; i < 2000; ++i) {
    const int seen = listener.motions();
    const std::int64_t sent = now_ns();
    client_drive.nudge(i % 2 == 0 ? 1 : -1, 0);
    if (wait_for([&] { return listener.motions() > seen; }, 200ms)) xtest_moves.push_back((listener.last_motion() - sent) / 1000.0);
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 1000; ++i) {
    const int seen = listener.keys();
    const std::int64_t sent = now_ns();
    client_drive.key(XK_a, true);
    if (wait_for([&] { return listener.keys() > seen; }, 200ms)) xtest_keys.push_back((listener.last_key() - sent) / 1000.0);
    client_drive.key(XK_a, false);
    std::this_thread::sleep_for(1ms);
  }
  const Spread move_base = spread(xtest_moves), key_base = spread(xtest_keys);

  // An idle X client, for the CPU baseline.
  auto idle_client = lab->spawn(kClient, {"xclip", "-quiet", "-selection", "clipboard", "-i"},
                                {"DISPLAY=" + client_x.display()});
  const std::vector<pid_t> pids{server->pid(), client->pid(), idle_client->pid()};
  const double client_runs_before_idle = process_wakeups(client->pid());
  const auto idle = cpu_percent(pids, [] { std::this_thread::sleep_for(10s); });
  // The client's thread runs in 20 ms of idling, the gap between isolated moves.
  const double client_idle_runs = (process_wakeups(client->pid()) - client_runs_before_idle) / 500;

  // Takes the server's pointer to its right edge and pushes past it, with relative moves only:
  // while input is captured, a source known to move by steps is not asked where the pointer went,
  // and an absolute warp would be read as a step of its size.
  auto push_past_edge = [&] {
    const auto [x, y] = server_drive.pointer();
    server_drive.nudge(1899 - x, 400 - y);
    server_drive.nudge(10, 0);
    server_drive.nudge(30, 0);
    server_drive.sync();
  };
  // A pixel's move after a crossing, and a moment for it to arrive.
  auto settle_after_crossing = [&] {
    server_drive.nudge(1, 0);
    server_drive.sync();
    std::this_thread::sleep_for(50ms);
  };
  // Cross to the client and settle.
  auto cross_to_client = [&] {
    bool crossed = false;
    for (int attempt = 0; attempt < 50 && !crossed; ++attempt) {
      client_drive.warp(1000, 100);
      push_past_edge();
      crossed = wait_for([&] { return client_drive.pointer().first < 400; }, 500ms);
    }
    if (!crossed) return false;
    settle_after_crossing();
    server_drive.nudge(300, 0);
    std::this_thread::sleep_for(100ms);
    return true;
  };
  if (!cross_to_client()) {
    report_failure("control did not cross to the client", *server, *client, server_drive, client_drive);
    return 1;
  }

  // Moves of one pixel, in runs of 400 to the right and back. The latency of each move is the time
  // until the client first shows a position that includes it (paced sends may carry two moves).
  auto measure_moves = [&](int count, std::chrono::microseconds gap, int run_length, std::vector<double>* latency,
                           std::vector<double>* staleness) {
    listener.take_positions();
    const auto [x0, y0] = client_drive.pointer();
    std::vector<std::int64_t> sent_at(static_cast<std::size_t>(count));
    std::vector<int> expected(static_cast<std::size_t>(count));
    int x = x0;
    auto slot = Clock::now();
    for (int i = 0; i < count; ++i) {
      const int step = (i / run_length) % 2 == 0 ? 1 : -1;
      x += step;
      expected[static_cast<std::size_t>(i)] = x;
      std::this_thread::sleep_until(slot);
      sent_at[static_cast<std::size_t>(i)] = now_ns();
      server_drive.nudge(step, 0);
      slot += gap;
    }
    std::this_thread::sleep_for(300ms);
    const auto positions = listener.take_positions();
    // Each move: the first position, after it was sent, that reaches it within its run.
    std::size_t from = 0;
    for (int i = 0; i < count && latency != nullptr; ++i) {
      const int step = (i / run_length) % 2 == 0 ? 1 : -1;
      const std::int64_t at = sent_at[static_cast<std::size_t>(i)];
      while (from < positions.size() && positions[from].at < at) ++from;
      for (std::size_t k = from; k < positions.size(); ++k) {
        if ((positions[k].x - expected[static_cast<std::size_t>(i)]) * step >= 0 && positions[k].y == y0) {
          latency->push_back((positions[k].at - at) / 1000.0);
          break;
        }
      }
    }
    // Each position shown: how long ago the newest move that put the pointer there was sent.
    for (const auto& position : positions) {
      if (staleness == nullptr) break;
      for (int i = count - 1; i >= 0; --i) {
        if (sent_at[static_cast<std::size_t>(i)] <= position.at && expected[static_cast<std::size_t>(i)] == position.x) {
          staleness->push_back((position.at - sent_at[static_cast<std::size_t>(i)]) / 1000.0);
          break;
        }
      }
    }
    const auto [xf, yf] = client_drive.pointer();
    return std::abs(xf - x) + std::abs(yf - y0);
  };

  std::vector<double> moves;
  measure_moves(2000, 5ms, 400, &moves, nullptr);
  // Moves 20 ms apart: the pacing never holds one back.
  std::vector<double> isolated;
  const double client_runs_before_moves = process_wakeups(client->pid());
  measure_moves(500, 20ms, 250, &isolated, nullptr);
  const double client_runs_per_move = (process_wakeups(client->pid()) - client_runs_before_moves) / 500;

  // Key presses, each released after it was seen and the next pressed after the gap. How long the
  // machine was idle before an event decides much of its latency: on this virtual machine each
  // thread that sleeps 20 ms takes some 40 us longer to wake than one that slept 1 ms, and an event
  // wakes about eight on its way. So the keys weighed against the isolated moves come as far apart
  // as those moves; the keys 4 ms apart are printed beside them.
  auto measure_keys = [&](int count, std::chrono::milliseconds gap) {
    std::vector<double> latency;
    for (int i = 0; i < count; ++i) {
      const int seen = listener.keys();
      const std::int64_t sent = now_ns();
      server_drive.key(XK_a, true);
      if (wait_for([&] { return listener.keys() > seen; }, 200ms)) latency.push_back((listener.last_key() - sent) / 1000.0);
      server_drive.key(XK_a, false);
      std::this_thread::sleep_for(gap);
    }
    return latency;
  };
  const std::vector<double> close_keys = measure_keys(1000, 4ms);
  KeymapNotices keymap_notices(client_x.display());
  const std::vector<double> keys = measure_keys(500, 20ms);
  const int keymap_notices_per_500_keys = keymap_notices.take();

  std::vector<double> staleness, burst_delay;
  int lost = 0;
  const auto burst = cpu_percent(pids, [&] { lost = measure_moves(5000, 1ms, 500, &burst_delay, &staleness); });

  const Spread move = spread(moves), key = spread(keys), close_key = spread(close_keys), stale = spread(staleness);
  const Spread move_isolated = spread(isolated), burst_event = spread(burst_delay);
  const double base_median = move_base.median_us + udp.median_us, base_p99 = move_base.p99_us + udp.p99_us;
  std::printf("# baseline: XTest move round %.1f/%.1f us, key round %.1f/%.1f us, raw UDP one-way %.1f/%.1f us "
              "(median/p99); %zu of 2000 moves and %zu of 500 keys measured end to end\n",
              move_base.median_us, move_base.p99_us, key_base.median_us, key_base.p99_us, udp.median_us, udp.p99_us,
              moves.size(), keys.size());
  print_bench_line("e2e_move_median", move.median_us, "us", base_median);
  print_bench_line("e2e_move_p99", move.p99_us, "us", base_p99);
  print_bench_line("e2e_key_median", key.median_us, "us", key_base.median_us + udp.median_us);
  print_bench_line("e2e_key_p99", key.p99_us, "us", key_base.p99_us + udp.p99_us);
  std::printf("# keys 4 ms apart, median/p99: %.1f/%.1f us (%zu of 1000 measured)\n", close_key.median_us,
              close_key.p99_us, close_keys.size());
  print_bench_line("e2e_move_isolated_median", move_isolated.median_us, "us", base_median);
  std::printf("# isolated move over its baseline %.1f us, key (as far apart) over its baseline %.1f us: ratio %.2f "
              "(target 1.2 or less)\n",
              move_isolated.median_us - base_median, key.median_us - (key_base.median_us + udp.median_us),
              (move_isolated.median_us - base_median) / std::max(key.median_us - (key_base.median_us + udp.median_us), 1.0));
  // Target: 4 or fewer runs of the client's threads per isolated move, and no keymap notice per key.
  print_bench_line("e2e_client_runs_per_isolated_move", client_runs_per_move, "runs", client_idle_runs);
  print_bench_line("e2e_keymap_notices_per_key", keymap_notices_per_500_keys / 500.0, "notices", 0);
  print_bench_line("e2e_burst_staleness_median", stale.median_us, "us", base_median);
  print_bench_line("e2e_burst_event_median", burst_event.median_us, "us", base_median);
  print_bench_line("e2e_burst_staleness_p99", stale.p99_us, "us", base_p99);
  print_bench_line("e2e_burst_lost", lost, "moves", 0);
  print_bench_line("idle_cpu_server", idle[0], "%", idle[2]);
  print_bench_line("idle_cpu_client", idle[1], "%", idle[2]);
  print_bench_line("burst_cpu_server", burst[0], "%", burst[2]);
  print_bench_line("burst_cpu_client", burst[1], "%", burst[2]);

  // Whether control is on the client: the server's pointer stays parked when moved.
  auto parked = [&] {
    const auto before = server_drive.pointer();
    server_drive.nudge(-1, 0);
    server_drive.sync();
    std::this_thread::sleep_for(50ms);
    const bool still = server_drive.pointer() == before;
    server_drive.nudge(1, 0);
    server_drive.sync();
    return still;
  };
  // Pushes past the edge until control is on the client; answers whether it is.
  auto cross_until_parked = [&] {
    bool remote = parked();
    for (int attempt = 0; attempt < 100 && !remote; ++attempt) {
      push_past_edge();
      remote = parked();
    }
    return remote;
  };
  // Idle with clipboard sync on: 30 s with the client in control (no key or button held), then
  // 30 s back on the server after the return. The baseline is the idle X client.
  if (!server->command("clipboard-on", "clipboard-on")["ok"] || !client->command("clipboard-on", "clipboard-on")["ok"]) {
    std::fprintf(stderr, "bench_e2e: clipboard sync did not start\n");
    return 1;
  }
  // Control may have ended on the client meanwhile: cross again then. Control may have only just
  // crossed; the move that checks it goes away from the entry edge, which it may be next to.
  settle_after_crossing();
  const int client_x_before = client_drive.pointer().first;
  server_drive.nudge(5, 0);
  server_drive.sync();
  if (!wait_for([&] { return client_drive.pointer().first != client_x_before; }, 2s) && !cross_to_client()) {
    report_failure("control did not cross to the client again", *server, *client, server_drive, client_drive);
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const IdleFigures remote = idle_figures(pids, 30s, "remote");
  bool back = false;
  for (int attempt = 0; attempt < 100 && !back; ++attempt) {
    server_drive.nudge(-100, 0);
    server_drive.sync();
    back = wait_for([&] { return server_drive.pointer().first < 1800; }, 50ms);
  }
  if (!back) {
    report_failure("control did not come back to the server", *server, *client, server_drive, client_drive);
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const IdleFigures local = idle_figures(pids, 30s, "local");
  print_bench_line("idle_cpu_server_remote", remote.cpu[0], "%", remote.cpu[2]);
  print_bench_line("idle_cpu_client_remote", remote.cpu[1], "%", remote.cpu[2]);
  print_bench_line("idle_cpu_server_local", local.cpu[0], "%", local.cpu[2]);
  print_bench_line("idle_wakeups_server_remote", remote.wakeups_per_second[0], "/s", remote.wakeups_per_second[2]);
  print_bench_line("idle_wakeups_client_remote", remote.wakeups_per_second[1], "/s", remote.wakeups_per_second[2]);
  print_bench_line("idle_wakeups_server_local", local.wakeups_per_second[0], "/s", local.wakeups_per_second[2]);

  // 100 key taps over 60 s while the server's clipboard takes a new text every 2.4 s: how many the
  // client never shows, with clipboard sync on at the server and off at the client, against the
  // same with sync on at both ends.
  test::TempDir clip_folder;
  auto clipboard_probes_lost = [&] {
    std::unique_ptr<test::NetnsProcess> copy;
    int missed = 0;
    auto slot = Clock::now();
    for (int probe = 0; probe < 100; ++probe) {
      if (probe % 4 == 0) {
        const auto text = clip_folder.path() / ("copied-" + std::to_string(probe));
        std::ofstream(text) << "copied " << probe;
        auto next = lab->spawn(kServer, {"xclip", "-quiet", "-selection", "clipboard", "-i", text.string()},
                               {"DISPLAY=" + server_x.display()});
        copy = std::move(next);
      }
      std::this_thread::sleep_until(slot + 300ms);  // the server reads a new content within 150 ms
      const int seen = listener.keys();
      server_drive.key(XK_k, true);
      server_drive.key(XK_k, false);
      if (!wait_for([&] { return listener.keys() > seen; }, 500ms)) ++missed;
      slot += 600ms;
    }
    return missed;
  };
  // Sync is on at both ends since the idle figures; a push past the edge gives control to the client
  // again (the server's pointer stays parked).
  if (!cross_until_parked()) {
    report_failure("control did not cross to the client for the clipboard probes", *server, *client, server_drive, client_drive);
    return 1;
  }
  const int one_sided_base = clipboard_probes_lost();
  if (!client->command("clipboard-off", "clipboard-off")["ok"]) {
    std::fprintf(stderr, "bench_e2e: clipboard sync did not stop at the client\n");
    return 1;
  }
  const int one_sided_lost = clipboard_probes_lost();
  print_bench_line("clipboard_one_sided_probes_lost", one_sided_lost, "probes", one_sided_base);

  idle_client->stop();
  return 0;
}

// Keys typed one every 25 ms, as a quick typist does; answers how many of them the client never saw.
int keys_lost(Driver& server_drive, Listener& listener, int count) {
  const KeySym letters[] = {XK_q, XK_w, XK_e, XK_r, XK_t, XK_y, XK_u, XK_i, XK_o, XK_p};
  const int seen = listener.keys();
  for (int i = 0; i < count; ++i) {
    const KeySym letter = letters[i % std::size(letters)];
    server_drive.key(letter, true);
    std::this_thread::sleep_for(5ms);
    server_drive.key(letter, false);
    std::this_thread::sleep_for(20ms);
  }
  wait_for([&] { return listener.keys() - seen >= count; }, 5s);
  return std::max(0, count - (listener.keys() - seen));
}

// A fresh pair with control on the client; none (and why, on stderr) when it could not get there.
std::unique_ptr<test::E2ePair> fresh_pair_in_control() {
  auto pair = std::make_unique<test::E2ePair>(bench_pair_options());
  if (!pair->ready()) {
    std::fprintf(stderr, "bench_e2e: %s%s\n", pair->unavailable().c_str(), pair->failure().c_str());
    return nullptr;
  }
  if (!pair->cross_to_stay(400)) {
    std::fprintf(stderr, "bench_e2e: control did not cross to the client of a fresh pair\n");
    pair->print_logs();
    return nullptr;
  }
  return pair;
}

// How long the client of a fresh pair keeps a key down (repeating) after the server released it:
// with the link up (the baseline), or with the release lost in a 4 s outage; -1 when it failed.
double held_after_release(bool outage) {
  auto pair = fresh_pair_in_control();
  if (!pair) return -1;
  test::XConnection& server_x = pair->server_x();
  test::XConnection& client_x = pair->client_x();
  server_x.key(XK_x, true);
  if (!wait_for([&] { return client_x.held(XK_x); }, 2s)) return -1;
  if (outage && !pair->filter(kClient, "drop")) return -1;
  const auto released = Clock::now();
  server_x.key(XK_x, false);
  wait_for([&] { return !client_x.held(XK_x); }, 10s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
  if (outage) {
    std::this_thread::sleep_until(released + 4s);
    pair->unfilter(kClient);
  }
  return ms;
}

// Of 80 keys typed right after a 15 s outage and the crossing that follows it, how many never reach
// the client of a fresh pair; `*base` gets the same for 80 keys on its established connection.
int reconnect_keys_lost(int* base) {
  auto pair = fresh_pair_in_control();
  if (!pair) return -1;
  Listener listener(pair->client_display().display());
  Driver server_drive(pair->server_display().display());
  std::this_thread::sleep_for(200ms);
  *base = keys_lost(server_drive, listener, 80);
  if (!pair->filter(kClient, "drop")) {
    std::fprintf(stderr, "bench_e2e: nft refused the drop rule\n");
    return -1;
  }
  std::this_thread::sleep_for(15s);
  pair->unfilter(kClient);
  // The server went back to local during the outage. A push past the edge crosses again at once on
  // the server's side, while the connection to the client is still being opened: the keys follow
  // straight away, without waiting for the client's pointer to move.
  bool remote = pair->parked();
  for (int attempt = 0; attempt < 100 && !remote; ++attempt) {
    const auto [x, y] = server_drive.pointer();
    server_drive.nudge(1899 - x, 400 - y);
    server_drive.nudge(10, 0);
    server_drive.nudge(30, 0);
    server_drive.sync();
    remote = pair->parked();
  }
  if (!remote) {
    std::fprintf(stderr, "bench_e2e: control did not cross to the client after the outage\n");
    pair->print_logs();
    return -1;
  }
  return keys_lost(server_drive, listener, 80);
}

// The figures of held input and reconnects, each measured from a fresh pair.
int run_fresh_pair_figures() {
  const double repeat_base = held_after_release(false);
  const double repeat_outage = held_after_release(true);
  print_bench_line("outage_repeat_ms", repeat_outage, "ms", repeat_base);
  int reconnect_base = 0;
  const int reconnect_lost = reconnect_keys_lost(&reconnect_base);
  print_bench_line("reconnect_keys_lost", reconnect_lost, "keys", reconnect_base);
  return repeat_base < 0 || repeat_outage < 0 || reconnect_lost < 0 ? 1 : 0;
}

}  // namespace

int main() {
  const int figures = run();
  return run_fresh_pair_figures() != 0 ? 1 : figures;
}
