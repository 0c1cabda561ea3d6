// The velto program: a command-line action (print the usage or the version, quit the running
// instance, install or uninstall the input service) and its exit code; otherwise the
// single-instance guard, and then, as the first instance, the application in its desktop shell
// until it quits (SIGINT and SIGTERM count as quit). A later start asks the running instance to
// show its window and ends with 0.
#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/build_flavour.hpp"
#include "common/log.hpp"
#include "discovery/local_address.hpp"
#include "discovery/ports.hpp"
#include "layout/default_layout.hpp"
#include "layout/ids.hpp"
#include "lib/command_executor.hpp"
#include "lib/commands.hpp"
#include "platform/app_dirs.hpp"
#include "platform/autostart.hpp"
#include "platform/elevation.hpp"
#include "platform/external_open.hpp"
#include "platform/monitors.hpp"
#include "platform/secret_protector.hpp"
#include "platform/service_manager.hpp"
#include "platform/x11/x11_error.hpp"
#include "runtime/app_runtime.hpp"
#include "shell/application.hpp"
#include "shell/command_line.hpp"
#include "shell/embedded_files.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/headless_shell.hpp"
#include "shell/input_service.hpp"
#include "common/outside_text.hpp"
#include "shell/single_instance.hpp"
#include "updater/update_endpoint.hpp"
#include "updater/updater.hpp"
#include "shell/x11_shortcuts.hpp"

extern char** environ;

namespace {

using namespace velto;

layout::MachineServices machine_services() {
  layout::MachineServices services;
  services.probe_discovery_port = [](std::uint16_t port) -> std::optional<std::uint16_t> {
    auto bound = discovery::bind_transport_port(port);
    if (!bound) return std::nullopt;
    return bound->port;  // the socket closes here
  };
  services.detect_local_address = [] { return discovery::detect_local_address(); };
  services.default_device_name = [] { return discovery::default_device_name(layout::cached_machine_name()); };
  services.machine_name = [] { return layout::cached_machine_name(); };
  return services;
}

// The input service's parts: the service manager, the elevated relaunch and the context the
// service commands and actions run in.
struct ServiceParts {
  std::unique_ptr<platform::ServiceManager> services;
  std::unique_ptr<platform::Relauncher> relauncher;
  std::optional<shell::InputServiceContext> context;
};

Result<std::unique_ptr<ServiceParts>> make_service_parts() {
  auto program = platform::system_app_dirs().executable_path();
  if (!program) return program.failure();
  auto parts = std::make_unique<ServiceParts>();
  parts->services = platform::make_system_service_manager();
  parts->relauncher = platform::make_pkexec_relauncher(*program);
  parts->context.emplace(shell::InputServiceContext{.services = *parts->services,
                                                    .relauncher = *parts->relauncher,
                                                    .program = *program,
                                                    .elevated = platform::is_process_elevated,
                                                    .pipe_probe = shell::probe_helper_pipe,
                                                    .console_session = shell::active_session_number,
                                                    .record_service_notice = {},
                                                    .install_dir = shell::kInputHelperInstallDir});
  return parts;
}

int run_action(const shell::CliAction& action, const Result<shell::InstancePaths>& paths) {
  shell::CliActionHandlers handlers;
  handlers.signal_quit = [&paths] {
    if (paths) shell::signal_instance(paths->quit);
  };
  handlers.install_service = [](const std::optional<std::string>& helper_path) -> Status {
    auto parts = make_service_parts();
    if (!parts) return parts.failure();
    std::optional<std::filesystem::path> path;
    if (helper_path) path = *helper_path;
    return shell::run_install_action(*(*parts)->context, path);
  };
  handlers.uninstall_service = []() -> Status {
    auto parts = make_service_parts();
    if (!parts) return parts.failure();
    return shell::run_uninstall_action(*(*parts)->context);
  };
  return shell::run_cli_action(action, handlers, std::cout, std::cerr);
}

// The program a restart starts: this executable by the path it was started from (after an update
// that path holds the new program, while /proc/self/exe still names the old, removed one), or the
// one the updater names.
std::filesystem::path successor_program = "/proc/self/exe";

// The successor of a restart: this program with the same arguments, marked as a restart.
Status start_successor(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), shell::kRestartOption) == args.end()) args.emplace_back(shell::kRestartOption);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, successor_program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (failed != 0) return fail("start " + args.front() + " failed: " + std::strerror(failed));
  return success();
}

