/*
 * Drives a runtime through start, stop, restart, save and pairing reset, and checks the returned
 * status, the stored status and the calls that reach the services. Machine builds the runtime on a
 * temporary folder with service lambdas that record into a shared Fakes; the network underneath is
 * real and bound to loopback. A test calls a runtime function, then compares its answer with
 * runtime_state and the Fakes counters. FlakyCapture swaps in a capture that fails at first and a
 * fake clock, and has to be installed before the runtime starts.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/clock.hpp"
#include "platform/fake/input_injection.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/capture_retry.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/pairing_commands.hpp"
#include "support/temp_dir.hpp"

namespace velto::input {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// ComponentStatus. A failed comparison then prints as "error: QUIC transport is not ready.".
void PrintTo(const ComponentStatus& status, std::ostream* out) { *out << status.state << ": " << status.detail; }
}  // namespace velto::input

namespace velto::runtime {
namespace {

// Every runtime of this test binds loopback only, and a port range of this process's own.
std::uint16_t test_port() {
  // The process id picks one of 2000 blocks of 20 ports. Process 4321 gets 20000 + 321 * 20 =
  // 26420; the highest block starts at 59980, so the sum fits in 16 bits.
  static std::uint16_t next = static_cast<std::uint16_t>(20000 + (getpid() % 2000) * 20);
  // Steps of two leave the port after each transport port free: with quicPort 0 the QUIC port is
  // described as transportPort + 1 (47833 gives 47834 in the last test).
  next = static_cast<std::uint16_t>(next + 2);
  return next;
}

// Mode "receive" makes a client that is paired with one controller of the same cluster; another
// mode makes a server without controllers. Each call takes a new port, so two calls never give the
// same layout.
layout::LayoutState test_layout(const std::string& mode) {
  layout::LayoutState layout;
  layout.machineRole = mode == "receive" ? "client" : "server";
  layout.inputMode = mode;
  layout.clusterId = "cluster-a";
  layout.pairSecret = "secret-a";
  layout.clipboardSync = true;
  layout.transportPortMode = "fixed";
  layout.transportPort = test_port();
  layout.quicPort = 0;
  if (mode == "receive")
    layout.pairedControllers = {{"peer-server", "Desk", "127.0.0.1", "127.0.0.1", "key-server", 1, "cluster-a", 5}};
  layout::Device local;
  local.id = "local-device";
  local.name = "Box";
  local.role = "local";
  local.host = "127.0.0.1";
  local.transportPort = layout.transportPort;
  layout::Screen screen;
  screen.id = "screen-1";
  screen.width = 1920;
  screen.height = 1080;
  screen.isPrimary = true;
  local.screens = {screen};
  layout.devices = {local};
  return layout;
}

// What the service lambdas of one Machine saw. It is held by shared_ptr, and the lambdas hold
// copies of that pointer, so a late call during shutdown still has somewhere to write.
struct Fakes {
  int capture_starts = 0;
  int capture_wakes = 0;
  int clipboard_starts = 0;
  // The stop flag handed over by the latest start. A restart overwrites it, so a test that wants
  // the earlier one copies it first.
  StopFlag capture_stop;
  StopFlag clipboard_stop;
  std::vector<RuntimeStatus> published;
  bool elevated = false;
  platform::fake::FakeInjector injector;
};

// The members are destroyed in reverse order: app goes first, while the folder, the protector and
// the fakes still exist.
struct Machine {
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  std::unique_ptr<AppRuntime> app;

  explicit Machine(const std::string& mode = "receive", bool clipboard_runtime = true) {
    RuntimeServices services;
    auto f = fakes;
    // The capture detail repeats the input mode of the layout it was given, which shows a test
    // what the start passed in. The last member is the wake function that a screen switch calls.
    services.start_input_capture = [f](AppRuntime&, const layout::LayoutState& layout,
                                       const transport::QuicTransportHandle&, StopFlag stop) {
      ++f->capture_starts;
      f->capture_stop = stop;
      return CaptureStatuses{{"ready", "captured " + layout.inputMode}, {"ready", "injecting"}, nullptr,
                             [f] { ++f->capture_wakes; }};
    };
    // Without this service the runtime reports the clipboard as switched off, even though the
    // layout has clipboardSync on.
    if (clipboard_runtime)
      services.start_clipboard_thread = [f](AppRuntime&, const transport::QuicTransportHandle&, const std::string&,
                                            StopFlag stop) -> Status {
        ++f->clipboard_starts;
        f->clipboard_stop = stop;
        return {};
      };
    services.is_process_elevated = [f]() -> Result<bool> { return f->elevated; };
    services.read_input_service_status = [] {
      InputServiceStatus s;
      s.detail = "Lock-screen input service is not installed.";
      return s;
    };
    services.injector = [f] { return &f->injector; };
    services.publish = [f](const RuntimeStatus& status) { f->published.push_back(status); };
    services.local_facts = [] { return discovery::LocalFacts{"box", "127.0.0.1", 0}; };
    services.restart_wait_ms = 0;
    // One layout goes to both constructor arguments and to the file. Building it again would draw
    // another port, and the reload at a start would then change the layout.
    auto layout = test_layout(mode);
    app = std::make_unique<AppRuntime>(dir.path() / "layout.json", protector, layout, layout,
                                       platform::system_random(), layout::StoreSettings{}, std::move(services));
    // Set after construction and before a start, because the sockets are opened only when the
    // network comes up.
    app->network_settings.discovery.broadcast_targets = std::vector<std::string>{"127.0.0.1"};
    app->network_settings.transport.bind_address = "127.0.0.1";
    // layout.json as the user saved it, so a start's reload keeps this layout.
    EXPECT_TRUE(layout::write_layout_file(app->store.file(), layout));
  }
  // Some tests have already stopped the network themselves, so this can be the second stop in a
  // row.
  ~Machine() {
    if (app) stop_network_runtime(*app);
  }
  // The address is from a range reserved for documentation, which no local interface is expected
  // to have, so the bind fails. It counts from the next bind on: a network that is already up
  // keeps running, and tests stop it first.
  void break_transport() { app->network_settings.transport.bind_address = "203.0.113.1"; }
};

// Construction alone starts nothing. The stored status already carries the stopped texts, before
// any start or stop has written it.
TEST(Coordinator, AFreshRuntimeIsStoppedAndItsSnapshotHidesThePairSecret) {
  Machine m;
  const auto status = m.app->runtime_state.copy();
  EXPECT_FALSE(status.started);
  EXPECT_EQ(status.transport, (ComponentStatus{"stubbed", kTransportStoppedDetail}));
  EXPECT_EQ(status.capture, (ComponentStatus{"stubbed", "Input sharing is stopped."}));
  EXPECT_EQ(status.inject, (ComponentStatus{"stubbed", "Input injection is stopped."}));
  EXPECT_EQ(status.clipboard, (ComponentStatus{"idle", "剪贴板同步已开启，启动共享服务后会开始同步。"}));
  EXPECT_EQ(status.discovery.detail, kDiscoveryStoppedDetail);
  // A status read recomputes the clipboard's text.
  auto read = read_runtime_status(*m.app);
  EXPECT_EQ(read["clipboard"]["detail"], "剪贴板同步已开启，仅在鼠标切到远端设备后惰性发送文本/图片剪贴板。");
  auto snapshot = load_app_state(*m.app);
  EXPECT_FALSE(snapshot["layout"].contains("pairSecret"));
  EXPECT_EQ(snapshot["layout"]["clusterId"], "cluster-a");
  // Searching the whole dump also catches the secret under some other key, which the check for
  // pairSecret would miss.
  EXPECT_EQ(snapshot.dump().find("secret-a"), std::string::npos);
}

// A start on a running runtime succeeds and starts nothing twice, but it still publishes, so two
// calls give one capture start and two published statuses.
TEST(Coordinator, StartBringsEverythingUpOnceAndPublishesEachTime) {
  Machine m;
  auto first = start_runtime(*m.app);
  ASSERT_TRUE(first) << first.error();
  const auto handle = quic_transport_handle(*m.app);
  ASSERT_TRUE(handle);
  const auto layout = m.app->store.live_copy();
  EXPECT_EQ((*first)["started"], true);
  EXPECT_EQ((*first)["transport"]["state"], "ready");
  // The QUIC port is taken from the live handle and not worked out from the layout, so the text
  // must name the port that is really bound.
  EXPECT_EQ((*first)["transport"]["detail"],
            "UDP discovery is ready on " + std::to_string(layout.transportPort) + "; QUIC is ready on " +
                std::to_string(handle->port()) + " for input datagrams and clipboard streams.");
  EXPECT_EQ((*first)["discovery"]["localPeer"]["quicPort"], handle->port());
  EXPECT_EQ((*first)["discovery"]["localPeer"]["inputReady"], true);
  EXPECT_EQ((*first)["capture"]["detail"], "captured receive");
  EXPECT_EQ((*first)["clipboard"]["detail"], kClipboardRunningDetail);
  EXPECT_TRUE(m.app->receive_only.load());
  EXPECT_TRUE(m.app->clipboard_active.load());

  auto second = start_runtime(*m.app);
  ASSERT_TRUE(second);
  EXPECT_EQ(m.fakes->capture_starts, 1);
  EXPECT_EQ(m.fakes->clipboard_starts, 1);
  // The second start gets no new text from the capture service, so the detail changes from
  // "captured receive" to the description of the receive mode.
  EXPECT_EQ((*second)["capture"]["detail"], "当前是仅接收模式：会接收远端输入，但不会捕获本机鼠标和键盘。");
  EXPECT_EQ(m.fakes->published.size(), 2u);
}

// A network that cannot bind does not fail this call: it returns a status with started set and
// puts the error into the parts. Capture and clipboard need the transport, so they report that it
// is missing and their services are not called.
TEST(Coordinator, AFailedDiscoveryStartShowsAsTransportAndDiscoveryErrors) {
  Machine m;
  m.break_transport();
  auto status = start_runtime_services(*m.app);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->started);
  EXPECT_EQ(status->transport.state, "error");
  EXPECT_FALSE(status->transport.detail.empty());
  EXPECT_EQ(status->discovery.state, "error");
  EXPECT_EQ(status->discovery.detail, status->transport.detail);
  EXPECT_EQ(status->capture, (ComponentStatus{"error", "QUIC transport is not ready."}));
  EXPECT_EQ(status->clipboard, (ComponentStatus{"error", "QUIC transport is not ready."}));
  EXPECT_EQ(m.fakes->capture_starts, 0);
  EXPECT_FALSE(m.app->clipboard_active.load());
  // The returned status has to be the stored one too, or a later status read would contradict the
  // answer.
  EXPECT_EQ(m.app->runtime_state.copy().transport, status->transport);
}

// Stopping ends capture, injection and clipboard but leaves discovery and the QUIC handle up, so
// transport reads "stubbed" while discovery reads "ready".
TEST(Coordinator, StopKeepsTheNetworkAndStoresWhatRuns) {
  Machine m;
  ASSERT_TRUE(start_runtime(*m.app));
  auto stopped = stop_runtime(*m.app);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["started"], false);
  EXPECT_EQ((*stopped)["transport"]["state"], "stubbed");
  EXPECT_EQ((*stopped)["discovery"]["state"], "ready");  // still found and paired
  EXPECT_TRUE(m.fakes->capture_stop->load());
  EXPECT_TRUE(m.fakes->clipboard_stop->load());
  EXPECT_FALSE(m.app->receive_only.load());
  EXPECT_FALSE(m.app->clipboard_active.load());
  EXPECT_TRUE(quic_transport_handle(*m.app));
  ASSERT_EQ(m.fakes->published.size(), 2u);
  EXPECT_FALSE(m.fakes->published.back().started);

  // With the network down and unable to start, the stop fails, yet the stored status says stopped.
  ASSERT_TRUE(start_runtime(*m.app));
  // stop_runtime needs the network up afterwards and tries to start it when it is down. Taking it
  // down and spoiling the bind address makes that attempt fail.
  stop_network_runtime(*m.app);
  m.break_transport();
  auto failed = stop_runtime(*m.app);
  ASSERT_FALSE(failed);
  const auto stored = m.app->runtime_state.copy();
  EXPECT_FALSE(stored.started);
  EXPECT_EQ(stored.transport, (ComponentStatus{"error", failed.error()}));
  // The page and the tray hear of it too.
  ASSERT_EQ(m.fakes->published.size(), 4u);
  // The four are start, stop, start and the failed stop; stop_network_runtime publishes nothing
  // itself.
  EXPECT_FALSE(m.fakes->published.back().started);
  EXPECT_EQ(m.fakes->published.back().transport, stored.transport);
}

// The program's end: discovery stops within one short read wherever its responder waits (listening
// for its directed probes' answers, or for a packet), and leaves the transport's closes the time
// the exit allows them (the shipped discovery settings).
TEST(Coordinator, TheExitsCloseStopsDiscoveryAtOnceAndClosesInItsBound) {
  // After the start: in the first announcement's 700 ms of listening, then in the reads after it.
  for (const int after_ms : {100, 450, 900, 1150}) {
    // 100 and 450 ms fall inside the 700 ms of listening, 900 and 1150 ms after it. The trace
    // names the delay in a failure, as the checks are the same in each round.
    SCOPED_TRACE("quit " + std::to_string(after_ms) + " ms after the start");
    Machine m;
    ASSERT_TRUE(start_runtime(*m.app));
    ASSERT_TRUE(m.app->discovery_state.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(close_network_for_exit(*m.app, std::chrono::milliseconds(500)));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // The limit leaves 80 ms of slack over one read and stays far below the 500 ms bound, so a
    // close that merely uses up its bound fails here.
    EXPECT_LT(took, 200);  // the probe's read is 120 ms
    EXPECT_FALSE(m.app->discovery_state.running());
  }
}

// On a stopped runtime a restart succeeds without starting anything. On a running one it sets the
// old stop flag and starts the capture again with a new flag.
TEST(Coordinator, RestartOnlyRunsWhenStartedAndRebuildsTheStatusAfterAFailure) {
  Machine m;
  ASSERT_TRUE(restart_runtime(*m.app));
  EXPECT_EQ(m.fakes->capture_starts, 0);

  ASSERT_TRUE(start_runtime(*m.app));
  // Copied now, because the restart replaces capture_stop with the new capture's flag.
  const auto first_stop = m.fakes->capture_stop;
  ASSERT_TRUE(restart_runtime(*m.app));
  EXPECT_TRUE(first_stop->load());
  EXPECT_EQ(m.fakes->capture_starts, 2);
  EXPECT_FALSE(m.fakes->capture_stop->load());

  stop_network_runtime(*m.app);
  m.break_transport();
  // Counted after the network stop, so the single addition checked below belongs to the failed
  // restart.
  const auto told = m.fakes->published.size();
  auto failed = restart_runtime(*m.app);
  ASSERT_FALSE(failed);
  const auto stored = m.app->runtime_state.copy();
  // Unlike a failed stop, a failed restart leaves the runtime started, with the errors shown in
  // its parts.
  EXPECT_TRUE(stored.started);
  EXPECT_EQ(stored.transport.state, "error");
  EXPECT_EQ(stored.capture, (ComponentStatus{"error", "QUIC transport is not ready."}));
  EXPECT_FALSE(m.app->clipboard_active.load());
  // Every change of the stored status reaches the page and the tray.
  ASSERT_EQ(m.fakes->published.size(), told + 1);
  EXPECT_EQ(m.fakes->published.back().capture, stored.capture);
  EXPECT_TRUE(m.fakes->published.back().started);
}

// start_clipboard_runtime follows the layout it is passed, not the saved one. With clipboardSync
// off it stops the running thread and answers "idle", so the same call serves to switch off.
TEST(Coordinator, AClipboardSwitchedOffStopsTheThread) {
  Machine m;
  ASSERT_TRUE(start_runtime(*m.app));
  auto layout = m.app->store.live_copy();
  layout.clipboardSync = false;
  EXPECT_EQ(start_clipboard_runtime(*m.app, layout), (ComponentStatus{"idle", "剪贴板同步已关闭。"}));
  EXPECT_TRUE(m.fakes->clipboard_stop->load());
  EXPECT_FALSE(m.app->clipboard_active.load());

  Machine without(/*mode=*/"receive", /*clipboard_runtime=*/false);
  auto status = start_runtime_services(*without.app);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->clipboard, (ComponentStatus{"idle", "剪贴板同步已关闭。"}));
}

