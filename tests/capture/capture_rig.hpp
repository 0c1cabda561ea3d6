// The capture controller wired to fakes: a capture whose exclusive answers the test queues, the
// fake cursor, desktop, clock and drop catcher, and a transport that records (and can refuse)
// every datagram. One local 1920x1080 screen; remote devices are added by the tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "input/capture_controller.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/cursor.hpp"
#include "platform/fake/drop_catcher.hpp"
#include "platform/fake/input_desktop.hpp"
#include "protocol/input_packets.hpp"

namespace velto::test {

using input::Edge;
using layout::Device;
using layout::LayoutState;
using layout::Screen;
using platform::MouseButton;
using platform::Verdict;

inline Screen screen(std::string id, std::int32_t x, std::int32_t y, std::int32_t width = 1920,
                     std::int32_t height = 1080, double scale = 1.0) {
  return Screen{.id = std::move(id), .deviceId = {}, .name = {}, .x = x, .y = y, .width = width,
                .height = height, .scale = scale, .isPrimary = false};
}

inline Device local_device(std::vector<Screen> screens) {
  Device device;
  device.id = "local-device";
  device.role = "local";
  device.screens = std::move(screens);
  return device;
}

inline Device remote_device(std::string id, std::vector<Screen> screens, std::string platform = "windows") {
  Device device;
  device.id = std::move(id);
  device.role = "remote";
  device.platform = std::move(platform);
  device.host = "192.0.2.10";
  device.quicPort = 47834;
  device.transportPublicKey = "KEY-" + device.id;
  device.online = true;
  device.inputReady = true;
  device.screens = std::move(screens);
  return device;
}

// A capture that is never run: exclusive mode answers from a queue (Entered once it is empty).
class ScriptedCapture final : public platform::InputCapture {
 public:
  void run(platform::CaptureSink&, const std::atomic<bool>&, const platform::ReadyReport&) override {}
  platform::ExclusiveResult enter_exclusive(platform::PhysicalPoint park) override {
    enters.push_back(park);
    platform::ExclusiveResult result = platform::ExclusiveResult::Entered;
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    if (result == platform::ExclusiveResult::Entered) exclusive_ = true;
    return result;
  }
  void leave_exclusive() override {
    if (exclusive_) ++leaves;
    exclusive_ = false;
  }
  bool exclusive() const override { return exclusive_; }
  void drop_exclusive() { exclusive_ = false; }  // the backend gave it up on its own

  std::deque<platform::ExclusiveResult> results;
  std::vector<platform::PhysicalPoint> enters;
  int leaves = 0;

 private:
  bool exclusive_ = false;
};

// Records every datagram it is handed, decoded; refuses them while `failing`.
class RecordingTransport final : public input::DatagramSink {
 public:
  struct Sent {
    transport::TransportPeer peer;
    protocol::InputPacket packet;
    bool accepted = true;
    transport::DatagramTraits traits;
  };
  Status send_datagram(const transport::TransportPeer& peer, transport::Payload payload,
                       transport::DatagramTraits traits) override {
    std::lock_guard lock(mutex_);
    Result<protocol::InputPacket> packet = protocol::deserialize_input_packet(payload);
    EXPECT_TRUE(packet.ok());
    sent_.push_back({peer, packet ? *packet : protocol::InputPacket{}, !failing_, traits});
    if (failing_) return fail("QUIC transport stopped");
    return success();
  }
  std::uint64_t open_connection(const transport::TransportPeer&) const override {
    std::lock_guard lock(mutex_);
    return connection_;
  }
  bool peer_gone(const transport::TransportPeer&, std::chrono::milliseconds) const override {
    std::lock_guard lock(mutex_);
    return peer_gone_;
  }
  std::uint16_t bound_port() const override { return 50000; }
  std::string transport_public_key() const override { return "SERVER-KEY"; }

