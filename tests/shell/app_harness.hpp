// The application in the headless shell for the tests, its loop on a thread of the test. The
// runtime binds loopback only, with fake capture and clipboard parts; the global shortcuts are a
// facility that refuses duplicates unless a test opens its own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/fake/clock.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/coordinator.hpp"
#include "shell/application.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"

namespace velto::shell::testing_app {

using namespace std::chrono_literals;

using test::eventually;

// Gives each call its own port and spreads test processes over the range. The base is 24000 plus
// 20 for each step of the pid modulo 1500, so at most 53980, which fits 16 bits. Pid 1500 hands
// out 24002, 24004 and so on, while pid 1501 begins at 24022, so ten calls fit before two
// neighbouring pids share a port.
inline std::uint16_t test_port() {
  static std::uint16_t next = static_cast<std::uint16_t>(24000 + (getpid() % 1500) * 20);
  next = static_cast<std::uint16_t>(next + 2);
  return next;
}

// Refuses a shortcut that is registered already, and those in `held_elsewhere`.
class FakeShortcuts final : public ShortcutBackend {
 public:
  // The order of the checks decides the error text: a shortcut in `held_elsewhere` is refused
  // before it can enter `registered`. The insert then doubles as the duplicate test, since its
  // second member is false when the text was already there.
  Status register_shortcut(const std::string& text) override {
    std::lock_guard lock(mutex);
    if (held_elsewhere.contains(text)) return fail("held by another program");
    if (!registered.insert(text).second) return fail(text + " is already registered");
    return success();
  }
  Status unregister_shortcut(const std::string& text) override {
    std::lock_guard lock(mutex);
    // Removing an unknown shortcut is an error too, so an application that loses track of what it
    // registered gets a failure instead of a silent success.
    if (registered.erase(text) == 0) return fail(text + " is not registered");
    return success();
  }
  Result<platform::Shortcut> parse_shortcut(const std::string& text) const override { return parse_shortcut_text(text); }
  // There is no descriptor to watch and `read_presses` stays empty: tests deliver a press by
  // calling the application's `on_shortcut_pressed` themselves.
  int connection_fd() const override { return -1; }
  std::vector<platform::Shortcut> read_presses() override { return {}; }

  // Returns a copy made under the lock, because the application may register on the loop's thread
  // while a test compares the set on its own.
  std::set<std::string> registered_now() {
    std::lock_guard lock(mutex);
    return registered;
  }

  std::mutex mutex;
  std::set<std::string> registered;
  std::set<std::string> held_elsewhere;
};

// What the fake capture side leaves for the tests. It is shared by pointer with the callback that
// fills it, and both fields are to be read under `mutex`, as the start may run on another thread.
struct Fakes {
  std::mutex mutex;
  runtime::StopFlag capture_stop;
  int capture_starts = 0;
};

struct Options {
  std::string role = "server";
  bool autostart = false;
  // Binds the transport to an address reserved for documentation, which the machine does not own,
  // so that the bind fails.
  bool break_transport = false;
  // Takes the instance lock and hands the socket paths to the application; without it `lock` and
  // `paths` stay empty.
  bool listeners = false;
  HeadlessShell::Window window = HeadlessShell::Window::recorded;  // none: velto with no display
  bool tray_host = true;  // whether a tray host is on the session bus at start
  std::set<std::string> held_elsewhere;  // shortcuts another program holds
  // The desktop notification, in place of the real one.
  std::function<Status(const std::string&, const std::string&)> notify_desktop;
  // Not owned: a test's clock must be declared before the harness so that it outlives it.
  const platform::Clock* clock = nullptr;  // the runtime's; none: the system's
  // Opens the facility in place of the fake one.
  std::function<Result<std::unique_ptr<ShortcutBackend>>()> open_shortcuts;
  // Starts the capture side in place of the fake one.
  std::function<runtime::CaptureStatuses(runtime::AppRuntime&, const layout::LayoutState&,
                                         const transport::QuicTransportHandle&, runtime::StopFlag)>
      start_input_capture;
};

// The application and its shell; the loop runs on `loop` once `start` is called.
struct Harness {
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  // Null until the application opens the facility, and it stays null when a test supplies
  // `open_shortcuts`.
  FakeShortcuts* shortcuts = nullptr;  // owned by the application
  HeadlessShell shell;
  std::optional<InstanceLock> lock;
  std::optional<InstancePaths> paths;
  std::unique_ptr<Application> app;
  std::future<int> loop;
  int successor_starts = 0;

