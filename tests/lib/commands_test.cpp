#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/command_surface.hpp"
#include "platform/fake/relauncher.hpp"
#include "platform/service_manager.hpp"
#include "support/skip.hpp"

namespace velto::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Answer;
using test::CommandSurface;

// The text for an argument that is not there at all. The key and the command each appear twice, so
// a changed name must change in both places.
std::string missing(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " +
         key;
}
// Begins like the text for a missing key, but ends with the cause the reader gives for the value
// it found.
std::string mismatch(const std::string& key, const std::string& command, const std::string& cause) {
  return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}
// The refusal of a command that needs the runtime when none has been attached to the context.
std::string unregistered(const std::string& command) {
  return "state `state` is not registered with the desktop shell; command `" + command + "` needs it";
}

// The parameter is ordered_json because it keeps keys in the order they were added. Plain json
// sorts them, which would hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// How each command's first input is read before anything runs: the first page argument with a
// value of the wrong type, or none (the command takes no argument), and whether it needs the
// runtime (and, for set_app_upgrading, takes it first).
struct CommandCase {
  std::string name;
  std::string first_key;  // empty: no page argument
  // Valid JSON, but of a type the command does not accept. Rows without a page argument hold null
  // here, and it is never sent.
  json wrong_value;
  // The end of the expected error text, as passed to mismatch().
  std::string wrong_cause;
  // The test below consults it only for rows without a page argument, because a bad argument is
  // reported before the runtime is looked for.
  bool needs_runtime;
};

const std::vector<CommandCase>& command_table() {
  // The causes repeat the wrong values of the rows, 5 for text and "yes" for a boolean, so a row's
  // value and its cause have to change together.
  const std::string string_cause = "invalid type: integer `5`, expected a string";
  const std::string bool_cause = "invalid type: string \"yes\", expected a boolean";
  // Built once and returned by reference; being static, it stays valid for the callers that loop
  // over it.
  static const std::vector<CommandCase> table = {
      {"load_app_state", "", nullptr, "", true},
      {"save_layout", "layout", "flat", "invalid type: string \"flat\", expected struct LayoutState", true},
      {"reset_pairing", "", nullptr, "", true},
      {"is_autostart_enabled", "", nullptr, "", false},
      {"set_autostart", "enabled", "yes", bool_cause, false},
      {"start_runtime", "", nullptr, "", true},
      {"read_runtime_status", "", nullptr, "", true},
      {"read_diagnostic_info", "", nullptr, "", true},
      {"open_log_directory", "", nullptr, "", false},
      {"stop_runtime", "", nullptr, "", true},
      {"scan_lan_peers", "", nullptr, "", true},
      {"probe_lan_peer", "host", 5, string_cause, true},
      {"request_lan_pairing", "host", 5, string_cause, true},
      {"confirm_lan_pairing", "host", 5, string_cause, true},
      {"dismiss_pairing_request", "", nullptr, "", true},
      {"write_clipboard_text", "text", 5, string_cause, false},
      {"read_performance_sample", "", nullptr, "", true},
      {"restart_as_admin", "", nullptr, "", true},
      {"read_input_service_status", "", nullptr, "", true},
      {"install_input_service", "", nullptr, "", true},
      {"uninstall_input_service", "", nullptr, "", true},
      {"send_files_to_device", "deviceId", 5, string_cause, true},
      {"sync_window_chrome", "theme", 5, string_cause, false},
      {"minimize_main_window", "", nullptr, "", false},
      {"hide_main_window", "", nullptr, "", false},
      {"start_window_drag", "", nullptr, "", false},
      {"toggle_maximize_main_window", "", nullptr, "", false},
      {"open_repository_url", "", nullptr, "", false},
      {"open_releases_url", "", nullptr, "", false},
      {"is_portable_mode", "", nullptr, "", false},
      {"set_app_upgrading", "enabled", "yes", bool_cause, true},
      {"read_clipboard_text", "", nullptr, "", false},
      {"send_secure_attention", "deviceId", 5, string_cause, true},
  };
  return table;
}

