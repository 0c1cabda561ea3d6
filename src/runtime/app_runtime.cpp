/*
 * Assembles the runtime object and the set of functions through which it reaches this machine. The
 * functions own what they need through shared pointers, so copies of the services use the same
 * injector and helper pipe. Input capture gets references into the AppRuntime and a stop flag kept
 * alive along with it. Building the runtime starts no capture; it stores the layouts and publishes
 * a stopped status as the first state.
 */
#include "runtime/app_runtime.hpp"

#include "common/log.hpp"
#include "input/helper_pipe.hpp"
#include "platform/firewall.hpp"
#include "platform/x11/held_key_repeat.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "runtime/clipboard_runtime.hpp"
#include "runtime/drag_sharing.hpp"

namespace velto::runtime {
namespace {

// The functions look up app.services at each call, so a service replaced later is picked up. They
// hold app by reference and must not outlive it.
InjectionTargets injection_targets(AppRuntime& app) {
  return {[&app] { return app.services.injector ? app.services.injector() : nullptr; },
          [&app](const protocol::InputCommand& command) -> Status {
            if (!app.services.send_helper_command) return fail("input helper is not available");
            return app.services.send_helper_command(command);
          },
          [] { return input::input_desktop_is_default().load(); }};
}

// The injector on $DISPLAY, opened on first use; a failed open is tried again after 5 s.
class LazyInjector {
 public:
  platform::InputInjector* get() {
    // Held during the open as well, so threads arriving together share one attempt.
    std::lock_guard lock(mutex_);
    if (injector_) return injector_.get();
    const auto now = std::chrono::steady_clock::now();
    if (tried_ && now - *tried_ < std::chrono::seconds(5)) return nullptr;
    // Recorded before the attempt so that failures count. After a failure at 0 s, a call at 3 s
    // gets null at once and one at 6 s tries again; this also limits the warning to one per
    // attempt.
    tried_ = now;
    auto opened = platform::open_input_injector(
        "", platform::x11::key_repeat_record_path(platform::x11::kInjectorKeyRepeatRecord));
    if (!opened) {
      log::get(log::kInput)->warn("input injection is not available: {}", opened.error());
      return nullptr;
    }
    injector_ = std::move(*opened);
    return injector_.get();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::InputInjector> injector_;
  std::optional<std::chrono::steady_clock::time_point> tried_;
};

InputServiceStatus system_input_service_status() {
  InputServiceStatus status;
  // Opening the pipe is the only test made, so a service that is installed but not answering is
  // reported as not installed.
  if (input::open_helper_pipe()) {
    status.installed = true;
    status.running = true;
    status.pipe_available = true;
    status.detail = "Lock-screen input service is running and the worker pipe is available.";
  } else {
    status.detail = "Lock-screen input service is not installed.";
  }
  return status;
}

}  // namespace

RuntimeServices system_runtime_services() {
  RuntimeServices services;
  // std::function needs a copyable callable, and sharing keeps the injector and its retry time
  // common to all copies.
  auto injector = std::make_shared<LazyInjector>();
  services.injector = [injector] { return injector->get(); };
  auto pipe = std::make_shared<input::HelperPipe>();
  services.send_helper_command = [pipe](const protocol::InputCommand& command) {
    return pipe->send_helper_command(command);
  };
  services.drag = std::make_shared<DragSharing>();
  services.start_input_capture = [](AppRuntime& app, const layout::LayoutState& layout,
                                    const transport::QuicTransportHandle& handle, StopFlag stop) {
    input::CaptureBackends backends;
    backends.transport = input::quic_datagram_sink(handle);
    backends.peer_went_away = [&app](const input::EdgeLink& link) {
      // Cuts the port off at the last colon, so "host:port" becomes "host"; without a colon the
      // whole text is used.
      discovery::forget_peers_at(app.peers, link.address.substr(0, link.address.rfind(':')));
    };
    if (app.services.drag) {
      app.services.drag->start(app);
      backends.drop_catcher = app.services.drag->drop_catcher();
    }
    auto started = input::start_input_capture(
        layout, app.store.live(), app.store.default_copy(),
        input::CaptureShared{*stop, app.remote_active, app.pending_screen_switch, app.focus_peer, app.input_events},
        std::move(backends));
    // The runtime refers to the stop flag: both live until the runtime is dropped.
    input::InputCaptureRuntime* runtime = started.runtime.get();
    // The deleter's copy of stop keeps the flag alive until the delete has finished. When no
    // runtime was made, it deletes null, which does nothing.
    std::shared_ptr<void> running(started.runtime.release(), [stop](input::InputCaptureRuntime* owned) { delete owned; });
    // Holds the runtime weakly, so a kept wake function does not prolong the capture. The lock
    // keeps it alive during the call; after it is dropped, or if there was none, waking does
    // nothing.
    auto wake = [runtime, alive = std::weak_ptr<void>(running)] {
      if (auto kept = alive.lock()) runtime->wake();
    };
    return CaptureStatuses{started.capture, started.inject, std::move(running), std::move(wake), started.ended};
  };
  use_clipboard_parts(services, std::make_shared<ClipboardParts>([] { return platform::x11::make_x11_clipboard(""); }));
  services.is_process_elevated = [] { return platform::system_firewall_rule().is_process_elevated(); };
  services.read_input_service_status = system_input_service_status;
  return services;
}

// Members are built in the order they are declared, store and services before receiver, so the
// services are filled by the time the receiver takes its clock and facts from them.
AppRuntime::AppRuntime(std::filesystem::path layout_path, platform::SecretProtector& protector,
                       layout::LayoutState live, layout::LayoutState default_layout, platform::RandomSource& random,
                       layout::StoreSettings store_settings, RuntimeServices runtime_services)
    : store(std::move(layout_path), protector, std::move(live), std::move(default_layout), random, store_settings),
      services(std::move(runtime_services)),
      receiver(injection_targets(*this), *services.clock, services.local_facts) {
  const auto layout = store.live_copy();
  const auto facts = services.local_facts ? services.local_facts() : discovery::system_local_facts(*services.clock);
  // Parts that are absent get neutral answers: not elevated, and a default input service status.
  runtime_state.set(stopped_runtime_status(
      layout, discovery::describe_local_peer(layout, facts),
      privilege_status(services.is_process_elevated ? services.is_process_elevated() : Result<bool>(false)),
      services.read_input_service_status ? services.read_input_service_status() : InputServiceStatus{}));
}

AppRuntime::~AppRuntime() {
  // The drag object is shared, so releasing this pointer might not end it; the explicit stop does.
  if (services.drag) services.drag->stop();
}

std::unique_ptr<AppRuntime> load_initial_state(const std::filesystem::path& layout_path,
                                               const layout::LayoutState& default_layout,
                                               platform::SecretProtector& protector, platform::RandomSource& random,
                                               RuntimeServices services) {
  // The loaded layout is moved into the runtime, while the default is copied and stays the
  // caller's.
  layout::LayoutState live = layout::load_initial_layout(layout_path, protector, default_layout, random);
  return std::make_unique<AppRuntime>(layout_path, protector, std::move(live), default_layout, random,
                                      layout::StoreSettings{}, std::move(services));
}

}  // namespace velto::runtime
