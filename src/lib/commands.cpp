/*
 * Turns a named call from the page into a job and delivers its answer. invoke_handler asks prepare
 * for the job: prepare matches the name, reads the arguments and looks up the runtime, but does
 * none of the command's work. The job then runs on the calling thread, on the serial executor or
 * on a task thread, and run_and_answer passes its value or error text to the responder. The
 * commands share the CommandContext, whose runtime pointer stays null until attach_runtime stores
 * it; those that need the runtime are refused until then.
 */
#include "lib/commands.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "clipboard/content.hpp"
#include "common/log.hpp"
#include "file_transfer/sender.hpp"
#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "layout/store.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/file_transfer_commands.hpp"
#include "runtime/pairing_commands.hpp"
#include "runtime/secure_attention.hpp"
#include "runtime/status.hpp"
#include "shell/diagnostics.hpp"

namespace velto::lib {
namespace {

namespace fs = std::filesystem;
using Json = layout::Json;
using runtime::AppRuntime;

// The work of one command once its arguments are read: its answer, or its error text.
using Job = std::function<Result<Json>()>;

enum class RunsOn { main_thread, executor, task };

// The arguments of one call, read the way every command reads them.
class Arguments {
 public:
  // Keeps a reference and a view, not copies, so an Arguments object must not outlive the call it
  // reads; jobs capture the values taken from it instead.
  Arguments(const nlohmann::json& args, std::string_view command) : args_(args), command_(command) {}

  Result<bool> boolean(std::string_view key) const {
    auto value = find(key);
    if (!value) return value.failure();
    if (!(*value)->is_boolean()) return mismatch(key, **value, "a boolean");
    return (*value)->get<bool>();
  }

  Result<std::string> text(std::string_view key) const {
    auto value = find(key);
    if (!value) return value.failure();
    if (!(*value)->is_string()) return mismatch(key, **value, "a string");
    return (*value)->get<std::string>();
  }

  // An empty array is accepted and gives an empty vector. One item of another type rejects the
  // whole list, and the error then describes that item, not the array: ["a", 5] fails on 5.
  Result<std::vector<std::string>> texts(std::string_view key) const {
    auto value = find(key);
    if (!value) return value.failure();
    if (!(*value)->is_array()) return mismatch(key, **value, "a sequence");
    std::vector<std::string> out;
    for (const nlohmann::json& item : **value) {
      if (!item.is_string()) return mismatch(key, item, "a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  Result<layout::LayoutState> layout_state() const {
    // find serves here just to report a missing key; the parser is given the whole argument
    // object, not the value under the key.
    if (auto value = find("layout"); !value) return value.failure();
    return layout::parse_layout_argument(Json(args_));
  }

 private:
  // Points into args_ instead of copying the value. A key holding null counts as found, so for
  // boolean("enabled") the arguments {"enabled": null} end in a type mismatch, while {} ends in a
  // missing key. Arguments that are neither binary nor an object, such as an array, also end as a
  // missing key.
  Result<const nlohmann::json*> find(std::string_view key) const {
    const std::string k(key);
    const std::string c(command_);
    if (args_.is_binary()) {
      return fail("invalid args `" + k + "` for command `" + c + "`: command " + c + " expected a value for key " +
                  k + " but the IPC call used a bytes payload");
    }
    if (args_.is_object()) {
      if (auto found = args_.find(k); found != args_.end()) return &*found;
    }
    return fail("invalid args `" + k + "` for command `" + c + "`: command " + c + " missing required key " + k);
  }

  Failure mismatch(std::string_view key, const nlohmann::json& value, std::string_view expected) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                "`: " + layout::invalid_type_text(Json(value), expected));
  }