TEST(CommandSurface, KnowsExactlyTheThirtyThreeNamesByteForByte) {
  CommandSurface surface;
  std::set<std::string> names;
  for (const auto& c : command_table()) names.insert(c.name);
  // The set drops repeated names, so a row entered twice would give 32 here. That each of the
  // names is really known is shown by the next test, which requires every call to be handled.
  EXPECT_EQ(names.size(), 33u);
  // Names are matched exactly: other letter case, a trailing space or an empty name must not find
  // a command.
  for (const std::string unknown : {"Load_app_state", "load_app_state ", "LOAD_APP_STATE", "", "open_url"}) {
    EXPECT_FALSE(surface.call(unknown).handled) << unknown;
  }
}

TEST(CommandSurface, EveryCommandReadsItsInputsInOrderBeforeAnythingRuns) {
  CommandSurface surface;  // no runtime registered
  for (const auto& c : command_table()) {
    SCOPED_TRACE(c.name);
    // Sends an empty object. What comes back depends on the kind of row: a missing key, a missing
    // runtime, or the real result of a command that needs neither.
    const Answer empty = surface.call(c.name);
    ASSERT_TRUE(empty.handled);
    if (c.name == "set_app_upgrading") {
      // It takes the runtime before its argument.
      EXPECT_EQ(empty.value, unregistered(c.name));
      EXPECT_FALSE(empty.ok);
    } else if (!c.first_key.empty()) {
      EXPECT_FALSE(empty.ok);
      EXPECT_EQ(empty.value, missing(c.first_key, c.name));
      // The unrelated key is there to show that unknown keys are ignored and do not change which
      // error is given.
      const Answer wrong = surface.call(c.name, {{c.first_key, c.wrong_value}, {"unrelated", 1}});
      EXPECT_FALSE(wrong.ok);
      EXPECT_EQ(wrong.value, mismatch(c.first_key, c.name, c.wrong_cause));
      // A bytes payload has no keys to look up, so it gets a text of its own instead of the one
      // for a missing key.
      const Answer bytes = surface.call(c.name, json::binary({1, 2, 3}));
      EXPECT_EQ(bytes.value, "invalid args `" + c.first_key + "` for command `" + c.name + "`: command " + c.name +
                                 " expected a value for key " + c.first_key + " but the IPC call used a bytes payload");
    } else if (c.needs_runtime) {
      EXPECT_FALSE(empty.ok);
      EXPECT_EQ(empty.value, unregistered(c.name));
      // Extra keys change nothing.
      EXPECT_EQ(surface.call(c.name, {{"layout", 1}, {"enabled", true}}).value, empty.value);
    } else {
      // These commands really run, and some may fail over the fakes. The two answers are therefore
      // compared with each other and not with a fixed result.
      const Answer extra = surface.call(c.name, {{"enabled", "no"}, {"paths", 1}});
      EXPECT_EQ(extra.ok, empty.ok);
      EXPECT_EQ(extra.value, empty.value);
    }
  }
  // Nothing the rejected calls name was touched.
  for (const auto& call : surface.autostart.calls) EXPECT_EQ(call, "is_enabled");
  // rfind with position 0 asks whether the text starts with the name, and npos means that it does
  // not. The operation's text goes on with window and theme, so comparing for equality would miss
  // it.
  for (const auto& op : surface.shell.operations()) EXPECT_EQ(op.rfind("sync_window_chrome", 0), std::string::npos);
}

TEST(CommandSurface, TheFirstFailingInputNamesItsKey) {
  CommandSurface surface;
  surface.attach();
  // Two arguments are absent here, and the first one read is named. Once host is given, the call
  // below gets as far as the code.
  EXPECT_EQ(surface.call("confirm_lan_pairing").value, missing("host", "confirm_lan_pairing"));
  // A number is not turned into text, even where its digits would make a usable code.
  EXPECT_EQ(surface.call("confirm_lan_pairing", {{"host", "192.0.2.1"}, {"code", 123456}}).value,
            mismatch("code", "confirm_lan_pairing", "invalid type: integer `123456`, expected a string"));
  EXPECT_EQ(surface.call("send_files_to_device", {{"deviceId", "d"}}).value, missing("paths", "send_files_to_device"));
  // The list becomes the array ["a", 3]. The key named is the whole argument, while the cause
  // describes the one element that does not fit.
  EXPECT_EQ(surface.call("send_files_to_device", {{"deviceId", "d"}, {"paths", {"a", 3}}}).value,
            mismatch("paths", "send_files_to_device", "invalid type: integer `3`, expected a string"));
  EXPECT_EQ(surface.call("send_files_to_device", {{"deviceId", "d"}, {"paths", "a"}}).value,
            mismatch("paths", "send_files_to_device", "invalid type: string \"a\", expected a sequence"));
  // An empty list passes the reader; the transfer itself refuses it.
  const Answer empty = surface.call("send_files_to_device", {{"deviceId", "d"}, {"paths", json::array()}});
  // Here the refusal comes from the command itself, so it is a message for the user without the
  // "invalid args" opening.
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "请选择要传输的文件。");
  // A layout the record reader cannot take names the reader's cause.
  const Answer bad = surface.call("save_layout", {{"layout", {{"devices", json::array()}}}});
  // devices is present, so the reader gets past it and stops at the next field in the declared
  // order.
  EXPECT_EQ(bad.value, mismatch("layout", "save_layout", "missing field `activeDeviceId`"));
}

