// Capture to send: an XTest relative move on the server's display until the capture runtime hands
// its datagram to the transport (a recording one that notes the time), against the same move
// reaching the bare XI2 listener. Isolated moves come 9 ms apart (past the 8 ms move pacing); the
// burst is 5 s of moves at 1 kHz, whose last position must go out and nothing be lost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "input/capture_runtime.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "platform/x11/x11_key_repeat.hpp"
#include "protocol/input_packets.hpp"
#include "bare_listener.hpp"
#include "../bench_figures.hpp"
#include "support/xvfb.hpp"


namespace {

using Clock = velto::bench::BenchClock;
using velto::bench::Arrivals;
using velto::bench::spread;
using namespace std::chrono_literals;

// With the 9 ms gap, one isolated run takes at least 45 s, and the benchmark makes two: one for
// the bare listener and one for the runtime.
constexpr int kIsolated = 5000;
constexpr auto kIsolatedGap = 9ms;
constexpr int kBurst = 5000;  // 5 s at 1 kHz

// The transport: notes when each datagram was handed over; decoding waits until the run is over.
class TimedTransport final : public velto::input::DatagramSink {
 public:
  // The time is read before the lock, so waiting for a reader of the list is not charged to the
  // send. The count rises only after the entry is stored, so whoever sees a new count finds its
  // time through last_at().
  velto::Status send_datagram(const velto::transport::TransportPeer&, velto::transport::Payload payload,
                              velto::transport::DatagramTraits) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    sent_.push_back({now, std::move(payload)});
    count_.fetch_add(1);
    return velto::success();
  }
  // Fixed answers that present one unchanging connection to a peer that is never gone, so the
  // runtime meets no reconnect during the run.
  std::uint64_t open_connection(const velto::transport::TransportPeer&) const override { return 1; }
  bool peer_gone(const velto::transport::TransportPeer&, std::chrono::milliseconds) const override { return false; }
  std::uint16_t bound_port() const override { return 50000; }
  std::string transport_public_key() const override { return "SERVER-KEY"; }

  struct Move {
    Clock::time_point at;
    int x = 0, y = 0;
  };
  // Decodes under the same lock that send_datagram takes, so it would hold up the runtime's sends;
  // it is called only while no moves are being injected. Payloads that do not decode or are not
  // mouse moves are left out, so the result can be shorter than count().
  std::vector<Move> moves() const {
    std::lock_guard lock(mutex_);
    std::vector<Move> out;
    for (const auto& [at, payload] : sent_) {
      auto packet = velto::protocol::deserialize_input_packet(payload);
      if (!packet) continue;
      if (auto* m = std::get_if<velto::protocol::MouseMoveEvent>(&packet->event)) out.push_back({at, m->x, m->y});
    }
    return out;
  }
  int count() const { return count_.load(); }
  // Needs at least one recorded datagram; isolated() asks only after it has seen the count change.
  Clock::time_point last_at() const {
    std::lock_guard lock(mutex_);
    return sent_.back().first;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, velto::transport::Payload>> sent_;
  std::atomic<int> count_{0};
};

velto::layout::Screen screen(std::string id, int x) {
  return velto::layout::Screen{.id = std::move(id), .deviceId = {}, .name = {}, .x = x, .y = 0, .width = 1920,
                               .height = 1080, .scale = 1.0, .isPrimary = false};
}

// Three screens side by side: the local ones cover x 0 to 3839 and the peer's begins at 3840, so
// moving right off the second local screen leads to the peer.
velto::layout::LayoutState bench_layout() {
  velto::layout::LayoutState layout;
  layout.machineRole = "server";
  velto::layout::Device local;
  local.id = "local-device";
  local.role = "local";
  local.screens = {screen("local-1", 0), screen("local-2", 1920)};
  velto::layout::Device peer;
  peer.id = "peer-a";
  peer.role = "remote";
  peer.host = "192.0.2.10";
  peer.quicPort = 47834;
  peer.transportPublicKey = "KEY";
  peer.online = true;
  peer.inputReady = true;
  peer.screens = {screen("peer-a-display-1", 3840)};
  layout.devices = {local, peer};
  return layout;
}

// XFlush only writes the request out and does not wait for the server, so no reply round trip
// enters the measured time.
void inject(Display* d, int dx, int dy) {
  XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
  XFlush(d);
}

// Spins instead of sleeping so that wake-up delay does not blur the samples, at the cost of a busy
// core. It returns the same way on success and on timeout, so a caller that cares must check its
// condition again.
void spin_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done() && Clock::now() < deadline) {
  }
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Isolated moves, each waited for: the time until `arrived_at` reports it, or none after 100 ms.
template <class Count, class LastAt>
std::vector<double> isolated(Display* injector, Count count, LastAt last_at) {
  std::vector<double> samples;
  samples.reserve(kIsolated);
  for (int i = 0; i < kIsolated; ++i) {
    std::this_thread::sleep_for(kIsolatedGap);
    // Read before the move is injected; read afterwards, it could already include the arrival and
    // the wait would run to its limit.
    const int before = count();
    const auto start = Clock::now();
    // Alternating +1 and -1 keeps the pointer within a pixel of its place, so thousands of moves
    // never carry it to a screen edge.
    inject(injector, i % 2 == 0 ? 1 : -1, 0);
    spin_until([&] { return count() != before; }, start + 100ms);
    // Uses the time the receiver recorded, not the moment the spin noticed it. A move that never
    // arrives counts as 100,000 us, so timeouts show up in the high percentiles instead of
    // vanishing.
    samples.push_back(count() != before ? us(last_at() - start) : us(100ms));
  }
  return samples;
}

