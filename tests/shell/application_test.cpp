// The application in the headless shell, its loop on a thread of the test: setup, the exit rule,
// the tray, the global shortcuts against a facility that refuses duplicates, the instance sockets
// and the exit path. The runtime binds loopback only, with fake capture and clipboard parts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/fake/secret_protector.hpp"
#include "runtime/coordinator.hpp"
#include "shell/application.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

using test::eventually;

std::uint16_t test_port() {
  static std::uint16_t next = static_cast<std::uint16_t>(24000 + (getpid() % 1500) * 20);
  next = static_cast<std::uint16_t>(next + 2);
  return next;
}

// Refuses a shortcut that is registered already, and those in `held_elsewhere`.
class FakeShortcuts final : public ShortcutBackend {
 public:
  Status register_shortcut(const std::string& text) override {
    std::lock_guard lock(mutex);
    if (held_elsewhere.contains(text)) return fail("held by another program");
    if (!registered.insert(text).second) return fail(text + " is already registered");
    return success();
  }
  Status unregister_shortcut(const std::string& text) override {
    std::lock_guard lock(mutex);
    if (registered.erase(text) == 0) return fail(text + " is not registered");
    return success();
  }
  Result<platform::Shortcut> parse_shortcut(const std::string& text) const override { return parse_shortcut_text(text); }
  int connection_fd() const override { return -1; }
  std::vector<platform::Shortcut> read_presses() override { return {}; }

  std::set<std::string> registered_now() {
    std::lock_guard lock(mutex);
    return registered;
  }

  std::mutex mutex;
  std::set<std::string> registered;
  std::set<std::string> held_elsewhere;
};

struct Fakes {
  std::mutex mutex;
  runtime::StopFlag capture_stop;
  int capture_starts = 0;
};

struct Options {
  std::string role = "server";
  bool autostart = false;
  bool break_transport = false;
  bool listeners = false;
  std::set<std::string> held_elsewhere;  // shortcuts another program holds
};

// The application and its shell; the loop runs on `loop` once `start` is called.
struct Harness {
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  FakeShortcuts* shortcuts = nullptr;  // owned by the application
  HeadlessShell shell;
  std::optional<InstanceLock> lock;
  std::optional<InstancePaths> paths;
  std::unique_ptr<Application> app;
  std::future<int> loop;
  int successor_starts = 0;

  explicit Harness(Options options = {}) {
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
      auto f = fakes;
      services.start_input_capture = [f](runtime::AppRuntime&, const layout::LayoutState&,
                                         const transport::QuicTransportHandle&, runtime::StopFlag stop) {
        std::lock_guard guard(f->mutex);
        ++f->capture_starts;
        f->capture_stop = stop;
        return runtime::CaptureStatuses{{"ready", "capturing"}, {"ready", "injecting"}, nullptr};
      };
      services.local_facts = [] { return discovery::LocalFacts{"box", "127.0.0.1", 0}; };
      services.restart_wait_ms = 0;
      auto app_runtime = std::make_unique<runtime::AppRuntime>(layout_path, protector, layout, layout,
                                                               platform::system_random(), layout::StoreSettings{},
                                                               std::move(services));
      app_runtime->network_settings.discovery.broadcast_targets = std::vector<std::string>{"127.0.0.1"};
      app_runtime->network_settings.transport.bind_address = options.break_transport ? "203.0.113.1" : "127.0.0.1";
      EXPECT_TRUE(layout::write_layout_file(app_runtime->store.file(), layout));
      return app_runtime;
    };
    startup.open_shortcuts = [this, options]() -> Result<std::unique_ptr<ShortcutBackend>> {
      auto backend = std::make_unique<FakeShortcuts>();
      backend->held_elsewhere = options.held_elsewhere;
      shortcuts = backend.get();
      return std::unique_ptr<ShortcutBackend>(std::move(backend));
    };
    if (options.listeners) {
      paths = instance_paths(dir.path(), "test");
      auto acquired = InstanceLock::acquire(paths->lock);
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
    if (loop.valid()) {
      if (auto* rt = app->runtime()) rt->quit_requested.store(true);
      shell.request_exit(0);
      loop.wait();
    }
    if (auto* rt = app->runtime()) runtime::stop_network_runtime(*rt);
  }