TEST(CommandSurface, AnswersKeepTheirDeclaredKeyOrderAndNeverCarryThePairSecret) {
  CommandSurface surface;
  runtime::AppRuntime& app = surface.attach();
  // The list has no pairSecret. Comparing all keys at once therefore checks the order and also
  // that the secret is not among them.
  const std::vector<std::string> layout_keys = {
      "devices",           "activeDeviceId",  "selectedScreenId",    "inputMode",     "machineRole",
      "clusterId",         "pairedControllers", "clipboardSync",     "fileTransferEnabled", "language",
      "themeMode",         "performanceMonitor", "transportPortMode", "transportPort", "quicPort",
      "modifierRemap",     "modifierMap",     "edgeSwitchHotkey",    "screenSwitchHotkeys"};
  const std::vector<std::string> runtime_keys = {"started",   "transport", "capture",   "inject",       "clipboard",
                                                 "discovery", "pairing",   "privilege", "inputService", "controllersOnline"};

  const Answer loaded = surface.call("load_app_state");
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(keys_of(loaded.value), (std::vector<std::string>{"layout", "runtime"}));
  EXPECT_EQ(keys_of(loaded.value["layout"]), layout_keys);
  EXPECT_EQ(keys_of(loaded.value["runtime"]), runtime_keys);
  // The same status as the snapshot's, but for the moment the local record was made.
  auto status = surface.call("read_runtime_status").value;
  auto snapshot_status = loaded.value["runtime"];
  // The two statuses are made at different moments, so this time may differ by some milliseconds
  // and has to go before the texts are compared.
  status["discovery"]["localPeer"].erase("lastSeenMs");
  snapshot_status["discovery"]["localPeer"].erase("lastSeenMs");
  // Comparing the dumped text covers the order of keys at every depth as well as the values.
  EXPECT_EQ(status.dump(), snapshot_status.dump());

  // A page that sends some pair secret back: the stored one stays, and none goes out.
  nlohmann::ordered_json edited = loaded.value["layout"];
  edited["pairSecret"] = "intruder";
  edited["clusterId"] = "cluster-intruder";
  edited["language"] = "en";
  // Converting to plain json sorts the keys, so the page's order is lost on the way in. The answer
  // must have the declared order all the same.
  const Answer saved = surface.call("save_layout", {{"layout", json(edited)}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(keys_of(saved.value["layout"]), layout_keys);
  EXPECT_EQ(saved.value["layout"]["language"], "en");
  EXPECT_EQ(saved.value["layout"]["clusterId"], "cluster-a");
  // The answer no longer shows the secret, so the store is asked directly whether the one sent by
  // the page was ignored.
  EXPECT_EQ(app.store.live_copy().pairSecret, "secret-a");

  const Answer reset = surface.call("reset_pairing");
  ASSERT_TRUE(reset.ok) << reset.value;
  // After a reset the secret may be a new one whose text the test does not know, so the key is
  // looked for here. The searches below look for the old value under any key.
  EXPECT_FALSE(reset.value["layout"].contains("pairSecret"));
  EXPECT_EQ(saved.value.dump().find("secret-a"), std::string::npos);
  EXPECT_EQ(reset.value.dump().find("secret-a"), std::string::npos);

  const Answer sample = surface.call("read_performance_sample");
  EXPECT_EQ(keys_of(sample.value), (std::vector<std::string>{"timestampMs", "appCpuPercent", "appMemoryMb",
                                                             "transportPackets", "inputEvents", "clipboardPackets"}));
}

TEST(CommandSurface, LoadAppStateRereadsTheLayoutFile) {
  CommandSurface surface;
  runtime::AppRuntime& app = surface.attach();
  auto changed = app.store.live_copy();
  changed.language = "en";
  // The change is made to a copy and goes only to the file, so "en" in the answer shows that the
  // command read the file again.
  ASSERT_TRUE(layout::write_layout_file(app.store.file(), changed));
  EXPECT_EQ(surface.call("load_app_state").value["layout"]["language"], "en");
}

// ... and tells the shell (its tray texts follow the language) only after a save that went through.
TEST(CommandSurface, SaveLayoutRegistersTheShortcutsAgainAndStopsAtTheFirstFailure) {
  CommandSurface surface;
  surface.attach();
  std::vector<std::string> registered;
  // The callback captures this by reference, so assigning another result later changes what the
  // next save meets.
  Status toggle_result = success();
  surface.context.register_quick_toggle_shortcut = [&] {
    registered.push_back("toggle");
    return toggle_result;
  };
  surface.context.register_screen_switch_shortcuts = [&] {
    registered.push_back("switch");
    return success();
  };
  surface.context.layout_saved = [&] { registered.push_back("saved"); };
  // The page's own layout is sent back unchanged. The shortcuts are registered even so, which
  // means a save does not depend on a difference to do it.
  const auto layout = json(surface.call("load_app_state").value["layout"]);
  ASSERT_TRUE(surface.call("save_layout", {{"layout", layout}}).ok);
  EXPECT_EQ(registered, (std::vector<std::string>{"toggle", "switch", "saved"}));

  registered.clear();
  toggle_result = fail("shortcut alt+shift+k is taken");
  const Answer refused = surface.call("save_layout", {{"layout", layout}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "shortcut alt+shift+k is taken");
  // The first failure ends the sequence: the screen switch shortcuts are not registered, the shell
  // is not told of a save, and the caller gets the failure's text unaltered.
  EXPECT_EQ(registered, (std::vector<std::string>{"toggle"}));
}

TEST(CommandSurface, RuntimeCommandsRunOnTheExecutorInTheOrderCalled) {
  CommandSurface surface;
  runtime::AppRuntime& app = surface.attach();
  // The upgrading flag as each call leaves it; all answered on the executor thread.
  std::vector<std::thread::id> threads;
  // The value alternates, so each call has to change what the one before it left.
  for (bool enabled : {true, false, true}) {
    const Answer set = surface.call("set_app_upgrading", {{"enabled", enabled}});
    EXPECT_TRUE(set.ok);
    EXPECT_TRUE(set.value.is_null());
    // call() returns only when the answer has come, and the answer comes after the job has run, so
    // the flag can be read without further waiting.
    EXPECT_EQ(app.upgrading.load(), enabled);
    threads.push_back(set.thread);
  }
  // Not the caller's thread, and the same one for all three calls: the executor runs its jobs on a
  // single thread, which is what keeps them in order.
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  // A call without the argument changes nothing.
  EXPECT_FALSE(surface.call("set_app_upgrading").ok);
  // The loop ended with true. The call without its argument was refused, so that value is still
  // there.
  EXPECT_TRUE(app.upgrading.load());
}

TEST(CommandSurface, AFileSendAnswersFromAThreadOfItsOwnBesideTheExecutor) {
  CommandSurface surface;
  surface.attach();
  // Only serves to learn which thread the executor uses, for comparison with the send.
  const Answer serial = surface.call("set_app_upgrading", {{"enabled", false}});
  // The empty list is refused, but by the transfer and not by the argument reader. So the thread
  // of a send can be seen without a device or a file.
  const Answer send = surface.call("send_files_to_device", {{"deviceId", "d"}, {"paths", json::array()}});
  EXPECT_FALSE(send.ok);
  EXPECT_NE(send.thread, serial.thread);
  EXPECT_NE(send.thread, std::this_thread::get_id());
}

TEST(CommandSurface, WindowCommandsRunOnTheCallingThreadAndClearTheWindowFlags) {
  CommandSurface surface;
  runtime::AppRuntime& app = surface.attach();
  for (const std::string name : {"hide_main_window", "minimize_main_window"}) {
    // Both flags are raised before each command, so that finding them false afterwards is the
    // command's doing.
    app.window_shown = true;
    app.window_focused = true;
    const Answer done = surface.call(name);
    EXPECT_TRUE(done.ok);
    EXPECT_TRUE(done.value.is_null()) << done.value;
    // The answer came before invoke_handler returned and on the same thread, so the command did
    // not pass through the executor.
    EXPECT_TRUE(done.before_return);
    EXPECT_EQ(done.thread, std::this_thread::get_id());
    EXPECT_FALSE(app.window_shown);
    EXPECT_FALSE(app.window_focused);
  }
  // Raised again to show that maximising, dragging and theming leave the flag alone, unlike hiding
  // and minimising.
  app.window_shown = true;
  EXPECT_TRUE(surface.call("toggle_maximize_main_window").ok);
  EXPECT_TRUE(surface.call("start_window_drag", {{"extra", true}}).ok);
  // Both the window's name and the theme reach the shell as given; "DARK" is not turned into lower
  // case.
  EXPECT_TRUE(surface.call("sync_window_chrome", {{"theme", "DARK"}}, "second").ok);
  EXPECT_TRUE(app.window_shown);
  // The shell's list runs from the start of the test, so it begins with the two calls made in the
  // loop.
  EXPECT_EQ(surface.shell.operations(),
            (std::vector<std::string>{"hide_main_window", "minimize_main_window", "toggle_maximize_main_window",
                                      "start_window_drag", "sync_window_chrome second DARK"}));
  // With no tray host to come back from, the page's close button minimises.
  surface.shell.tray_host = false;
  EXPECT_TRUE(surface.call("hide_main_window").ok);
  // The command asked for was hide, but the shell was told to minimise, since a hidden window
  // could not be brought back without a tray.
  EXPECT_EQ(surface.shell.operations().back(), "minimize_main_window");
  app.window_shown = true;

  // The flags may only change once the shell has done its part. Otherwise the program would take a
  // window that is still visible for a hidden one.
  surface.shell.fail_operation("minimize_main_window", "main window is not available");
  const Answer refused = surface.call("minimize_main_window");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "main window is not available");
  EXPECT_TRUE(app.window_shown);  // a failed minimize leaves the flags
}

TEST(CommandSurface, LaunchAtLoginAnswersTheStateReadBack) {
  CommandSurface surface;
  auto& autostart = surface.autostart;
  EXPECT_EQ(surface.call("is_autostart_enabled").value, false);
  autostart.enabled = true;
  // The state is already on, yet enable is called again. The answer is then the state read back
  // and not the value that was asked for.
  const Answer again = surface.call("set_autostart", {{"enabled", true}});
  EXPECT_EQ(again.value, true);
  // The first entry comes from the is_autostart_enabled call above; the other two belong to
  // set_autostart.
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"is_enabled", "enable", "is_enabled"}));

  autostart.calls.clear();
  autostart.disable_error = "read-only folder";
  const Answer disable = surface.call("set_autostart", {{"enabled", false}});
  EXPECT_EQ(disable.value, "failed to disable launch at startup: read-only folder");
  EXPECT_EQ(autostart.calls, (std::vector<std::string>{"disable"}));  // not read back

  autostart.enable_error = "no space";
  EXPECT_EQ(surface.call("set_autostart", {{"enabled", true}}).value, "failed to enable launch at startup: no space");
  // With this error cleared, enabling succeeds and only the read after it fails. The caller then
  // gets an error although the change was made.
  autostart.enable_error.reset();
  autostart.read_error = "unreadable";
  EXPECT_EQ(surface.call("set_autostart", {{"enabled", true}}).value,
            "failed to read launch-at-startup state: unreadable");
  EXPECT_TRUE(autostart.enabled);  // the change was made before the read failed
  EXPECT_EQ(surface.call("is_autostart_enabled").value, "failed to read launch-at-startup state: unreadable");
}