// The burst's moves: (dx, dy) of move i, and when each was injected.
struct Burst {
  std::vector<Clock::time_point> at;
  std::vector<std::pair<int, int>> sum;  // the position after move i, relative to the start
};
// dx repeats -1, 1, 1 and dy alternates 1, -1, so x gains 1 every three moves while y swings
// between 0 and 1. The positions run (-1,1), (0,0), (1,1), (0,0), (1,1), (2,0), and the whole
// burst ends at (1666,0).
std::pair<int, int> burst_step(int i) { return {i % 3 == 0 ? -1 : 1, i % 2 == 0 ? 1 : -1}; }
Burst run_burst(Display* injector) {
  Burst burst;
  const auto start = Clock::now();
  int x = 0, y = 0;
  for (int i = 0; i < kBurst; ++i) {
    // Each deadline is counted from the start, not from the previous move, so delays do not add
    // up: a late move is followed at once by the next until the schedule is met again.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
    auto [dx, dy] = burst_step(i);
    burst.at.push_back(Clock::now());
    inject(injector, dx, dy);
    x += dx;
    y += dy;
    burst.sum.emplace_back(x, y);
  }
  return burst;
}

void print(const char* name, double value, double baseline, const char* unit = "us") {
  std::printf("bench: %s %.1f %s baseline %.1f ratio %.2f\n", name, value, unit, baseline, value / baseline);
}