  // Builds the application without running it: setup happens once `shell.run` is called, so a test
  // can still prepare the folder in between. The callbacks capture `this` and the application gets
  // a pointer to `lock`, so a harness must stay where it was built.
  explicit Harness(Options options = {}) : shell(options.window) {
    shell.set_tray_host(options.tray_host);
    AppStartup startup;
    startup.autostart = options.autostart;
    startup.config_dir = [this]() -> Result<std::filesystem::path> { return dir.path() / "config"; };
    startup.load_runtime = [this, options](const std::filesystem::path& layout_path) {
      layout::LayoutState layout;
      layout.machineRole = options.role;
      layout.inputMode = options.role == "server" ? "control" : "receive";
      layout.transportPortMode = "fixed";
      layout.transportPort = test_port();
      layout::Device local;
      local.id = "local-device";
      local.role = "local";
      local.host = "127.0.0.1";
      layout.devices = {local};
      runtime::RuntimeServices services;
      // The callback keeps its own reference to the fakes, so it needs nothing from the harness
      // when it runs.
      auto f = fakes;
      services.start_input_capture = [f](runtime::AppRuntime&, const layout::LayoutState&,
                                         const transport::QuicTransportHandle&, runtime::StopFlag stop) {
        std::lock_guard guard(f->mutex);
        ++f->capture_starts;
        // Keeping the flag lets a test see that this very capture was told to stop; a later start
        // overwrites it with the new one.
        f->capture_stop = stop;
        return runtime::CaptureStatuses{{"ready", "capturing"}, {"ready", "injecting"}, nullptr, {}};
      };
      // With a test's own capture side `fakes` is left untouched: no stop flag and a start count
      // of 0.
      if (options.start_input_capture) services.start_input_capture = options.start_input_capture;
      services.local_facts = [] { return discovery::LocalFacts{"box", "127.0.0.1", 0}; };
      services.restart_wait_ms = 0;
      if (options.clock) services.clock = options.clock;
      auto app_runtime = std::make_unique<runtime::AppRuntime>(layout_path, protector, layout, layout,
                                                               platform::system_random(), layout::StoreSettings{},
                                                               std::move(services));
      // Set before the runtime is handed over, so that the network starts with these values and
      // sends nothing beyond loopback.
      app_runtime->network_settings.discovery.broadcast_targets = std::vector<std::string>{"127.0.0.1"};
      app_runtime->network_settings.transport.bind_address = options.break_transport ? "203.0.113.1" : "127.0.0.1";
      // The file gets the same layout as the runtime holds in memory, so the two agree from the
      // start.
      EXPECT_TRUE(layout::write_layout_file(app_runtime->store.file(), layout));
      return app_runtime;
    };
    if (options.notify_desktop) startup.notify_desktop = options.notify_desktop;
    if (options.open_shortcuts) startup.open_shortcuts = options.open_shortcuts;
    else startup.open_shortcuts = [this, options]() -> Result<std::unique_ptr<ShortcutBackend>> {
      auto backend = std::make_unique<FakeShortcuts>();
      backend->held_elsewhere = options.held_elsewhere;
      // The raw pointer is taken before ownership moves to the application, so the test can still
      // look inside the facility. It is good only as long as the application keeps the backend.
      shortcuts = backend.get();
      return std::unique_ptr<ShortcutBackend>(std::move(backend));
    };
    if (options.listeners) {
      paths = instance_paths(dir.path(), "test");
      auto acquired = InstanceLock::acquire(paths->lock);
      // Two levels to check: the result says whether the attempt worked, the optional inside it
      // whether the lock was obtained.
      EXPECT_TRUE(acquired && acquired->has_value());
      lock = std::move(**acquired);
      startup.instance_lock = &*lock;
      startup.instance_paths = paths;
    }
    startup.start_successor = [this] {
      ++successor_starts;
      return success();
    };
    app = std::make_unique<Application>(shell, std::move(startup));
  }
  ~Harness() {
    // The future is invalid if `start` was never called or `wait_exit` has already taken the
    // result; then there is no loop to end.
    if (loop.valid()) {
      // Must come before the exit request: a plain exit with code 0 is refused by the application,
      // and the wait below would then not end.
      if (auto* rt = app->runtime()) rt->quit_requested.store(true);
      shell.request_exit(0);
      loop.wait();
    }
    // Only after the loop has ended, so that nothing on it uses the network meanwhile. The runtime
    // is null when setup failed before loading it.
    if (auto* rt = app->runtime()) runtime::stop_network_runtime(*rt);
  }

  // Returns once setup has built the tray and then settled the window, by a show, a hide or a show
  // refused for want of a display. A loop that ends early also ends both waits, so a failed setup
  // does not run into the time-out.
  void start() {
    loop = std::async(std::launch::async, [this] { return shell.run(app->handlers()); });
    ASSERT_TRUE(eventually([&] { return shell.recorded().tray.has_value() || loop_ended(); }));
    ASSERT_TRUE(eventually([&] {
      const auto asked = shell.recorded();
      return asked.shows + asked.hides + asked.refused_shows > 0 || loop_ended();
    }));
  }
  bool loop_ended() { return loop.wait_for(0ms) == std::future_status::ready; }
  // Call it once: `get` empties the future, after which `loop_ended` may not be used and the
  // destructor skips its wait. A loop still running after ten seconds is reported, but `get` goes
  // on waiting for it.
  int wait_exit() {
    EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
    return loop.get();
  }
  // Runs fn on the loop's thread and waits for it.
  template <class Fn>
  auto on_main(Fn fn) {
    // The task refers to locals of this call, which is sound because the call blocks until the
    // value is set. So `fn` must return a value (tests use 0), the loop must be running, and
    // calling this on the loop's own thread would deadlock.
    std::promise<decltype(fn())> done;
    shell.post_to_main([&] { done.set_value(fn()); });
    return done.get_future().get();
  }
  // Needs a loaded runtime, so use it only after a successful `start`.
  bool started() { return app->runtime()->runtime_state.copy().started; }
  // Empty both without a tray and for an unknown id, so comparing it with a text is simply false
  // until the item appears.
  std::optional<std::string> tray_text(const std::string& id) {
    auto tray = shell.recorded().tray;
    if (!tray) return std::nullopt;
    for (const auto& item : tray->items)
      if (item.id == id) return item.text;
    return std::nullopt;
  }
  int events_named(const std::string& name) {
    int count = 0;
    for (const auto& [event, payload] : shell.recorded().events) count += event == name;
    return count;
  }
};

}  // namespace velto::shell::testing_app