TEST(CommandSurface, OpensTheConfiguredPagesAndTheLogFolder) {
  CommandSurface surface;
  EXPECT_TRUE(surface.call("open_repository_url").value.is_null());
  EXPECT_TRUE(surface.call("open_releases_url").value.is_null());
  const fs::path logs = *surface.dirs.log_dir();
  // Checked first, so that the folder found after the command must have been made by it. The
  // second call shows that an existing folder is no obstacle.
  ASSERT_FALSE(fs::exists(logs));
  EXPECT_TRUE(surface.call("open_log_directory").ok);
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_TRUE(surface.call("open_log_directory").ok);
  EXPECT_EQ(surface.opener.opened, (std::vector<std::string>{kRepositoryUrl, std::string(kRepositoryUrl) + "/releases/latest",
                                                              logs.string(), logs.string()}));

  surface.opener.error = "No such file or directory";
  // The system's cause is the same for pages and folders. Only the opening words differ, and the
  // one for a folder also names the path.
  EXPECT_EQ(surface.call("open_repository_url").value, "failed to open URL: No such file or directory");
  EXPECT_EQ(surface.call("open_log_directory").value,
            "failed to open path " + logs.string() + ": No such file or directory");

  // A log folder that cannot be made: a file stands where a parent should be.
  fs::remove_all(surface.dir.path() / "state");
  { std::ofstream(surface.dir.path() / "state") << "x"; }
  // The log folder lies below "state", which is now a plain file, so no folder can be made under
  // it. The braces above close that file before this call.
  const Answer blocked = surface.call("open_log_directory");
  // Only the beginning is compared, as the rest is the system's own wording. Position 0 makes
  // rfind look at the start alone.
  EXPECT_EQ(blocked.value.get<std::string>().rfind("failed to create log directory " + logs.string() + ": ", 0), 0u)
      << blocked.value;
}