// Input held at the time of a stop would stay pressed on this machine, so the stop releases it in
// the injector and also clears the receiver's own record and the focus peer.
TEST(Coordinator, StoppingTheInputRuntimeReleasesInjectedInputAndClearsTheFocus) {
  Machine m;
  ASSERT_TRUE(start_runtime(*m.app));
  m.app->receiver.inject_input(protocol::KeyCommand{0x10, true});
  m.app->receiver.map_event_to_command({}, {}, protocol::MouseButtonEvent{protocol::PointerButton::Left, true});
  m.app->receiver.inject_input(protocol::MouseButtonCommand{protocol::PointerButton::Left, true, 0, 0});
  m.app->focus_peer.set(input::FocusPeer{"peer-server", "127.0.0.1:1", "key-server", "c", "s", 1});
  // Guards the checks after the stop: if the key press had never arrived, an empty list would
  // prove nothing.
  ASSERT_FALSE(m.fakes->injector.held_keys().empty());
  ASSERT_TRUE(stop_runtime(*m.app));
  EXPECT_TRUE(m.fakes->injector.held_keys().empty());
  EXPECT_TRUE(m.fakes->injector.held_buttons().empty());
  EXPECT_EQ(m.app->receiver.injected_buttons(), 0u);
  EXPECT_FALSE(m.app->receiver.key_held(0x10));
  EXPECT_FALSE(m.app->focus_peer.copy());
}