void BM_CaptureToSend(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    velto::test::Xvfb server;
    if (!server.running()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    const std::string display = server.display();
    Display* injector = XOpenDisplay(display.c_str());

    // Baseline: the bare XI2 round, isolated and in the burst.
    std::vector<double> bare_isolated, bare_burst;
    double bare_last_ms = 0;
    {
      // This scope ends the bare listener before the capture runtime starts, so the two never load
      // the server together. The arrivals are declared first because the listener refers to them
      // until it is destroyed.
      Arrivals arrivals;
      std::vector<Clock::time_point> arrived;
      velto::bench::BareListener listener(display, arrivals);
      bare_isolated = isolated(
          injector, [&] { return arrivals.count.load(); },
          [&] { return Clock::time_point(Clock::duration(arrivals.last.load())); });
      // In the burst every arrival is one move: the n-th arrival belongs to the n-th move.
      const int before = arrivals.count.load();
      std::atomic<bool> done{false};
      std::thread watcher([&] {
        // Advances one arrival at a time, so if the count jumps by two between looks, two times
        // are still stored and the n-th entry stays with the n-th move.
        int seen = before;
        while (!done.load() || arrivals.count.load() != seen) {
          if (arrivals.count.load() != seen) {
            ++seen;
            arrived.push_back(Clock::now());
          }
        }
      });
      Burst burst = run_burst(injector);
      spin_until([&] { return arrivals.count.load() - before >= kBurst; }, Clock::now() + 1s);
      // Set only after the wait for stragglers; the watcher then drains what it has not yet noted.
      // The join makes its vector ready to read here.
      done = true;
      watcher.join();
      for (std::size_t i = 0; i < arrived.size() && i < burst.at.size(); ++i) bare_burst.push_back(us(arrived[i] - burst.at[i]));
      if (!arrived.empty()) bare_last_ms = us(arrived.back() - burst.at.back()) / 1000;
    }

    // The capture runtime, controlling the client on the right.
    std::atomic<bool> stop{false}, remote_active{false};
    std::atomic<std::uint8_t> pending{velto::input::kNoPendingSwitch};
    std::atomic<std::uint64_t> events{0};
    velto::input::FocusPeerSlot focus;
    velto::input::HeaderStamps stamps;
    velto::input::CaptureBackends b;
    b.capture = velto::platform::x11::make_x11_input_capture(display);
    auto cursor = velto::platform::x11::open_x11_cursor(display);
    if (!cursor) {
      state.SkipWithError(cursor.error().c_str());
      return;
    }
    b.cursor = std::move(cursor.value());
    b.desktop = velto::platform::x11::make_x11_input_desktop(display);
    b.key_repeat = velto::platform::x11::make_x11_key_repeat(display);
    auto transport_owner = std::make_unique<TimedTransport>();
    // The reference is taken before ownership moves into the backends, because the measurements
    // below read the recorded datagrams through it.
    TimedTransport& transport = *transport_owner;
    b.transport = std::move(transport_owner);
    b.header_stamps = &stamps;
    b.local_peer_id = [](const velto::layout::LayoutState&) { return "peer-local"; };
    const velto::layout::LayoutState layout = bench_layout();
    velto::layout::LayoutState stored;
    stored.devices = {layout.devices[0]};
    auto live = std::make_shared<velto::Guarded<velto::layout::LayoutState>>(layout);
    velto::input::CaptureStart start = velto::input::start_input_capture(
        layout, live, stored, velto::input::CaptureShared{stop, remote_active, pending, focus, events}, std::move(b));
    if (start.capture.state != "ready") {
      state.SkipWithError(start.capture.detail.c_str());
      return;
    }
    // Starts 20 pixels left of the last local column, 3839. The sync makes sure the warp is done
    // before the moves: +10 gives 3829, still local, and +30 would reach 3859, past the border at
    // 3840.
    XWarpPointer(injector, None, XDefaultRootWindow(injector), 0, 0, 0, 0, 3819, 500);
    XSync(injector, False);
    inject(injector, 10, 0);
    inject(injector, 30, 0);
    spin_until([&] { return remote_active.load(); }, Clock::now() + 2s);
    std::this_thread::sleep_for(20ms);
    inject(injector, 1, 0);  // the re-warp step
    std::this_thread::sleep_for(20ms);

    const std::vector<double> sent_isolated =
        isolated(injector, [&] { return transport.count(); }, [&] { return transport.last_at(); });

    // Longer than the 8 ms pacing, so a move still held back goes out first and the last recorded
    // position is a settled origin for the burst's sums.
    std::this_thread::sleep_for(20ms);
    const auto before = transport.moves();
    const int x0 = before.back().x, y0 = before.back().y;
    Burst burst = run_burst(injector);
    std::this_thread::sleep_for(100ms);
    const auto after = transport.moves();
    start.runtime->stop();
    XCloseDisplay(injector);

    // Each datagram of the burst carries the position after some move: the latest one before it.
    std::vector<double> sent_burst;
    double last_ms = -1;
    const auto final_sum = burst.sum.back();
    bool final_seen = false;
    // Index of the latest move injected by the time of the datagram. Datagrams are stored in
    // sending order, so it only moves forward.
    std::size_t k = 0;
    for (std::size_t i = before.size(); i < after.size(); ++i) {
      const auto& m = after[i];
      while (k + 1 < burst.at.size() && burst.at[k + 1] <= m.at) ++k;
      // Walks from move k down to 0, because positions repeat: (0,0) follows both move 1 and move
      // 3. Taking the latest match avoids charging a datagram with the age of an earlier visit.
      for (std::size_t j = k + 1; j-- > 0;) {
        if (x0 + burst.sum[j].first == m.x && y0 + burst.sum[j].second == m.y) {
          sent_burst.push_back(us(m.at - burst.at[j]));
          break;
        }
      }
      // Position alone is not enough: the burst is at (1666,0) after move 4997 and again after the
      // last one, 4999. The time check keeps the earlier visit from counting as the final one.
      if (m.x == x0 + final_sum.first && m.y == y0 + final_sum.second && !final_seen && m.at >= burst.at.back()) {
        final_seen = true;
        last_ms = us(m.at - burst.at.back()) / 1000;
      }
    }
    // Compares only where the remote pointer ended. Fewer datagrams than moves is expected, since
    // pacing merges moves: at one per 8 ms, 5000 moves make about 625.
    const bool nothing_lost = !after.empty() && after.back().x == x0 + final_sum.first &&
                              after.back().y == y0 + final_sum.second;

    const auto sent_i = spread(sent_isolated), bare_i = spread(bare_isolated);
    print("capture_to_send_median", sent_i.median_us, bare_i.median_us);
    print("capture_to_send_p99", sent_i.p99_us, bare_i.p99_us);
    if (!sent_burst.empty() && !bare_burst.empty()) {
      const auto sent_b = spread(sent_burst), bare_b = spread(bare_burst);
      print("capture_burst_median", sent_b.median_us, bare_b.median_us);
      print("capture_burst_p99", sent_b.p99_us, bare_b.p99_us);
    }
    print("burst_last_position_ms", last_ms, bare_last_ms, "ms");
    std::printf("burst: %zu datagrams for %d moves; final remote position %s the sum of the moves\n",
                after.size() - before.size(), kBurst, nothing_lost ? "equals" : "DIFFERS FROM");
  }
}
// One iteration, because the body takes its own samples; the time the framework reports covers the
// whole setup and both runs.
BENCHMARK(BM_CaptureToSend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