TEST(CommandSurface, ClipboardTextGoesThroughOneClipboard) {
  CommandSurface surface;
  EXPECT_TRUE(surface.call("write_clipboard_text", {{"text", "héllo"}}).value.is_null());
  // The pointer is set when the context opens its clipboard, so it is null until the first command
  // that needs one. It must not be used before that.
  ASSERT_NE(surface.clipboard, nullptr);
  // A newly opened fake would not hold this text, so reading it back shows that both commands use
  // the same clipboard. The accented letter checks that text beyond ASCII survives.
  EXPECT_EQ(surface.call("read_clipboard_text").value, "héllo");
  surface.clipboard->hold(1);
  const Answer held = surface.call("read_clipboard_text");
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.value.get<std::string>().rfind("failed to read clipboard text: ", 0), 0u) << held.value;
}

TEST(CommandSurface, SecureAttentionNeedsTheTransportAndCountsOnlyASend) {
  CommandSurface surface;
  runtime::AppRuntime& app = surface.attach();
  // attach() registers a runtime but does not start it, so there is no transport to send on and
  // the command refuses.
  const Answer answer = surface.call("send_secure_attention", {{"deviceId", "local-device"}});
  EXPECT_EQ(answer.value, "QUIC transport is not ready; start the runtime first.");
  // The counter counts what was sent. A refused command must not raise it, or the performance
  // figures would show traffic that never took place.
  EXPECT_EQ(app.transport_packets.load(), 0u);
}