// The request is a single atomic value, so a newer one replaces an older one (1 becomes 3). The
// wake goes through the function that the capture returned at its start, and is skipped before the
// start and after the stop.
TEST(Coordinator, AScreenSwitchIsLeftForTheCaptureAndWakesItWhileItRuns) {
  Machine m("control");
  request_screen_switch(*m.app, 1);
  EXPECT_EQ(m.app->pending_screen_switch.load(), 1);
  EXPECT_EQ(m.fakes->capture_wakes, 0);  // nothing runs yet
  ASSERT_TRUE(start_runtime(*m.app));
  request_screen_switch(*m.app, 3);
  EXPECT_EQ(m.app->pending_screen_switch.load(), 3);
  EXPECT_EQ(m.fakes->capture_wakes, 1);
  ASSERT_TRUE(stop_runtime(*m.app));
  request_screen_switch(*m.app, 0);
  EXPECT_EQ(m.fakes->capture_wakes, 1);
}

// A capture whose first `failures` starts cannot open the display; every published capture status.
struct FlakyCapture {
  // Guards starts, running_stop and published, which the retries change while a test waits or
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  int failures = 0;
  int starts = 0;
  StopFlag running_stop;
  std::vector<ComponentStatus> published;
  platform::fake::FakeClock clock;

