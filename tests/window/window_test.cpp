// The main window on a real desktop stack: a private Xvfb with openbox, a private session bus, and
// the shell's window run inside a network namespace of the test, driven through WebKitWebDriver
// attached to it. The page is the real built front end; the commands are the harness's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/private_bus.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"
#include "window/webdriver.hpp"

namespace velto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts one display, window process and WebDriver session for the whole suite, then lets every
// test act on that same window. Scripts reach the page over WebDriver's HTTP interface, while
// harness commands and their answers travel as text lines, which are collected in a shared list
// with a read position. Setup records a reason in why_not_ when a step fails, and SetUp checks it
// before each test. Because the window, its theme and the line list carry over between tests, the
// test that hides the window has to stay at the end.
constexpr int kInspectorPort = 9222;
// Both ports are opened by processes spawned inside the lab's network namespace, so they do not
// clash with listeners on the host.
constexpr int kDriverPort = 4444;

// Rereads the whole file every 50 ms until the text turns up. The deadline is tested before each
// read, so a zero timeout returns false without looking at the file.
bool eventually_file_holds(const std::filesystem::path& file, const std::string& text,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file_bytes(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Everything is static because gtest builds a new fixture object for each test, while the desktop
// and the page have to outlive them all.
class WindowTest : public ::testing::Test {
 protected:
  // Each step needs the ones before it, so a failure returns at once and leaves the later pointers
  // null. A new step that can fail must set why_not_ before returning, or the tests would run
  // against those null pointers.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/WebKitWebDriver") || !std::filesystem::exists("/usr/bin/openbox")) {
      why_not_ = "WebKitWebDriver or openbox is not installed";
      return;
    }
    xvfb_ = new Xvfb(1920, 1080);
    if (!xvfb_->running()) {
      why_not_ = "no Xvfb";
      return;
    }
    // The lab receives the address of why_not_ for its own reason, which is why the next branch
    // sets none.
    lab_ = NetnsLab::create(1, &why_not_).release();
    if (!lab_) return;
    home_ = new TempDir();
    dbus_ = new PrivateBus();
    if (dbus_->address().empty()) {
      why_not_ = "no dbus-daemon";
      return;
    }
    openbox_ = new Child({"openbox"}, xvfb_->display(), "", "");

    const std::filesystem::path state = home_->path() / "state.json";
    // The harness works on a copy, so the source file stays unchanged for the later comparison
    // with the answer of load_app_state.
    std::filesystem::copy_file(VELTO_WINDOW_STATE_FILE, state);
    const std::string h = home_->path().string();
    // Home and all XDG directories point into the temporary directory, so settings of the user
    // running the tests neither influence the window nor get overwritten.
    harness_ = lab_->spawn(0, {VELTO_WINDOW_HARNESS, "--state", state.string(),
                               "--automation"},
                           {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_DATA_HOME=" + h + "/data",
                            "XDG_CACHE_HOME=" + h + "/cache", "XDG_STATE_HOME=" + h + "/state",
                            "DISPLAY=" + xvfb_->display(), "DBUS_SESSION_BUS_ADDRESS=" + dbus_->address(),
                            "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                            "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(kInspectorPort)})
                   .release();
    // The order of the two waits matters: wait_line moves past the lines it skips, so an
    // is_portable_mode line that came before the first load_app_state would be lost to the second
    // wait.
    if (!wait_line("invoke load_app_state", 30s) || !wait_line("invoke is_portable_mode", 10s)) {
      why_not_ = "the page never asked for its state";
      return;
    }
    driver_ = lab_->spawn(0, {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(kDriverPort),
                              "--target=127.0.0.1:" + std::to_string(kInspectorPort)},
                          {"HOME=" + h})
                  .release();
    // The driver may not be listening yet, so the session request is repeated up to 100 times with
    // 100 ms pauses, about 10 s plus the time of the requests themselves.
    for (int i = 0; i < 100; ++i) {
      auto created = http(*lab_, kDriverPort, "POST", "/session", R"({"capabilities":{}})");
      if (created && (*created)["value"].contains("sessionId")) {
        session_ = (*created)["value"]["sessionId"].get<std::string>();
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (session_.empty()) {
      why_not_ = "WebDriver gave no session";
      return;
    }
    // A refused navigation never finishes loading: do not wait the default 300 s for it.
    http(*lab_, kDriverPort, "POST", "/session/" + session_ + "/timeouts", R"({"pageLoad":1000})");
  }

  // Also runs after a setup that stopped halfway: deleting a null pointer does nothing, and the
  // session is closed only if one was opened. That request needs the driver alive, so it goes
  // first; the processes then end before the bus, namespace, home and display they use.
  static void TearDownTestSuite() {
    if (driver_ && !session_.empty()) http(*lab_, kDriverPort, "DELETE", "/session/" + session_);
    delete driver_;
    delete harness_;
    delete openbox_;
    delete dbus_;
    delete lab_;
    delete home_;
    delete xvfb_;
  }

  void SetUp() override {
    if (!why_not_.empty()) VELTO_SKIP_WITHOUT_FIXTURE(why_not_);
  }

  // Waits for a line of the harness that starts with `prefix`; lines read meanwhile are kept.
  static std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    // Lines already stored are searched first, whatever the timeout. With five stored lines, seen_
    // at 2 and a match at index 3, seen_ becomes 4 and the line at index 4 is left for the next
    // call.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = seen_; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) {
        seen_ = i + 1;
        return lines_[i];
      }
    }
    // No stored line matched, so all of them count as read; a later call for another prefix will
    // not find them.
    seen_ = lines_.size();
    while (std::chrono::steady_clock::now() < deadline) {
      // Reading in slices of 100 ms lets the loop check its deadline even when the harness is
      // silent.
      auto line = harness_->read_line(100ms);
      if (!line) continue;
      lines_.push_back(*line);
      seen_ = lines_.size();
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  // Asks the harness for a snapshot of the window and cuts off the six characters of "state "
  // before parsing. No answer within 5 s gives a null value, and malformed text gives a discarded
  // one instead of an exception.
  static json state() {
    harness_->write_line("state");
    auto line = wait_line("state ", 5s);
    if (!line) return json();
    return json::parse(line->substr(6), nullptr, false);
  }

  // Polls the window until `wanted` holds (window managers answer asynchronously).
  template <class Pred>
  static json state_until(Pred wanted, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json now = state();
    // The state is returned even when the deadline passes first, so callers must still check the
    // field they waited for.
    while (!wanted(now) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      now = state();
    }
    return now;
  }

  // Runs an async script in the page: `done` is its callback.
  static json run_async(const std::string& body) {
    // WebDriver appends its callback as the last script argument, and with an empty args list it
    // is the only one. A body that never calls done leaves the request waiting for the driver's
    // script timeout.
    const json request = {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", json::array()}};
    auto answer = http(*lab_, kDriverPort, "POST", "/session/" + session_ + "/execute/async", request.dump());
    // A missing answer becomes a string, so a comparison in the test fails with readable text.
    return answer ? (*answer)["value"] : json("no answer from WebDriver");
  }

  // A bridge call as the page's transport makes it: {ok: answer} or {error: text}.
  static json bridge(const std::string& command, const json& args = json::object()) {
    const json message = {{"command", command}, {"args", args}};
    // The dumped JSON is pasted in as a JavaScript object literal. An undefined answer is turned
    // into null because JSON drops undefined members, and {ok: undefined} would arrive as an empty
    // object.
    return run_async("window.webkit.messageHandlers.velto.postMessage(" + message.dump() +
                     ").then(v => done({ok: v === undefined ? null : v}), e => done({error: e.message}));");
  }

  static inline std::string why_not_;
  static inline Xvfb* xvfb_ = nullptr;
  static inline NetnsLab* lab_ = nullptr;
  static inline TempDir* home_ = nullptr;
  static inline PrivateBus* dbus_ = nullptr;
  static inline Child* openbox_ = nullptr;
  static inline NetnsProcess* harness_ = nullptr;
  static inline NetnsProcess* driver_ = nullptr;
  static inline std::string session_;
  // Holds every line read so far, including those already consumed; seen_ is the index of the
  // first one wait_line has yet to examine.
  static inline std::vector<std::string> lines_;
  static inline std::size_t seen_ = 0;
};

TEST_F(WindowTest, PageComesFromOurSchemeAndTheBridgeAnswers) {
  const json page = run_async(
      "done({origin: location.origin, secure: isSecureContext, marker: typeof window.__VELTO_SHELL__, "
      "frozen: Object.isFrozen(window.__VELTO_SHELL__), drawn: document.getElementById('root').childElementCount});");
  EXPECT_EQ(page["origin"], "velto://localhost");
  EXPECT_EQ(page["secure"], true);
  EXPECT_EQ(page["marker"], "object");
  EXPECT_EQ(page["frozen"], true);
  EXPECT_GT(page.value("drawn", 0), 0) << page.dump();

  std::ifstream fixture(VELTO_WINDOW_STATE_FILE);
  const json snapshot = json::parse(fixture);
  EXPECT_EQ(bridge("load_app_state"), json({{"ok", snapshot}}));
  EXPECT_EQ(bridge("no_such_command"), json({{"error", "Command no_such_command not found"}}));
  // Answers from another thread reach the page, values and error texts alike (UTF-8 kept).
  EXPECT_EQ(bridge("test:later", {{"value", {{"a", 1}}}}), json({{"ok", {{"a", 1}}}}));
  EXPECT_EQ(bridge("test:later", {{"ok", false}, {"value", "配对失败: \"x\""}}), json({{"error", "配对失败: \"x\""}}));
  // Posts a bare string directly, since bridge() wraps every call in an object and could not
  // produce this error.
  EXPECT_EQ(run_async("window.webkit.messageHandlers.velto.postMessage('load_app_state').then(v => done({ok: v}), "
                      "e => done({error: e.message}));"),
            json({{"error", "bridge message must be an object"}}));
}

TEST_F(WindowTest, KeepsAScreenshotOfTheStartedWindow) {
  if (!std::filesystem::exists("/usr/bin/import")) VELTO_SKIP_WITHOUT_FIXTURE("imagemagick is not installed");
  std::filesystem::create_directories(VELTO_WINDOW_ARTIFACTS_DIR);
  const std::string shot = std::string(VELTO_WINDOW_ARTIFACTS_DIR) + "/window-after-start.png";
  // A picture left by an earlier run would otherwise satisfy the checks below even if the capture
  // failed.
  std::filesystem::remove(shot);
  Child import({"/usr/bin/import", "-window", "root", shot}, xvfb_->display(), "", "");
  EXPECT_EQ(import.wait(30s), 0);
  const Bytes png = read_file(shot);
  // This has to stop the test on failure, because the next line reads bytes 1 to 3, where a PNG
  // file carries the letters of its name.
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
}

TEST_F(WindowTest, EventsReachThePageAndTheThemeFollowsIt) {
  // The fixture's layout asks for the light theme: the page set the window theme and the chrome.
  const json themed = state_until([](const json& s) { return s["windowTheme"] == "light" && s["dark"] == false; });
  EXPECT_EQ(themed["windowTheme"], "light");
  EXPECT_EQ(themed["caption"], "#fbfbfc");
  EXPECT_EQ(themed["preferDark"], false);
  EXPECT_EQ(bridge("shell:window_theme"), json({{"ok", "light"}}));

  EXPECT_EQ(bridge("sync_window_chrome", {{"theme", "DARK"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(state()["caption"], "#18181b");
  // "system" is not "dark", so the caption returns to the light colour.
  EXPECT_EQ(bridge("sync_window_chrome", {{"theme", "system"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(state()["caption"], "#fbfbfc");

  // The script answers only after the listener is installed, so the event emitted next cannot slip
  // past it.
  run_async("window.__events = []; window.addEventListener('velto:event', e => window.__events.push(e.detail)); done(1);");
  // Quotes, a closing script tag and a non-ASCII letter would each show up as a difference if the
  // payload were escaped wrongly on its way into the page.
  harness_->write_line(R"(emit {"text":"été \"quoted\" </script>","n":[1,2]})");
  json events;
  for (int i = 0; i < 50; ++i) {
    events = run_async("done(window.__events);");
    if (events.is_array() && !events.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(events, json::parse(R"([{"name":"test-event","payload":{"text":"été \"quoted\" </script>","n":[1,2]}}])"));

  // A null theme clears the window's own setting, and the following query reads null back.
  EXPECT_EQ(bridge("shell:set_window_theme", {{"theme", nullptr}}), json({{"ok", nullptr}}));
  EXPECT_EQ(bridge("shell:window_theme"), json({{"ok", nullptr}}));
  EXPECT_EQ(bridge("shell:update_check"), json({{"ok", nullptr}}));
  EXPECT_EQ(bridge("shell:set_title", {{"title", "x"}}), json({{"error", "shell:set_title not allowed on window main"}}));
}

TEST_F(WindowTest, SecurityPolicyIsSentAndEnforced) {
  // The fetch is same-origin, so the script can read the policy header; the eval beside it tests
  // whether the page is actually held to that policy.
  const json page = run_async(
      "fetch('/index.html').then(r => { let evaluated = true; try { eval('1'); } catch (e) { evaluated = false; } "
      "done({policy: r.headers.get('content-security-policy'), evaluated}); }, e => done({error: String(e)}));");
  ASSERT_TRUE(page.contains("policy")) << page.dump();
  EXPECT_NE(page["policy"].get<std::string>().find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page["evaluated"], false);
}

TEST_F(WindowTest, OtherOriginsCannotReachTheBridge) {
  // A page asks this once when it starts (its state it polls).
  const auto page_starts = [] {
    // Counts over the whole list rather than from seen_, so lines consumed by earlier waits are
    // included in both counts.
    return std::count_if(lines_.begin(), lines_.end(),
                         [](const std::string& line) { return line.starts_with("invoke is_portable_mode"); });
  };
  const auto starts_before = page_starts();
  // Subframes, ours or another origin's, never load; new windows are refused.
  const json frames = run_async(
      "const srcs = ['velto://localhost/index.html', 'data:text/html,<script>parent.postMessage(1, \"*\")</script>', "
      "'https://192.0.2.1/'];"
      "const made = srcs.map(src => { const f = document.createElement('iframe'); f.src = src; "
      "document.body.appendChild(f); return f; });"
      "setTimeout(() => done({frames: made.map(f => { try { return f.contentWindow.location.href; } "
      "catch (e) { return 'cross-origin'; } }), opened: window.open('https://192.0.2.1/') === null}), 1000);");
  ASSERT_TRUE(frames.contains("frames")) << frames.dump();
  // A blocked frame may report a blank address or count as cross-origin; the one result ruled out
  // is our page loaded inside it.
  for (const auto& href : frames["frames"]) EXPECT_NE(href, "velto://localhost/index.html") << frames.dump();
  // Despite its name, opened is true when window.open returned null, meaning no window was made.
  EXPECT_EQ(frames["opened"], true);

  // A navigation elsewhere is refused: the page stays ours, with its bridge.
  http(*lab_, kDriverPort, "POST", "/session/" + session_ + "/url", json({{"url", "https://192.0.2.1/"}}).dump());
  EXPECT_EQ(run_async("done(location.origin);"), "velto://localhost");
  run_async("location.href = 'file:///etc/passwd'; setTimeout(() => done(1), 300);");
  EXPECT_EQ(run_async("done(location.href);"), "velto://localhost/index.html");
  // Gives a wrongly started page time to announce itself, after which the pending lines are
  // drained into the list before counting.
  std::this_thread::sleep_for(300ms);
  while (auto line = harness_->read_line(50ms)) lines_.push_back(*line);
  EXPECT_EQ(page_starts(), starts_before) << "a second page of ours ran";
}

TEST_F(WindowTest, FilesDroppedFromAnotherProgramReachThePageInPhysicalPixels) {
  if (!std::filesystem::exists("/usr/bin/xdotool")) VELTO_SKIP_WITHOUT_FIXTURE("xdotool is not installed");
  // The space, the Chinese characters and the # test the path's encoding: unescaped in a URI, the
  // # would cut the name off as a fragment.
  const std::filesystem::path file = home_->path() / "中文 名字#1.txt";
  std::ofstream(file) << "dropped";
  const std::filesystem::path said = home_->path() / "drag-source.out";
  Child source({"/usr/bin/python3", VELTO_WINDOW_DRAG_SOURCE, file.string()}, xvfb_->display(), "", said.string());
  ASSERT_TRUE(eventually_file_holds(said, "ready", 10s)) << "the drag source did not come up";

  run_async("window.__drags = []; window.addEventListener('velto:event', e => { "
            "if (e.detail.name === 'file-drag') window.__drags.push(e.detail.payload); }); done(1);");
  const json at = state();
  const int target_x = 600, target_y = 500;  // in the page
  // Page coordinates are shifted by the window's position. For a window at 100, 50 the target 600,
  // 500 lies at 700, 550 on the screen.
  const int screen_x = at["x"].get<int>() + target_x, screen_y = at["y"].get<int>() + target_y;
  std::vector<std::string> moves = {"/usr/bin/xdotool", "mousemove", "60", "60", "mousedown", "1"};
  for (int step = 1; step <= 15; ++step) {
    // Multiplying before dividing keeps the path exact at its end. For screen_x 700, step 1 gives
    // 60 + 641 / 15 = 102 and step 15 gives 701, one pixel beyond the target.
    moves.insert(moves.end(), {"mousemove", std::to_string(60 + (screen_x + 1 - 60) * step / 15),
                               std::to_string(60 + (screen_y + 1 - 60) * step / 15), "sleep", "0.05"});
  }
  // The last move goes back that one pixel, so the pointer really moves and its final position is
  // the exact target before the button is released.
  moves.insert(moves.end(), {"sleep", "0.3", "mousemove", std::to_string(screen_x), std::to_string(screen_y), "sleep",
                             "0.3", "mouseup", "1"});
  Child drag(moves, xvfb_->display(), "", "");
  EXPECT_EQ(drag.wait(20s), 0);

  json drags;
  for (int i = 0; i < 60; ++i) {
    drags = run_async("done(window.__drags);");
    if (drags.is_array() && !drags.empty() && drags.back()["kind"] == "drop") break;
    std::this_thread::sleep_for(50ms);
  }
  // Stops here on an empty list, because front() and back() below need at least one element.
  ASSERT_TRUE(drags.is_array() && !drags.empty()) << drags.dump();
  EXPECT_EQ(drags.front()["kind"], "enter") << drags.dump();
  const json drop = drags.back();
  EXPECT_EQ(drop["kind"], "drop") << drags.dump();
  EXPECT_EQ(drop["paths"], json::array({file.string()}));
  // GTK reports logical pixels; the page gets physical ones (the same here, at scale 1).
  EXPECT_EQ(drop["x"], target_x);
  EXPECT_EQ(drop["y"], target_y);
  for (const auto& notice : drags) EXPECT_NE(notice["kind"], "leave") << "a leave came with the drop";
}

// Last: it ends with the window hidden and shown again.
TEST_F(WindowTest, TitleBarCommandsMinimiseMaximiseAndHide) {
  json now = state();
  ASSERT_EQ(now["exists"], true);
  EXPECT_EQ(now["decorated"], false);
  EXPECT_EQ(now["title"], "Velto");
  EXPECT_EQ(now["width"], 1480);
  EXPECT_EQ(now["height"], 960);

  EXPECT_EQ(bridge("toggle_maximize_main_window"), json({{"ok", nullptr}}));
  EXPECT_EQ(state_until([](const json& s) { return s["maximized"] == true; })["maximized"], true);
  EXPECT_EQ(bridge("toggle_maximize_main_window"), json({{"ok", nullptr}}));
  // Waits for the width as well as the flag, since the window may report itself restored before
  // its old size is back.
  now = state_until([](const json& s) { return s["maximized"] == false && s["width"] == 1480; });
  EXPECT_EQ(now["maximized"], false);
  EXPECT_EQ(now["width"], 1480);
  EXPECT_EQ(now["height"], 960);

  EXPECT_EQ(bridge("minimize_main_window"), json({{"ok", nullptr}}));
  EXPECT_EQ(state_until([](const json& s) { return s["iconified"] == true; })["iconified"], true);
  harness_->write_line("show");
  ASSERT_TRUE(wait_line("show ", 5s));
  EXPECT_EQ(state_until([](const json& s) { return s["iconified"] == false; })["iconified"], false);

  // Hiding destroys the window with its page (so WebDriver sees no answer of the script).
  run_async("window.webkit.messageHandlers.velto.postMessage({command: 'hide_main_window', args: {}}); done(1);");
  ASSERT_TRUE(wait_line("invoke hide_main_window", 5s));
  EXPECT_EQ(state()["exists"], false);
  harness_->write_line("minimize");
  // A missing line becomes an empty string, so a timeout fails the comparison instead of reading
  // an empty optional.
  EXPECT_EQ(wait_line("minimize ", 5s).value_or(""), R"(minimize "main window is not available")");

  // Shown again: a new window whose page starts afresh and reads its state again.
  harness_->write_line("show");
  ASSERT_TRUE(wait_line("show ", 5s));
  // The first page's line was consumed during setup, so a match here has to come from the new
  // page.
  EXPECT_TRUE(wait_line("invoke is_portable_mode", 30s)) << "the new page did not start";
  now = state();
  EXPECT_EQ(now["exists"], true);
  EXPECT_EQ(now["decorated"], false);
  EXPECT_EQ(now["pageUri"], "velto://localhost/index.html");
}

}  // namespace
}  // namespace velto::test