// A service manager that knows no service.
class NoServices final : public platform::ServiceManager {
 public:
  // Every method here answers with something other than 0, which is the value for success, as
  // RunningServices below shows.
  std::uint32_t create_service(const platform::ServiceConfig&) override { return platform::kErrorGeneric; }
  std::uint32_t change_service_config(const platform::ServiceConfig&) override { return platform::kErrorGeneric; }
  std::uint32_t start_service(const std::string&) override { return 1060; }
  std::uint32_t stop_service(const std::string&) override { return 1060; }
  std::uint32_t delete_service(const std::string&) override { return 1060; }
  // The state parameter is left untouched, so a caller must look at the returned code before using
  // it.
  std::uint32_t query_service(const std::string&, platform::ServiceState&) override { return 1060; }
};

TEST(CommandSurface, TheInputServiceStatusReadIsStoredIntoTheRuntimeStatus) {
  CommandSurface surface;
  surface.attach();
  // The context has no input service yet, and the command says so in its answer instead of failing
  // in some other way.
  EXPECT_EQ(surface.call("read_input_service_status").value,
            "the input service is not available in this build");
  NoServices services;
  platform::fake::FakeRelauncher relauncher;
  // The context gets a pointer to this object, so it must live until the last command that uses it
  // has been answered.
  shell::InputServiceContext input{services,
                                   relauncher,
                                   surface.dir.path() / "velto",
                                   [] { return Result<bool>(false); },
                                   [] { return false; },
                                   [] { return std::optional<std::uint32_t>(); },
                                   {}};
  surface.context.input_service = &input;
  const Answer read = surface.call("read_input_service_status");
  // Finding no service is not an error. The answer is a complete status whose detail text says how
  // things stand.
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(keys_of(read.value), (std::vector<std::string>{"installed", "running", "workerSessionId", "pipeAvailable",
                                                           "sasAvailable", "detail"}));
  EXPECT_FALSE(read.value["detail"].get<std::string>().empty());
  // The read also stores its result, so the runtime status must show the same record, key for key,
  // without asking the service manager again.
  EXPECT_EQ(surface.call("read_runtime_status").value["inputService"].dump(), read.value.dump());
  // Restarting elevated is not offered here; the process stays.
  bool quit = false;
  surface.context.request_quit = [&] { quit = true; };
  // The request is refused, and the quit callback must stay uncalled: quitting without a new
  // process in place would leave the user with no program.
  EXPECT_FALSE(surface.call("restart_as_admin").ok);
  EXPECT_FALSE(quit);
}