  // Replaces the capture and publish services, so the capture count and the published list in
  // Fakes stay untouched from here on. The clipboard service is still the Machine's.
  static std::shared_ptr<FlakyCapture> install(Machine& m, int failures) {
    auto flaky = std::make_shared<FlakyCapture>();
    flaky->failures = failures;
    // Only an address is stored. The shared pointers in the two lambdas keep the clock alive after
    // the test's own pointer is gone, which happens before the Machine is destroyed.
    m.app->services.clock = &flaky->clock;
    m.app->services.start_input_capture = [flaky](AppRuntime&, const layout::LayoutState&,
                                                  const transport::QuicTransportHandle&, StopFlag stop) {
      std::lock_guard lock(flaky->mutex);
      // The count goes up before the comparison: with failures = 3, starts 1 to 3 fail and start 4
      // opens. The trailing true is set only on this failure, the one the runtime retries.
      if (++flaky->starts <= flaky->failures)
        return CaptureStatuses{{"error", "cannot open the X display"}, {"ready", "injecting"}, nullptr, nullptr, true};
      flaky->running_stop = stop;
      return CaptureStatuses{{"ready", "captured"}, {"ready", "injecting"}, nullptr, nullptr};
    };
    m.app->services.publish = [flaky](const RuntimeStatus& status) {
      {
        std::lock_guard lock(flaky->mutex);
        flaky->published.push_back(status.capture);
      }
      flaky->changed.notify_all();
    };
    return flaky;
  }
  // Moves the clock on and wakes the retry, then waits for the capture status it publishes.
  ComponentStatus after(Machine& m, int ms) {
    std::unique_lock lock(mutex);
    // Noted before the clock moves, so a status published at any moment after that counts as new,
    // even if it comes before the wait begins.
    const std::size_t seen = published.size();
    clock.advance_ms(ms);
    // Released before the wake, because the retry calls the capture and publish services, and both
    // take this mutex.
    lock.unlock();
    m.app->input_stop.read([](const RunningPart& part) { part.wake(); });
    lock.lock();
    // These ten seconds are real time, not the fake clock's. If nothing arrives the test fails
    // here and goes on with the last status, or an empty one.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return published.size() > seen; }));
    return published.empty() ? ComponentStatus{} : published.back();
  }
};

