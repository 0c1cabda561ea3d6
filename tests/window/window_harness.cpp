// The GTK shell run by the window tests: the real window, scheme, bridge and policy, with a small
// command dispatcher of the test in place of the program's commands. Every call is printed
// ("invoke <name> <args>"), and standard input takes "state", "show" and "hide" so a test can look
// at and move the window also while no page exists.
//
//   window_harness --state FILE [--automation] [--hidden]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "shell/gtk_shell.hpp"
#include "shell/embedded_files.hpp"

namespace {

using namespace velto;
using namespace velto::shell;

// A path that cannot be opened gives an empty string, which main then rejects as invalid JSON.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// std::endl flushes each line, so a test reading through a pipe or a file sees it at once and not
// when a buffer fills.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Reads the window state once, so all fields describe the same moment. It serves both the "state"
// line on standard input and the page's test:window_state command. windowTheme is null when no
// theme is set.
nlohmann::json state_json(const GtkShell& shell) {
  const MainWindowState state = shell.main_window_state();
  return {{"exists", state.exists},
          {"visible", state.visible},
          {"maximized", state.maximized},
          {"iconified", state.iconified},
          {"decorated", state.decorated},
          {"width", state.width},
          {"height", state.height},
          {"x", state.x},
          {"y", state.y},
          {"title", state.title},
          {"pageUri", state.page_uri},
          {"dark", state.palette.dark},
          {"caption", css_colour(state.palette.caption)},
          {"preferDark", state.prefer_dark},
          {"windowTheme", state.window_theme ? nlohmann::json(*state.window_theme) : nlohmann::json()}};
}

// Success becomes null and failure the error text, so a "show" line that worked is answered with
// "show null".
nlohmann::json answer_of(const Result<void>& done) { return done ? nlohmann::json() : nlohmann::json(done.error()); }

void reply(const Responder& respond, const Result<void>& done) { respond(done.ok(), answer_of(done)); }

}  // namespace

int main(int argc, char** argv) {
  std::string state_file;
  bool automation = false, hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A --state without a value after it is ignored, which leaves the path empty and ends in exit
    // code 2 below.
    if (arg == "--state" && i + 1 < argc) state_file = argv[++i];
    else if (arg == "--automation") automation = true;
    else if (arg == "--hidden") hidden = true;
  }
  // Parsed once and kept unchanged for the whole run. The handlers read its "runtime" member
  // through a const object, which does not insert missing keys, so the file has to contain it.
  const nlohmann::json snapshot = nlohmann::json::parse(read_file(state_file), nullptr, false);
  if (snapshot.is_discarded()) {
    std::fprintf(stderr, "cannot read the state %s\n", state_file.c_str());
    return 2;
  }

  const ApplicationContext app = run_context_thread(page_files());
  GtkShellOptions options;
  // The options hold only a pointer, so app is declared before the shell and stays alive until
  // main returns.
  options.app = &app;
  options.tray = false;
  const char* home = std::getenv("HOME");
  // The web data and cache follow HOME, so a test that gives each run its own HOME starts without
  // the storage of another run.
  options.data_dir = std::string(home ? home : "/tmp") + "/webdata";
  options.cache_dir = std::string(home ? home : "/tmp") + "/webcache";
  options.automation = automation;
  auto created = GtkShell::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  GtkShell& shell = **created;

  ShellHandlers handlers;
  handlers.setup = [&]() -> Result<void> {
    // The decorations go before the window is first shown or hidden, and an error here ends the
    // setup before standard input is watched.
    if (auto chrome = shell.disable_main_window_decorations(); !chrome) return chrome;
    shell.watch_fd(STDIN_FILENO, [&] {
      std::string line;
      if (!std::getline(std::cin, line)) {
        // At end of input the descriptor stays readable, so without the unwatch this callback
        // would be called over and over.
        shell.unwatch_fd(STDIN_FILENO);
        return;
      }
      // Each command but emit answers with its own name and a JSON value. For emit the text after
      // the five characters of "emit " is the event's payload, so emit {"a":1} sends {"a":1}.
      // Other lines are ignored.
      if (line == "state") say("state " + state_json(shell).dump());
      else if (line == "show") say("show " + answer_of(shell.show_main_window()).dump());
      else if (line == "hide") say("hide " + answer_of(shell.hide_main_window()).dump());
      else if (line == "minimize") say("minimize " + answer_of(shell.minimize_main_window()).dump());
      else if (line.starts_with("emit ")) shell.emit("test-event", nlohmann::json::parse(line.substr(5), nullptr, false));
    });
    say("setup");
    // The start choice is made last, after "setup" has been printed, and its result is the result
    // of the setup.
    return hidden ? shell.hide_main_window() : shell.show_main_window();
  };
  handlers.invoke = [&](const CommandCall& call, Responder respond) {
    // Printed before the dispatch, so a test also sees calls to names that no branch below
    // handles.
    say("invoke " + call.name + " " + call.args.dump());
    const std::string& name = call.name;
    if (name == "load_app_state") respond(true, snapshot);
    else if (name == "read_runtime_status") respond(true, snapshot["runtime"]);
    else if (name == "save_layout") respond(true, {{"layout", call.args["layout"]}, {"runtime", snapshot["runtime"]}});
    else if (name == "is_portable_mode" || name == "is_autostart_enabled") respond(true, false);
    else if (name == "minimize_main_window") reply(respond, shell.minimize_main_window());
    else if (name == "toggle_maximize_main_window") reply(respond, shell.toggle_maximize_main_window());
    else if (name == "hide_main_window") reply(respond, shell.hide_main_window());
    else if (name == "start_window_drag") reply(respond, shell.start_window_drag());
    else if (name == "sync_window_chrome") reply(respond, shell.sync_window_chrome(call.window_label, call.args.value("theme", "")));
    else if (name == "test:window_state") respond(true, state_json(shell));
    else if (name == "test:later") {
      // Answered from another thread, as the program's command thread does.
      std::thread([respond, args = call.args] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        respond(args.value("ok", true), args.value("value", nlohmann::json()));
      }).detach();
    } else return false;
    return true;
  };
  handlers.on_window_event = [&](const WindowEvent& event) {
    // A close request only hides the window, so a later "show" on standard input can ask for it
    // again.
    if (event.kind == WindowEventKind::CloseRequested) {
      say("window-event close");
      (void)shell.hide_main_window();
    }
  };
  handlers.on_exit_requested = [&](const ExitRequest& request) {
    // A request without a code prints 0, the same as an explicit exit code of 0.
    say("exit-request " + std::to_string(request.code.value_or(0)));
    return true;
  };
  // The handlers refer to locals of main, which stay valid because run returns only when the shell
  // has ended.
  const int code = shell.run(std::move(handlers));
  say("exit " + std::to_string(code));
  // A restart counts as a normal end for the process, while the line printed just before still
  // carries the real code.
  return code == kRestartExitCode ? 0 : code;
}