  void start() {
    loop = std::async(std::launch::async, [this] { return shell.run(app->handlers()); });
    ASSERT_TRUE(eventually([&] { return shell.recorded().tray.has_value() || loop_ended(); }));
    ASSERT_TRUE(eventually([&] { return shell.recorded().shows + shell.recorded().hides > 0 || loop_ended(); }));
  }
  bool loop_ended() { return loop.wait_for(0ms) == std::future_status::ready; }
  int wait_exit() {
    EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
    return loop.get();
  }
  // Runs fn on the loop's thread and waits for it.
  template <class Fn>
  auto on_main(Fn fn) {
    std::promise<decltype(fn())> done;
    shell.post_to_main([&] { done.set_value(fn()); });
    return done.get_future().get();
  }
  bool started() { return app->runtime()->runtime_state.copy().started; }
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

TEST(Application, SetupBuildsTheTrayRegistersTheShortcutsAndShowsTheWindow) {
  test::LogCapture logs;
  Harness h;
  h.start();
  const auto recorded = h.shell.recorded();
  ASSERT_TRUE(recorded.tray);
  EXPECT_EQ(recorded.tray->icon_id, "main");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : recorded.tray->items) items.emplace_back(item.id, item.text);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"show", "Show velto"}, {"runtime-toggle", "快捷启停：已启动"}, {"hide", "Hide to tray"}, {"quit", "Quit"}}));
  EXPECT_EQ(recorded.tray->tooltip, "velto · 已启动");
  EXPECT_TRUE(recorded.decorations_disabled);
  EXPECT_TRUE(recorded.window_visible);
  EXPECT_EQ(recorded.shows, 1);
  EXPECT_TRUE(h.started());
  EXPECT_TRUE(std::filesystem::is_directory(h.dir.path() / "config"));
  EXPECT_EQ(h.app->runtime()->store.layout_path(), h.dir.path() / "config" / "layout.json");
  EXPECT_EQ(h.shortcuts->registered_now(),
            (std::set<std::string>{"alt+shift+K", "alt+arrowleft", "alt+arrowright", "alt+arrowup", "alt+arrowdown"}));
  EXPECT_EQ(h.app->runtime()->shortcuts.copy().quick_toggle, "alt+shift+K");
  // No event at launch: the page polls.
  EXPECT_EQ(h.events_named("runtime-state-changed"), 0);
}

TEST(Application, ALaunchAtLoginStartsInTheTrayWithoutAWindow) {
  Options options;
  options.autostart = true;
  Harness h(options);
  h.start();
  const auto recorded = h.shell.recorded();
  EXPECT_FALSE(recorded.window_exists);
  EXPECT_EQ(recorded.shows, 0);
  EXPECT_TRUE(recorded.tray);
  h.shell.choose_tray_item("show");
  EXPECT_TRUE(eventually([&] { return h.shell.recorded().window_visible; }));
}

TEST(Application, OnlyAQuitOrARestartEndsTheLoop) {
  Harness h;
  h.start();
  // A plain exit request, as when the last window goes: refused, the window destroyed.
  h.shell.request_exit(std::nullopt);
  h.shell.request_exit(3);
  ASSERT_TRUE(eventually([&] { return h.shell.recorded().hides == 2; }));
  EXPECT_FALSE(h.loop_ended());
  EXPECT_FALSE(h.shell.recorded().window_exists);
  // "Quit" goes through while the window is destroyed.
  h.shell.choose_tray_item("quit");
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Application, ARestartGoesThroughAndConsumesAnEarlierQuitFlag) {
  Harness h;
  h.start();
  h.app->runtime()->quit_requested.store(true);
  h.shell.request_exit(kRestartExitCode);
  EXPECT_EQ(h.wait_exit(), kRestartExitCode);
  EXPECT_FALSE(h.app->runtime()->quit_requested.load());
}