// A service manager whose one service runs once it is created and started.
class RunningServices final : public platform::ServiceManager {
 public:
  // Creating is the step that opens the way: until it has happened, starting and querying answer
  // that the service does not exist.
  std::uint32_t create_service(const platform::ServiceConfig&) override {
    created_ = true;
    return 0;
  }
  std::uint32_t change_service_config(const platform::ServiceConfig&) override { return 0; }
  // An install that started the service before creating it would fail here, so the fake also
  // checks the order of the steps.
  std::uint32_t start_service(const std::string&) override { return created_ ? 0 : platform::kErrorServiceDoesNotExist; }
  std::uint32_t stop_service(const std::string&) override { return 0; }
  std::uint32_t delete_service(const std::string&) override { return 0; }
  std::uint32_t query_service(const std::string&, platform::ServiceState& state) override {
    // Returns before state is written, so a caller sees Running only together with a code of 0.
    if (!created_) return platform::kErrorServiceDoesNotExist;
    state = platform::ServiceState::Running;
    return 0;
  }

 private:
  bool created_ = false;
};

TEST(CommandSurface, AnInstalledServiceWithItsPipeShowsPipeButNoSecureAttentionInTheRuntimeStatus) {
  // The helper has to belong to root, which only a root process can arrange. Other runs skip the
  // test instead of failing it.
  if (geteuid() != 0) VELTO_SKIP_WITHOUT_FIXTURE("needs root to install a root-owned helper");
  CommandSurface surface;
  surface.attach();
  const fs::path app = surface.dir.path() / "app";
  fs::create_directories(app);
  // A tiny script is enough, because the fake service manager only keeps a flag and never runs the
  // helper.
  std::ofstream(app / "velto-input-helper") << "#!/bin/sh\n";
  // A newly written file is not executable. This adds the right to run it while leaving write
  // access to the owner alone.
  fs::permissions(app / "velto-input-helper", fs::perms(0755));
  RunningServices services;
  platform::fake::FakeRelauncher relauncher;
  // The paths given here all lie in the test's temporary folder, which matters for a test that
  // runs as root.
  shell::InputServiceContext input{services,
                                   relauncher,
                                   app / "velto",
                                   [] { return Result<bool>(true); },
                                   [] { return true; },
                                   [] { return std::optional<std::uint32_t>(2); },
                                   {},
                                   surface.dir.path() / "libexec"};
  surface.context.input_service = &input;
  const Answer installed = surface.call("install_input_service");
  ASSERT_TRUE(installed.ok) << installed.value;
  // Read through a separate command after the install, so it shows what was stored in the runtime
  // and not just what the install answered.
  const auto status = surface.call("read_runtime_status").value["inputService"];
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pipeAvailable"], true);
  // Secure attention is reported separately from the pipe: a running service with an open pipe
  // does not make it available.
  EXPECT_EQ(status["sasAvailable"], false);
  // The install's answer and the stored status must be the same record, so a page may use either
  // of them.
  EXPECT_EQ(status.dump(), installed.value.dump());
}

}  // namespace
}  // namespace velto::lib