  const nlohmann::json& args_;
  std::string_view command_;
};

Result<AppRuntime*> registered_runtime(CommandContext& context, std::string_view command) {
  AppRuntime* app = context.app.load();
  if (app == nullptr) {
    return fail("state `state` is not registered with the desktop shell; command `" + std::string(command) +
                "` needs it");
  }
  return app;
}

Result<Json> null_answer(const Status& status) {
  if (!status) return status.failure();
  return Json(nullptr);
}

Result<Json> bool_answer(const Result<bool>& flag) {
  if (!flag) return flag.failure();
  return Json(*flag);
}

// The runtime's copy of the service status, as the runtime status carries it.
runtime::InputServiceStatus runtime_service_status(const shell::InputServiceStatus& status) {
  // Filled by position: the order must follow the runtime's struct, and two values of the same
  // type swapped by mistake would still compile.
  return {status.installed, status.running,        status.workerSessionId,
          status.pipeAvailable, status.sasAvailable, status.detail};
}

// The service commands' context, storing what they read into the runtime status.
Result<shell::InputServiceContext> service_context(CommandContext& context, AppRuntime* app) {
  if (context.input_service == nullptr) return fail("the input service is not available in this build");
  // A copy, so that the hook set below, which holds this call's runtime pointer, does not end up
  // in the shared context.
  shell::InputServiceContext services = *context.input_service;
  services.record_service_notice = [app](const shell::InputServiceStatus& status) {
    if (app == nullptr) return;
    app->runtime_state.update([&](runtime::RuntimeStatus& stored) { stored.input_service = runtime_service_status(status); });
  };
  return services;
}

Result<Json> service_answer(const Result<shell::InputServiceStatus>& status) {
  if (!status) return status.failure();
  return shell::input_service_status_json(*status);
}

// What a saved layout asks of the program: the runtime's own steps, then the shortcuts of the
// application.
class CommandSaveHooks final : public layout::SaveLayoutHooks {
 public:
  CommandSaveHooks(AppRuntime& app, CommandContext& context) : runtime_(app), context_(context) {}
  void stop_network_runtime() override { runtime_.stop_network_runtime(); }
  void wait_ms(int ms) override { runtime_.wait_ms(ms); }
  Status restart_runtime() override { return runtime_.restart_runtime(); }
  Result<bool> runtime_started() override { return runtime_.runtime_started(); }
  Status start_discovery() override { return runtime_.start_discovery(); }
  Status register_quick_toggle_shortcut() override {
    // An unset hook counts as success, so it does not make the save fail.
    return context_.register_quick_toggle_shortcut ? context_.register_quick_toggle_shortcut() : success();
  }
  Status register_screen_switch_shortcuts() override {
    return context_.register_screen_switch_shortcuts ? context_.register_screen_switch_shortcuts() : success();
  }