// The updater's check and install as the page's shell operations ask for them: each answers from
// the updater's own threads, so the window may be hidden meanwhile; calls during a check share it.
void connect_updater(shell::GtkShellOptions& options, updater::Updater* updater) {
  if (updater == nullptr) return;
  options.updates_configured = updater::updates_configured(updater->settings().endpoints);
  options.update_check = [updater](shell::Responder respond) {
    updater->start_check([respond = std::move(respond)](const Result<std::optional<updater::UpdateInfo>>& found) {
      if (!found) {
        // The page shows its own short text; the cause goes to the log and back for the diagnostics.
        const std::string cause = cut_outside_text(found.error());
        log::get(log::kLib)->warn("update check failed: {}", cause);
        return respond(false, cause);
      }
      respond(true, updater::update_info_json(*found));
    });
  };
  options.update_install = [updater](shell::Responder respond) {
    auto started = updater->start_download_and_install({}, [respond](Result<updater::InstallOutcome> outcome) {
      if (!outcome) return respond(false, outcome.error());
      respond(true, nullptr);
    });
    if (!started) respond(false, started.error());
  };
}

// The window on GTK and WebKit; without a display velto runs in the headless shell, with no window
// or tray, and says so.
std::unique_ptr<shell::DesktopShell> open_desktop_shell(const std::vector<std::string>& args,
                                                        const Result<std::filesystem::path>& data_dir,
                                                        const shell::ApplicationContext& context,
                                                        updater::Updater* updater) {
  shell::GtkShellOptions options;
  options.app = &context;
  connect_updater(options, updater);
  if (data_dir) {
    options.data_dir = (*data_dir / "webview").string();
    options.cache_dir = (*data_dir / "webview-cache").string();
  }
  // WebDriver may drive the window of a test build only.
  options.automation = is_test_build() && std::find(args.begin(), args.end(), shell::kAutomationOption) != args.end();
  auto gtk = shell::GtkShell::create(std::move(options));
  if (gtk) return std::move(*gtk);
  std::fprintf(stderr, "%s; running without a window\n", gtk.error().c_str());
  return std::make_unique<shell::HeadlessShell>(shell::HeadlessShell::Window::none);
}