  void set_peer_gone(bool gone) {
    std::lock_guard lock(mutex_);
    peer_gone_ = gone;
  }
  // The connection the transport reports open (0: none yet).
  void set_connection(std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<protocol::InputEvent> events() const {
    std::vector<protocol::InputEvent> out;
    for (const Sent& s : sent()) out.push_back(s.packet.event);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  bool failing_ = false;
  std::uint64_t connection_ = 1;
  bool peer_gone_ = false;
  std::vector<Sent> sent_;
};

inline protocol::InputEvent move(std::string screen_id, std::int32_t x, std::int32_t y) {
  return protocol::MouseMoveEvent{std::move(screen_id), x, y};
}
inline protocol::InputEvent key(std::uint16_t code, bool down) { return protocol::KeyEvent{code, down}; }
inline protocol::InputEvent button(protocol::PointerButton b, bool down) { return protocol::MouseButtonEvent{b, down}; }

inline LayoutState base_layout(std::vector<Device> remotes) {
  LayoutState layout;
  layout.machineRole = "server";
  layout.clusterId = "cluster-1";
  layout.pairSecret = "secret-1";
  layout.devices.push_back(local_device({screen("local-1", 0, 0)}));
  for (Device& d : remotes) layout.devices.push_back(std::move(d));
  return layout;
}

// Holds a layout's lock on a thread of its own for as long as it lives, as a writer that takes its
// time does: a try-read meanwhile finds the layout busy.
class BusyLayout {
 public:
  explicit BusyLayout(const layout::SharedLayout& live) {
    holder_ = std::thread([this, live] {
      live->update([&](LayoutState&) {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_; });
      });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  ~BusyLayout() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    holder_.join();
  }
  BusyLayout(const BusyLayout&) = delete;
  BusyLayout& operator=(const BusyLayout&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false, done_ = false;
  std::thread holder_;
};

struct CaptureRig {
  explicit CaptureRig(LayoutState layout, std::optional<platform::KeyRepeatInfo> key_repeat = std::nullopt,
                      input::CaptureTimings timings = rig_timings())
      : live(std::make_shared<Guarded<LayoutState>>(layout)),
        sender(transport, live, input_events, clock, stamps, [](const LayoutState&) { return "peer-local"; }),
        controller(input::ControllerParts{.capture = capture,
                                          .cursor = cursor,
                                          .desktop = desktop,
                                          .drop_catcher = catcher,
                                          .clock = clock,
                                          .sender = sender,
                                          .link_cache = cache,
                                          .live_layout = live,
                                          .default_layout = default_of(layout),
                                          .local_peer_id = [](const LayoutState&) { return "peer-local"; },
                                          .key_repeat = key_repeat,
                                          .timings = timings,
                                          .peer_went_away = [this](const input::EdgeLink& link) {
                                            went_away.push_back(link.target_device_id);
                                          }},
                   input::CaptureShared{stop, remote_active, pending_switch, focus, input_events}) {
    controller.start();
  }

  // The client is looked for once an hour, so that only the timed sends bring ticks.
  static input::CaptureTimings rig_timings() {
    input::CaptureTimings timings;
    timings.peer_check = std::chrono::hours(1);
    return timings;
  }
  // When the next timed send is due; none when only the hourly look for the client is.
  std::optional<std::chrono::microseconds> next_send_within() {
    std::optional<std::chrono::microseconds> within = controller.next_tick_within();
    if (within && *within >= std::chrono::minutes(30)) return std::nullopt;
    return within;
  }

  // The default layout: the same local device, no remote ones.
  static LayoutState default_of(const LayoutState& layout) {
    LayoutState stored;
    for (const Device& d : layout.devices) {
      if (d.role == "local") stored.devices.push_back(d);
    }
    return stored;
  }

  Verdict at(double x, double y) { return controller.on_event(platform::MouseMove{{x, y}}); }
  // Moves the remote cursor by (dx, dy) as the exclusive capture reports it, 10 ms later.
  Verdict by(double dx, double dy) {
    clock.advance_ms(10);
    const input::PointD a = controller.anchor().value_or(input::PointD{});
    return at(a.x + dx, a.y + dy);
  }
  Verdict press(std::uint16_t vk, bool down) { return controller.on_event(platform::KeyChange{vk, down, false}); }
  Verdict click(MouseButton b, bool down) { return controller.on_event(platform::MouseButtonChange{b, down}); }
  void tick_after(std::int64_t ms) {
    clock.advance_ms(ms);
    controller.on_tick();
  }
  // Crosses the right edge of the local screen at row y.
  void cross_right(double y = 500) {
    ASSERT_EQ(at(1919, y), Verdict::Pass);
    ASSERT_EQ(at(1922, y), Verdict::Swallow);
    ASSERT_TRUE(controller.active_remote().has_value());
    transport.clear();
  }

  platform::fake::FakeClock clock;
  platform::fake::FakeCursor cursor;
  platform::fake::FakeInputDesktop desktop;
  platform::fake::FakeDropCatcher catcher;
  ScriptedCapture capture;
  RecordingTransport transport;
  input::HeaderStamps stamps;
  input::EdgeLinkCache cache{std::chrono::milliseconds(0)};
  std::atomic<bool> stop{false};
  std::atomic<bool> remote_active{false};
  std::atomic<std::uint8_t> pending_switch{input::kNoPendingSwitch};
  std::atomic<std::uint64_t> input_events{0};
  input::FocusPeerSlot focus;
  std::vector<std::string> went_away;  // the devices control came back from for their absence
  layout::SharedLayout live;
  input::InputSender sender;
  input::CaptureController controller;
};

}  // namespace velto::test