TEST(Application, TheWindowsCloseButtonHidesItAndFocusIsRecorded) {
  Harness h;
  h.start();
  h.on_main([&] {
    h.app->on_window_event({"main", WindowEventKind::FocusGained});
    h.app->on_window_event({"other", WindowEventKind::FocusLost});
    return 0;
  });
  EXPECT_TRUE(h.app->runtime()->window_focused.load());
  h.on_main([&] {
    h.app->on_window_event({"main", WindowEventKind::FocusLost});
    return 0;
  });
  EXPECT_FALSE(h.app->runtime()->window_focused.load());
  h.shell.request_window_close();
  EXPECT_TRUE(eventually([&] { return !h.shell.recorded().window_exists; }));
  EXPECT_FALSE(h.loop_ended());
}

TEST(Application, TheTrayToggleStopsAndStartsTheRuntimeAndKeepsItsTextsInStep) {
  Harness h;
  h.start();
  h.shell.choose_tray_item("runtime-toggle");
  ASSERT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "快捷启停：已停止"; }));
  EXPECT_FALSE(h.started());
  EXPECT_EQ(h.shell.recorded().tray->tooltip, "velto · 已停止");
  {
    std::lock_guard guard(h.fakes->mutex);
    EXPECT_TRUE(h.fakes->capture_stop->load());
  }
  ASSERT_EQ(h.events_named("runtime-state-changed"), 1);
  EXPECT_EQ(h.shell.recorded().events.back().second["started"], false);

  h.shell.choose_tray_item("runtime-toggle");
  ASSERT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "快捷启停：已启动"; }));
  EXPECT_TRUE(h.started());
  EXPECT_EQ(h.shell.recorded().tray->tooltip, "velto · 已启动");
  EXPECT_EQ(h.events_named("runtime-state-changed"), 2);

  h.shell.choose_tray_item("hide");
  ASSERT_TRUE(eventually([&] { return !h.shell.recorded().window_exists; }));
  h.shell.choose_tray_item("no-such-item");
  h.shell.choose_tray_item("show");
  ASSERT_TRUE(eventually([&] { return h.shell.recorded().window_visible; }));
  EXPECT_TRUE(h.started());
  EXPECT_FALSE(h.loop_ended());
}

TEST(Application, ShortcutPressesToggleOrHandTheDirectionToTheCapture) {
  Harness h;
  h.start();
  auto press = [&](const std::string& text) {
    auto shortcut = parse_shortcut_text(text);
    ASSERT_TRUE(shortcut) << shortcut.error();
    h.on_main([&] {
      h.app->on_shortcut_pressed(*shortcut);
      return 0;
    });
  };
  press("alt+arrowright");
  EXPECT_EQ(h.app->runtime()->pending_screen_switch.load(), 1);
  press("alt+arrowup");  // replaces the one still pending
  EXPECT_EQ(h.app->runtime()->pending_screen_switch.load(), 2);
  press("control+K");  // matches nothing
  EXPECT_TRUE(h.started());
  press("alt+shift+K");
  EXPECT_FALSE(h.started());
  EXPECT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "快捷启停：已停止"; }));
  EXPECT_EQ(h.events_named("runtime-state-changed"), 1);
}

TEST(Application, AClientRegistersNoShortcutAndIgnoresPresses) {
  Options options;
  options.role = "client";
  Harness h(options);
  h.start();
  EXPECT_TRUE(h.shortcuts->registered_now().empty());
  auto toggle = parse_shortcut_text("alt+shift+K");
  ASSERT_TRUE(toggle);
  h.on_main([&] {
    h.app->on_shortcut_pressed(*toggle);
    return 0;
  });
  EXPECT_TRUE(h.started());
}