TEST(CaptureRetry, WaitsOneTwoFourEightSixteenThenThirtySeconds) {
  // The delay doubles with each failure until the sixth, where 32 is cut to 30 and stays there.
  // Failures count from 1, hence the index failures - 1.
  const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int failures = 1; failures <= 8; ++failures)
    EXPECT_EQ(capture_retry_delay(failures), std::chrono::seconds(expected[failures - 1])) << failures;
}

TEST(Coordinator, ACaptureThatCannotOpenIsRetriedAndPublishedUntilItOpens) {
  Machine m("control");
  // Starts 1, 2 and 3 fail and announce waits of 1, 2 and 4 s; start 4 opens. The fake clock is
  // moved by exactly the announced wait each time.
  auto flaky = FlakyCapture::install(m, 3);
  auto started = start_runtime_services(*m.app);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->capture, (ComponentStatus{"error", "cannot open the X display; retrying in 1 s."}));
  EXPECT_EQ(flaky->after(m, 1000), (ComponentStatus{"error", "cannot open the X display; retrying in 2 s."}));
  // Starting again while it retries starts nothing new and keeps the retry's word.
  EXPECT_EQ(start_runtime_services(*m.app)->capture,
            (ComponentStatus{"error", "cannot open the X display; retrying in 2 s."}));
  EXPECT_EQ(flaky->after(m, 2000), (ComponentStatus{"error", "cannot open the X display; retrying in 4 s."}));
  EXPECT_EQ(flaky->after(m, 4000), (ComponentStatus{"ready", "captured"}));
  EXPECT_EQ(m.app->runtime_state.copy().capture, (ComponentStatus{"ready", "captured"}));
  // Stopped before the mutex is taken, as the services need the same mutex when they are called.
  ASSERT_TRUE(stop_runtime_services(*m.app));
  std::lock_guard lock(flaky->mutex);
  // Four starts also prove that the extra start_runtime_services call made none of its own.
  EXPECT_EQ(flaky->starts, 4);
  ASSERT_TRUE(flaky->running_stop);
  EXPECT_TRUE(flaky->running_stop->load()) << "the capture that opened late is stopped with the runtime";
}