 private:
  runtime::RuntimeSaveHooks runtime_;
  CommandContext& context_;
};

Result<Json> read_diagnostic_info(AppRuntime& app, const platform::AppDirs& dirs) {
  const layout::LayoutState layout = runtime::layout_snapshot(app);
  // The status is built from the layout snapshot just taken, so the role and controllers reported
  // below belong to the same layout as the status.
  const runtime::RuntimeStatus status = runtime::runtime_status_snapshot(app, layout);
  const protocol::LanPeer local = status.discovery.local_peer;
  auto log_dir = dirs.log_dir();
  // An unresolved log directory fails the whole report instead of leaving that fact empty.
  if (!log_dir) return fail("failed to resolve log directory: " + log_dir.error());
  shell::DiagnosticFacts facts;
  facts.role = layout.machineRole;
  facts.runtimeStarted = status.started;
  facts.localName = local.name;
  facts.localIp = local.ip;
  facts.discoveryPort = status.discovery.port;
  facts.quicPort = local.quic_port;
  facts.peerCount = status.discovery.peers.size();
  // A controller is listed by its ip, or by its host when the ip is empty: name "Desk", ip "" and
  // host "desk-pc" give "Desk / desk-pc".
  for (const layout::PairedController& controller : layout.pairedControllers)
    facts.pairedControllers.push_back(controller.name + " / " + (controller.ip.empty() ? controller.host : controller.ip));
  facts.privilegeDetail = status.privilege.detail;
  facts.inputServiceDetail = status.input_service.detail;
  facts.logDir = *log_dir;
  facts.layoutPath = app.store.layout_path();
  return shell::diagnostic_info_json(shell::build_diagnostic_info(facts, layout.devices));
}

Result<Json> read_performance_sample(AppRuntime& app) {
  shell::PacketCounts counts;
  counts.transport = app.transport_packets.load();
  counts.input = app.input_events.load();
  counts.clipboard = app.clipboard_packets.load();
  return shell::performance_sample_json(shell::sample_process_performance(counts));
}

platform::ClipboardFacility& clipboard_of(CommandContext& context) {
  // The opened clipboard stays in the context and later calls reuse it. The check and the
  // assignment take no lock, so jobs that come here must stay on the executor; moving one to a
  // task would let two threads open it at once.
  if (!context.clipboard) {
    context.clipboard = context.open_clipboard ? context.open_clipboard() : platform::x11::make_x11_clipboard("");
  }
  return *context.clipboard;
}

// Reads the arguments of a window command and runs it on the main thread; hiding and minimizing
// clear the window flags of the runtime when it is registered.
Result<Json> window_command(CommandContext& context, const Status& done, bool clears_flags) {
  // The shell call has already been made by now, as its status is an argument. A failed one
  // returns here and leaves the flags as they were; a missing runtime is no error.
  if (!done) return done.failure();
  if (AppRuntime* app = context.app.load(); clears_flags && app != nullptr) {
    app->window_shown.store(false);
    app->window_focused.store(false);
  }
  return Json(nullptr);
}

// One command ready to run: the job holds what was read from the call, and runs_on tells
// invoke_handler where to run it.
struct Prepared {
  RunsOn runs_on = RunsOn::executor;
  Job job;
};

// Reads the call's inputs in the command's order; an unknown name gives none.
std::optional<Result<Prepared>> prepare(CommandContext& context, const shell::CommandCall& call) {
  // Three outcomes are told apart: no value for an unknown name, a failure when an argument or the
  // runtime is missing, and otherwise the job. Jobs for the executor or a task run after this
  // function has returned, so they capture arguments by value; the context is captured by
  // reference and must outlive them.
  const std::string& name = call.name;
  const Arguments args(call.args, name);
  auto on_executor = [](Job job) -> Result<Prepared> { return Prepared{RunsOn::executor, std::move(job)}; };
  auto on_main = [](Job job) -> Result<Prepared> { return Prepared{RunsOn::main_thread, std::move(job)}; };
  // A command of the runtime alone: it takes AppRuntime and nothing else.
  auto with_runtime = [&](std::function<Result<Json>(AppRuntime&)> body) -> Result<Prepared> {
    // The lookup happens now, not when the job runs, so a call made before attach_runtime is
    // refused even if the runtime would be registered by the time the queue reached it.
    auto app = registered_runtime(context, name);
    if (!app) return app.failure();
    return Prepared{RunsOn::executor, [app = *app, body = std::move(body)] { return body(*app); }};
  };
  // A command taking one text from the page, then AppRuntime.
  auto with_text = [&](std::string_view key,
                       std::function<Result<Json>(AppRuntime&, const std::string&)> body) -> Result<Prepared> {
    // The text is checked before the runtime, so a call lacking both is answered with the argument
    // error.
    auto value = args.text(key);
    if (!value) return value.failure();
    auto app = registered_runtime(context, name);
    if (!app) return app.failure();
    return Prepared{RunsOn::executor,
                    [app = *app, value = *value, body = std::move(body)] { return body(*app, value); }};
  };

  if (name == "load_app_state") {
    return with_runtime([](AppRuntime& app) -> Result<Json> {
      // Reloading first means that the state answered next is read after the store was refreshed.
      layout::reload_layout(app.store);
      return runtime::load_app_state(app);
    });
  }
  if (name == "save_layout") {
    auto incoming = args.layout_state();
    if (!incoming) return Result<Prepared>(incoming.failure());
    auto app = registered_runtime(context, name);
    if (!app) return Result<Prepared>(app.failure());
    // mutable lets the layout be moved into save_layout, so this job is good for one run; a second
    // would pass a moved-from layout.
    return on_executor([&context, app = *app, incoming = std::move(*incoming)]() mutable -> Result<Json> {
      CommandSaveHooks hooks(*app, context);
      // A failure returns before layout_saved, so the shell does not follow a layout that did not
      // go through.
      if (auto saved = layout::save_layout(app->store, std::move(incoming), hooks); !saved) return saved.failure();
      if (context.layout_saved) context.layout_saved();
      // The answer is a snapshot taken after the save, not the layout the page sent.
      return runtime::app_snapshot_json(runtime::app_snapshot(*app));
    });
  }
  if (name == "reset_pairing") return with_runtime([](AppRuntime& app) { return runtime::reset_pairing(app); });
  if (name == "is_autostart_enabled") {
    // Needs no runtime, so it also works before attach_runtime.
    return on_executor([&context] { return bool_answer(is_autostart_enabled(context.autostart)); });
  }
  if (name == "set_autostart") {
    auto enabled = args.boolean("enabled");
    if (!enabled) return Result<Prepared>(enabled.failure());
    return on_executor([&context, enabled = *enabled] { return bool_answer(set_autostart(context.autostart, enabled)); });
  }
  if (name == "start_runtime") return with_runtime([](AppRuntime& app) { return runtime::start_runtime(app); });
  if (name == "read_runtime_status") {
    return with_runtime([](AppRuntime& app) -> Result<Json> { return runtime::read_runtime_status(app); });
  }
  if (name == "read_diagnostic_info") {
    return with_runtime([&context](AppRuntime& app) { return read_diagnostic_info(app, context.dirs); });
  }
  if (name == "open_log_directory") {
    return on_executor([&context] { return null_answer(open_log_directory(context.opener, context.dirs)); });
  }
  if (name == "stop_runtime") return with_runtime([](AppRuntime& app) { return runtime::stop_runtime(app); });
  if (name == "scan_lan_peers") {
    auto app = registered_runtime(context, name);
    if (!app) return Result<Prepared>(app.failure());
    return Result<Prepared>(Prepared{RunsOn::task, [app = *app] { return runtime::scan_lan_peers(*app); }});
  }
  if (name == "probe_lan_peer") {
    return with_text("host", [](AppRuntime& app, const std::string& host) { return runtime::probe_lan_peer(app, host); });
  }
  if (name == "request_lan_pairing") {
    return with_text("host",
                     [](AppRuntime& app, const std::string& host) { return runtime::request_lan_pairing(app, host); });
  }
  if (name == "confirm_lan_pairing") {
    // Host, code and runtime are checked in this order, and the first one missing decides the
    // error text.
    auto host = args.text("host");
    if (!host) return Result<Prepared>(host.failure());
    auto code = args.text("code");
    if (!code) return Result<Prepared>(code.failure());
    auto app = registered_runtime(context, name);
    if (!app) return Result<Prepared>(app.failure());
    return on_executor([app = *app, host = *host, code = *code] { return runtime::confirm_lan_pairing(*app, host, code); });
  }
  if (name == "dismiss_pairing_request") {
    return with_runtime([](AppRuntime& app) { return runtime::dismiss_pairing_request(app); });
  }
  if (name == "write_clipboard_text") {
    auto text = args.text("text");
    if (!text) return Result<Prepared>(text.failure());
    return on_executor([&context, text = *text] {
      return null_answer(clipboard::write_clipboard_text(clipboard_of(context), text));
    });
  }
  if (name == "read_performance_sample") return with_runtime(read_performance_sample);
  if (name == "restart_as_admin") {
    auto app = registered_runtime(context, name);
    if (!app) return Result<Prepared>(app.failure());
    return on_executor([&context, app = *app]() -> Result<Json> {
      auto services = service_context(context, app);
      if (!services) return services.failure();
      if (auto restarted = shell::restart_as_admin(*services); !restarted) return restarted.failure();
      // Reached once the restart has succeeded; after a failure this process keeps running and the
      // page gets the error.
      if (context.request_quit) context.request_quit();
      return Json(nullptr);
    });
  }
  if (name == "read_input_service_status" || name == "install_input_service" || name == "uninstall_input_service") {
    auto app = registered_runtime(context, name);
    if (!app) return Result<Prepared>(app.failure());
    // The three commands share the runtime check and the context, so the job keeps a copy of the
    // name to pick its action. A name that passes both tests below without a match is the status
    // read.
    return on_executor([&context, app = *app, name]() -> Result<Json> {
      auto services = service_context(context, app);
      if (!services) return services.failure();
      if (name == "install_input_service") return service_answer(shell::install_input_service(*services));
      if (name == "uninstall_input_service") return service_answer(shell::uninstall_input_service(*services));
      return service_answer(shell::read_input_service_status_command(*services));
    });
  }
  if (name == "send_files_to_device") {
    auto device = args.text("deviceId");
    if (!device) return Result<Prepared>(device.failure());
    auto paths = args.texts("paths");
    if (!paths) return Result<Prepared>(paths.failure());
    auto app = registered_runtime(context, name);
    if (!app) return Result<Prepared>(app.failure());
    // A send lasts as long as its files take; the serial jobs (status, save, stop) go on meanwhile.
    return Result<Prepared>(Prepared{RunsOn::task, [app = *app, device = *device, paths = *paths] {
                                       return runtime::send_files_to_device(*app, device, paths);
                                     }});
  }
  if (name == "sync_window_chrome") {
    auto theme = args.text("theme");
    if (!theme) return Result<Prepared>(theme.failure());
    return on_main([&context, window = call.window_label, theme = *theme] {
      return window_command(context, context.shell.sync_window_chrome(window, theme), false);
    });
  }
  if (name == "minimize_main_window") {
    // The last argument asks for the shown and focused flags to be cleared: minimizing and hiding
    // pass true, while dragging, maximizing and the chrome leave them alone.
    return on_main([&context] { return window_command(context, context.shell.minimize_main_window(), true); });
  }
  if (name == "hide_main_window") {
    return on_main([&context] { return window_command(context, context.shell.close_main_window(), true); });
  }
  if (name == "start_window_drag") {
    return on_main([&context] { return window_command(context, context.shell.start_window_drag(), false); });
  }
  if (name == "toggle_maximize_main_window") {
    return on_main([&context] { return window_command(context, context.shell.toggle_maximize_main_window(), false); });
  }
  if (name == "open_repository_url") {
    return on_executor([&context] { return null_answer(open_url(context.opener, context.repository_url)); });
  }
  if (name == "open_releases_url") {
    return on_executor([&context] { return null_answer(open_url(context.opener, releases_url(context))); });
  }
  if (name == "is_portable_mode") {
    return on_executor([&context] { return bool_answer(layout::is_portable_mode(context.dirs)); });
  }
  if (name == "set_app_upgrading") {
    // Here the runtime is looked up before the argument, unlike in the other commands that need
    // both: with both missing, the page gets the runtime error.
    auto app = registered_runtime(context, name);
    if (!app) return Result<Prepared>(app.failure());
    auto enabled = args.boolean("enabled");
    if (!enabled) return Result<Prepared>(enabled.failure());
    return on_executor([app = *app, enabled = *enabled]() -> Result<Json> {
      app->upgrading.store(enabled);
      return Json(nullptr);
    });
  }
  if (name == "read_clipboard_text") {
    return on_executor([&context]() -> Result<Json> {
      auto text = clipboard::read_clipboard_text(clipboard_of(context));
      if (!text) return text.failure();
      return Json(*text);
    });
  }
  if (name == "send_secure_attention") {
    return with_text("deviceId", [](AppRuntime& app, const std::string& device) -> Result<Json> {
      return null_answer(runtime::send_secure_attention(app, device));
    });
  }
  // Having no value is what makes invoke_handler return false without using the responder.
  return std::nullopt;
}

// Runs the job and answers once, whatever happens inside it.
void run_and_answer(const std::string& name, const Job& job, const shell::Responder& respond) {
  // The outcome is held until the try block is left, so an exception thrown by respond is not
  // caught here and cannot lead to a second answer. Whatever the job throws becomes an ordinary
  // error, such as "command reset_pairing failed: " followed by the exception's text.
  std::optional<Result<Json>> outcome;
  try {
    outcome.emplace(job());
  } catch (const std::exception& error) {
    outcome.emplace(fail("command " + name + " failed: " + error.what()));
  } catch (...) {
    outcome.emplace(fail("command " + name + " failed"));
  }
  if (*outcome) {
    respond(true, std::move(outcome->value()));
  } else {
    respond(false, Json(outcome->error()));
  }
}

// Passes the progress of transfers to the page as shell events, on whichever thread reports it. It
// keeps a reference, so the shell must outlive the runtime's use of this sink.
class ProgressEvents final : public file_transfer::TransferProgressSink {
 public:
  explicit ProgressEvents(shell::DesktopShell& shell) : shell_(shell) {}
  void emit_transfer_progress(const file_transfer::FileTransferProgress& progress) override {
    shell_.emit("file-transfer-progress", file_transfer::file_transfer_progress_json(progress));
  }