TEST(Application, ReRegistrationFromAnotherThreadFollowsTheSavedLayout) {
  Harness h;
  h.start();
  h.app->runtime()->store.live()->update([](layout::LayoutState& layout) {
    layout.edgeSwitchHotkey = "ctrl+f05";
    layout.screenSwitchHotkeys.left = "off";
  });
  // As a save does, from the serial executor's thread.
  EXPECT_TRUE(h.app->register_quick_toggle_shortcut());
  EXPECT_TRUE(h.app->register_screen_switch_shortcuts());
  EXPECT_EQ(h.shortcuts->registered_now(),
            (std::set<std::string>{"control+F5", "alt+arrowright", "alt+arrowup", "alt+arrowdown"}));
  h.app->runtime()->store.live()->update([](layout::LayoutState& layout) { layout.edgeSwitchHotkey = "ctrl+a+b"; });
  auto refused = h.app->register_quick_toggle_shortcut();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "快捷启停快捷键只能包含一个主按键。");
  EXPECT_TRUE(h.shortcuts->registered_now().contains("control+F5"));
}

TEST(Application, AShortcutHeldByAnotherProgramIsLoggedAndSetupGoesOn) {
  test::LogCapture logs;
  Options options;
  options.held_elsewhere = {"alt+shift+K", "alt+arrowleft"};
  Harness h(options);
  h.start();
  EXPECT_TRUE(logs.contains("failed to register quick start/stop shortcut: failed to register quick start/stop "
                            "shortcut alt+shift+K: held by another program"));
  EXPECT_TRUE(logs.contains("failed to register screen switch shortcut alt+arrowleft: held by another program"));
  EXPECT_EQ(h.shortcuts->registered_now(), (std::set<std::string>{"alt+arrowright", "alt+arrowup", "alt+arrowdown"}));
  EXPECT_TRUE(h.shell.recorded().window_visible);
  EXPECT_EQ(h.app->runtime()->shortcuts.copy().quick_toggle, "");
}

TEST(Application, AFailedDiscoveryStartIsLoggedAndShownInTheStatus) {
  test::LogCapture logs;
  Options options;
  options.break_transport = true;
  Harness h(options);
  h.start();
  EXPECT_TRUE(logs.contains_prefix("failed to start discovery and the transport: ")) << "no warning";
  const auto status = h.app->runtime()->runtime_state.copy();
  EXPECT_TRUE(status.started);
  EXPECT_EQ(status.discovery.state, "error");
  EXPECT_EQ(status.transport.state, "error");
}

TEST(Application, AConfigurationFolderThatCannotBeMadeEndsTheStartWith101) {
  Harness h;
  // A file where the folder should be.
  { std::ofstream(h.dir.path() / "config") << "x"; }
  testing::internal::CaptureStderr();
  const int code = h.shell.run(h.app->handlers());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: failed to create app config dir "),
            std::string::npos)
      << err;
  EXPECT_FALSE(h.shell.recorded().tray);
}

TEST(Application, TheInstanceSocketsShowTheWindowAndQuit) {
  Options options;
  options.listeners = true;
  Harness h(options);
  h.start();
  ASSERT_TRUE(h.shell.recorded().window_visible);
  h.on_main([&] { return h.shell.hide_main_window().ok(); });
  ASSERT_TRUE(signal_instance(h.paths->activate));
  ASSERT_TRUE(eventually([&] { return h.shell.recorded().window_visible; }));
  EXPECT_EQ(h.shell.recorded().shows, 2);
  ASSERT_TRUE(signal_instance(h.paths->quit));
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Application, FinishingStopsTheInputRuntimeAndARestartStartsTheSuccessorWithoutTheLock) {
  Options options;
  options.listeners = true;
  Harness h(options);
  h.start();
  h.shell.request_exit(kRestartExitCode);
  const int loop_code = h.wait_exit();
  EXPECT_EQ(h.app->finish(loop_code), 0);
  {
    std::lock_guard guard(h.fakes->mutex);
    ASSERT_TRUE(h.fakes->capture_stop);
    EXPECT_TRUE(h.fakes->capture_stop->load());
  }
  EXPECT_FALSE(h.app->runtime()->input_stop.copy());
  EXPECT_EQ(h.successor_starts, 1);
  EXPECT_FALSE(h.lock->held());
  auto next = InstanceLock::acquire(h.paths->lock);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->has_value());
}

}  // namespace
}  // namespace velto::shell