[[noreturn]] void run_first_instance(const std::vector<std::string>& args, shell::InstanceLock* lock,
                                     std::optional<shell::InstancePaths> paths) {
  // A display that goes away (the session's end) ends velto with 0 from any thread, before the
  // application exists as after.
  platform::x11::set_display_gone_handler([] { shell::exit_without_display(nullptr); });
  const platform::AppDirs& dirs = platform::system_app_dirs();
  auto data_dir = dirs.data_dir();
  // The key of the secret protector lives beside the data; without a data folder it is not kept.
  static platform::SodiumSecretProtector protector(
      platform::default_secret_key_file(data_dir ? *data_dir : std::filesystem::temp_directory_path()));
  static platform::X11MonitorSource monitors;

  shell::AppStartup startup;
  startup.autostart = shell::is_autostart_launch(args);
  startup.init_logging = [&dirs]() -> Status {
    auto log_dir = dirs.log_dir();
    if (!log_dir) return fail("failed to resolve app log dir: " + log_dir.error());
    return log::init_logging(log_dir->string());
  };
  startup.log_dir = [&dirs] { return dirs.log_dir(); };
  startup.config_dir = [&dirs] { return dirs.config_dir(); };
  startup.take_over_autostart = [&dirs]() -> Result<std::optional<std::filesystem::path>> {
    auto executable = dirs.executable_path();
    if (!executable) return executable.failure();
    auto autostart_dir = platform::xdg_autostart_dir();
    if (!autostart_dir) return autostart_dir.failure();
    return platform::take_over_autostart_entry(*autostart_dir, *executable);
  };
  startup.load_runtime = [](const std::filesystem::path& layout_path) {
    auto default_layout = layout::build_default_layout(layout::collect_machine_facts(monitors, machine_services()));
    if (!default_layout) {
      log::get(log::kLib)->error("failed to build the default layout: {}", default_layout.error());
      default_layout = layout::LayoutState{};
    }
    return runtime::load_initial_state(layout_path, *default_layout, protector);
  };
  startup.open_shortcuts = []() -> Result<std::unique_ptr<shell::ShortcutBackend>> {
    const char* display = std::getenv("DISPLAY");
    auto opened = shell::X11Shortcuts::open(display != nullptr ? display : "");
    if (!opened) return opened.failure();
    return std::unique_ptr<shell::ShortcutBackend>(std::move(*opened));
  };
  startup.instance_lock = lock;
  startup.instance_paths = std::move(paths);
  startup.handle_stop_signals = true;
  startup.start_successor = [args] { return start_successor(args); };

  static const shell::ApplicationContext context = shell::run_context_thread(shell::page_files());
  std::unique_ptr<shell::DesktopShell> desktop;
  std::atomic<runtime::AppRuntime*> runtime = nullptr;  // read by the updater's threads
  // The updater: the configuration's release feed and key. Without it velto runs on, finding no
  // update.
  std::unique_ptr<updater::Updater> updater;
  if (auto settings = updater::updater_settings(context.updater.endpoints, context.updater.public_key, dirs); !settings) {
    std::fprintf(stderr, "failed to initialize updater plugin: %s\n", settings.error().c_str());
  } else {
    updater = std::make_unique<updater::Updater>(
        std::move(*settings),
        updater::UpdaterHooks{.set_upgrading = [&runtime](bool on) {
                              if (runtime::AppRuntime* app = runtime.load()) app->upgrading.store(on);
                            },
                            .restart = [&desktop](const std::filesystem::path& executable) -> Status {
                              successor_program = executable;
                              desktop->request_exit(shell::kRestartExitCode);
                              return success();
                            }});
  }
  desktop = open_desktop_shell(args, data_dir, context, updater.get());
  lib::CommandExecutor executor;
  startup.run_serial = [&executor](std::function<void()> job) { executor.post(std::move(job)); };

  const std::unique_ptr<platform::Autostart> autostart = platform::make_system_autostart(dirs);
  platform::XdgOpener opener;
  auto service_parts = make_service_parts();
  lib::CommandContext commands{.shell = *desktop, .executor = executor, .autostart = *autostart, .opener = opener,
                               .dirs = dirs,
                               .input_service = service_parts ? &*(*service_parts)->context : nullptr};
  shell::Application* running = nullptr;
  commands.register_quick_toggle_shortcut = [&running] { return running->register_quick_toggle_shortcut(); };
  commands.register_screen_switch_shortcuts = [&running] { return running->register_screen_switch_shortcuts(); };
  commands.request_quit = [&running] { running->request_quit(); };
  commands.layout_saved = [&running] { running->follow_layout(); };
  startup.on_runtime_ready = [&commands, &runtime](runtime::AppRuntime& app) {
    runtime.store(&app);
    lib::attach_runtime(commands, app);
  };

  shell::Application app(*desktop, std::move(startup));
  running = &app;
  platform::x11::set_display_gone_handler([&app] { app.end_without_display(); });
  const int code = app.finish(desktop->run(app.handlers(
      [&commands](const shell::CommandCall& call, shell::Responder respond) {
        return lib::invoke_handler(commands, call, std::move(respond));
      })));
  // Threads of the runtime may still run: no static destructor may pull their objects away.
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const shell::CliAction action = shell::parse_cli_action(args);
  if (action.kind == shell::CliActionKind::Help || action.kind == shell::CliActionKind::Version ||
      action.kind == shell::CliActionKind::Unknown || action.kind == shell::CliActionKind::Misplaced) {
    return shell::run_cli_action(action, {}, std::cout, std::cerr);
  }
  std::error_code unreadable;
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", unreadable); !unreadable) successor_program = self;
  if (action.kind == shell::CliActionKind::None) {
    // Before the lock and the first log line, which callers wait for: a stop signal sent right
    // after them takes the exit path.
    if (auto caught = shell::catch_stop_signals(); !caught) std::fprintf(stderr, "%s\n", caught.error().c_str());
  }
  const auto paths = shell::system_instance_paths();

  if (action.kind != shell::CliActionKind::None) return run_action(action, paths);

  if (!paths) {
    std::fprintf(stderr, "single-instance guard unavailable, running without it: %s\n", paths.error().c_str());
    run_first_instance(args, nullptr, std::nullopt);
  }
  auto lock = shell::acquire_single_instance(*paths, shell::is_restart_launch(args));
  if (!lock) {
    std::fprintf(stderr, "single-instance guard unavailable, running without it: %s\n", lock.error().c_str());
    run_first_instance(args, nullptr, std::nullopt);
  }
  if (!lock->has_value()) {
    // Another instance runs: it shows its window; an instance still starting may miss it.
    shell::signal_instance(paths->activate);
    return 0;
  }
  static shell::InstanceLock held = std::move(**lock);
  run_first_instance(args, &held, *paths);
}