 private:
  shell::DesktopShell& shell_;
};

}  // namespace

void attach_runtime(CommandContext& context, runtime::AppRuntime& app) {
  // The sink is set before the pointer is published: a command that finds the runtime may start a
  // transfer at once, and its progress then has somewhere to go.
  app.transfer_progress.set(std::make_shared<ProgressEvents>(context.shell));
  context.app.store(&app);
}

bool invoke_handler(CommandContext& context, const shell::CommandCall& call, shell::Responder respond) {
  auto prepared = prepare(context, call);
  if (!prepared) return false;
  // A refused call still names a known command, so it is answered at once on the calling thread
  // and counts as handled.
  if (!*prepared) {
    respond(false, Json(prepared->error()));
    return true;
  }
  Prepared work = std::move(prepared->value());
  switch (work.runs_on) {
    case RunsOn::main_thread:
      // Finishes before invoke_handler returns, so a slow job of this kind would block the caller.
      run_and_answer(call.name, work.job, respond);
      break;
    case RunsOn::executor:
      // The closure takes over the job and the responder and copies the name, because the call and
      // the locals here may be gone when the executor gets to it.
      context.executor.post([name = call.name, job = std::move(work.job), respond = std::move(respond)] {
        run_and_answer(name, job, respond);
      });
      break;
    case RunsOn::task:
      context.executor.spawn_task([name = call.name, job = std::move(work.job), respond = std::move(respond)] {
        run_and_answer(name, job, respond);
      });
      break;
  }
  return true;
}

// Joined as plain text: repository_url must have no trailing slash, or the address would hold two
// in a row.
std::string releases_url(const CommandContext& context) { return context.repository_url + "/releases/latest"; }

Result<bool> set_autostart(platform::Autostart& autostart, bool enabled) {
  if (enabled) {
    if (auto done = autostart.enable(); !done) return fail("failed to enable launch at startup: " + done.error());
  } else {
    if (auto done = autostart.disable(); !done) return fail("failed to disable launch at startup: " + done.error());
  }
  // Answers with the state read back rather than echoing enabled. If that read fails, the command
  // fails although the change was made.
  return is_autostart_enabled(autostart);
}

Result<bool> is_autostart_enabled(const platform::Autostart& autostart) {
  auto enabled = autostart.is_enabled();
  if (!enabled) return fail("failed to read launch-at-startup state: " + enabled.error());
  return *enabled;
}

Status open_url(platform::ExternalOpener& opener, std::string_view address) {
  if (auto opened = opener.open(address); !opened) return fail("failed to open URL: " + opened.error());
  return success();
}

Status open_log_directory(platform::ExternalOpener& opener, const platform::AppDirs& dirs) {
  auto folder = dirs.log_dir();
  if (!folder) return fail("failed to resolve log directory: " + folder.error());
  std::error_code ec;
  // The directory is made before it is opened, since it may not exist yet. An existing one is no
  // error, and the error_code form reports a failure here instead of throwing.
  fs::create_directories(*folder, ec);
  if (ec) return fail("failed to create log directory " + folder->string() + ": " + ec.message());
  if (auto opened = opener.open(folder->string()); !opened) {
    return fail("failed to open path " + folder->string() + ": " + opened.error());
  }
  return success();
}

}  // namespace velto::lib