TEST(Coordinator, StoppingTheRuntimeEndsTheRetries) {
  Machine m("control");
  // So many failures that the capture stays closed for the whole test.
  auto flaky = FlakyCapture::install(m, 1000);
  ASSERT_TRUE(start_runtime_services(*m.app));
  EXPECT_EQ(flaky->after(m, 1000).detail, "cannot open the X display; retrying in 2 s.");
  stop_input_runtime(*m.app);
  // A minute is longer than the longest wait of 30 s, so a retry that was still pending would be
  // due now.
  flaky->clock.advance_ms(60'000);
  std::lock_guard lock(flaky->mutex);
  EXPECT_EQ(flaky->starts, 2);
}

// Saving a layout with another input mode restarts the capture and leaves the receive mode. A key
// held for the remote side has to be let go then, since its release may no longer be accepted.
TEST(Coordinator, ReleasesInjectedInputWhenASavedLayoutChangesTheInputMode) {
  Machine m;
  ASSERT_TRUE(start_runtime(*m.app));
  m.app->receiver.inject_input(protocol::KeyCommand{0xA0, true});
  auto changed = m.app->store.live_copy();
  changed.inputMode = "control";
  auto saved = save_layout(*m.app, changed);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(m.fakes->injector.held_keys().empty());
  EXPECT_FALSE(m.app->receive_only.load());
  EXPECT_EQ(m.fakes->capture_starts, 2);
  EXPECT_FALSE((*saved)["layout"].contains("pairSecret"));
}

// The reset drops the paired controllers and restarts a running runtime, so sharing stays started
// but input is no longer ready.
TEST(Coordinator, ResetPairingRestartsTheRuntimeAndAnswersTheSnapshot) {
  Machine m;
  ASSERT_TRUE(start_runtime(*m.app));
  auto answer = reset_pairing(*m.app);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(m.fakes->capture_starts, 2);
  EXPECT_TRUE((*answer)["layout"]["pairedControllers"].empty());
  EXPECT_EQ((*answer)["runtime"]["started"], true);
  EXPECT_EQ((*answer)["runtime"]["discovery"]["localPeer"]["inputReady"], false);  // a client without controllers
}

// The capture text goes through three cases: no remote device, remote devices that are all
// offline, and one online. The port named for injection is quicPort when set, otherwise
// transportPort + 1.
TEST(CaptureInjectStatus, DescribesTheModeAndTheRemoteDevices) {
  auto layout = test_layout("control");
  layout.quicPort = 0;
  layout.transportPort = 47833;
  auto statuses = capture_inject_status(layout, layout, "peer-box");
  EXPECT_EQ(statuses.inject.detail, "Receiving shared input on QUIC datagrams at UDP 47834.");
  EXPECT_EQ(statuses.capture.detail,
            "控制模式已开启，但布局里还没有远端设备。先让对方电脑运行 velto，再在 LAN devices 里 Scan 并 Add。");
  layout::Device remote;
  remote.id = "peer-other";
  remote.role = "client";
  // The device is added without touching its online field, which is off by default; that gives the
  // offline text.
  layout.devices.push_back(remote);
  EXPECT_EQ(capture_inject_status(layout, layout, "peer-box").capture.detail,
            "控制模式已开启，但远端设备都被标记为离线。把要控制的设备切回 online 后再启动运行时。");
  layout.devices.back().online = true;
  EXPECT_EQ(capture_inject_status(layout, layout, "peer-box").capture.state, "idle");
  layout.quicPort = 50001;
  EXPECT_EQ(capture_inject_status(layout, layout, "peer-box").inject.detail,
            "Receiving shared input on QUIC datagrams at UDP 50001.");
}

}  // namespace
}  // namespace velto::runtime
