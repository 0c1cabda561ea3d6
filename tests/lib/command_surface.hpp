// The command surface over fakes: a recording shell, launch at login and opener fakes, an
// in-memory clipboard, application folders in a temporary folder, and (when a test attaches one)
// an AppRuntime whose runtime parts are stand-ins and whose network stays on loopback.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/commands.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/autostart.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/external_open.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/pairing_commands.hpp"
#include "support/machine_layout.hpp"
#include "support/temp_dir.hpp"
#include "lib/recording_shell.hpp"

namespace velto::test {

struct Answer {
  bool handled = false;
  bool ok = false;
  nlohmann::ordered_json value;
  std::thread::id thread;  // where the responder ran
  bool before_return = false;  // answered before invoke_handler returned
  std::size_t events_before = 0;  // events the shell had emitted when the answer came
};

inline std::uint16_t surface_test_port() {
  static std::uint16_t next = static_cast<std::uint16_t>(40000 + (getpid() % 1000) * 8);
  next = static_cast<std::uint16_t>(next + 2);
  return next;
}

struct CommandSurface {
  CommandSurface() {
    context.open_clipboard = [this]() -> std::unique_ptr<platform::ClipboardFacility> {
      auto opened = std::make_unique<platform::fake::FakeClipboard>();
      clipboard = opened.get();
      return opened;
    };
  }
  ~CommandSurface() {
    if (app) runtime::stop_network(*app);
  }

  // Builds an AppRuntime of a server with stand-in runtime parts and registers it.
  runtime::AppRuntime& attach(const std::string& role = "server") {
    auto layout = machine_layout(role, "Box");
    layout.clusterId = "cluster-a";
    layout.pairSecret = "secret-a";
    layout.transportPortMode = "fixed";
    layout.transportPort = surface_test_port();
    runtime::RuntimeServices services;
    services.start_input_capture = [](runtime::AppRuntime&, const layout::LayoutState&,
                                      const transport::QuicTransportHandle&, runtime::StopFlag) {
      return runtime::CaptureStatuses{{"ready", "capturing"}, {"ready", "injecting"}, nullptr, {}};
    };
    services.is_process_elevated = []() -> Result<bool> { return false; };
    services.read_input_service_status = [] { return runtime::InputServiceStatus{}; };
    auto published = published_count;
    services.publish = [published](const runtime::RuntimeStatus&) { ++*published; };
    services.local_facts = [] { return discovery::LocalFacts{"box", "127.0.0.1", 0}; };
    services.restart_wait_ms = 0;
    app = std::make_unique<runtime::AppRuntime>(dir.path() / "config" / "layout.json", protector, layout, layout,
                                                platform::system_random(), layout::StoreSettings{},
                                                std::move(services));
    app->network_settings.discovery.broadcast_targets = std::vector<std::string>{};
    app->network_settings.transport.bind_address = "127.0.0.1";
    std::filesystem::create_directories(dir.path() / "config");
    EXPECT_TRUE(layout::write_layout_file(app->store.file(), layout));
    lib::attach_runtime(context, *app);
    return *app;
  }

  // Invokes the command and hands back its answer to come; `handled` false when the name is unknown.
  std::pair<bool, std::future<Answer>> start(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                                             std::string window = "main") {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto future = answered->get_future();
    const bool handled = lib::invoke_handler(context, {name, std::move(args), std::move(window)},
                                             [answered, returned, this](bool ok, nlohmann::ordered_json value) {
                                               Answer a;
                                               a.handled = true;
                                               a.ok = ok;
                                               a.value = std::move(value);
                                               a.thread = std::this_thread::get_id();
                                               a.before_return = !returned->load();
                                               a.events_before = shell.emitted().size();
                                               answered->set_value(std::move(a));
                                             });
    returned->store(true);
    return {handled, std::move(future)};
  }

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    auto [handled, future] = start(name, std::move(args), std::move(window));
    if (!handled) return Answer{};
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      Answer unanswered;
      unanswered.handled = true;
      return unanswered;
    }
    return future.get();
  }

  TempDir dir;
  RecordingShell shell;
  platform::fake::FakeAutostart autostart;
  platform::fake::FakeOpener opener;
  platform::fake::FakeAppDirs dirs{dir.path()};
  platform::fake::FakeClipboard* clipboard = nullptr;  // owned by the context once opened
  platform::fake::FakeSecretProtector protector;
  std::shared_ptr<std::atomic<int>> published_count = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<runtime::AppRuntime> app;
  lib::CommandContext context{.shell = shell, .executor = executor, .autostart = autostart, .opener = opener,
                              .dirs = dirs};
  // Last: it ends (and joins its thread) before the context and the runtime its jobs use go.
  lib::CommandExecutor executor;
};

}  // namespace velto::test
