// velto itself with its window, in a namespace of the test on a private Xvfb with openbox: a launch
// at login shows no window until a second start asks for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"
#include "window/webdriver.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// The visible windows titled "Velto", as xdotool finds them (one id a line).
std::string visible_velto_windows(const Xvfb& xvfb, const TempDir& scratch) {
  const std::filesystem::path out = scratch.path() / "search.out";
  Child search({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Velto$"}, xvfb.display(), "", out.string());
  search.wait(10s);
  return read_file_bytes(out);
}

// A namespace of the test and a private display with a window manager.
class VeltoWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/openbox", "/usr/bin/WebKitWebDriver"}) {
      if (!std::filesystem::exists(tool)) VELTO_SKIP_WITHOUT_FIXTURE(tool << " is not installed");
    }
    std::string why_not;
    lab_ = NetnsLab::create(1, &why_not);
    if (!lab_) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
    xvfb_ = std::make_unique<Xvfb>(1920, 1080);
    ASSERT_TRUE(xvfb_->running());
    openbox_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, xvfb_->display(), "", "");
  }

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Child> openbox_;
};

TEST_F(VeltoWindow, AnAutostartLaunchShowsNoWindowUntilASecondStart) {
  NetnsLab* lab = lab_.get();
  const Xvfb& xvfb = *xvfb_;
  TempDir scratch;

  VeltoProcess first(*lab, 0, VELTO_PROGRAM, xvfb.display(), {"--velto-autostart"});
  ASSERT_TRUE(first.wait_for_log("main window hidden to the tray", 60s)) << read_file_bytes(first.log_file());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visible_velto_windows(xvfb, scratch), "") << "a launch at login showed its window";

  VeltoProcess second(first, *lab, 0, VELTO_PROGRAM, xvfb.display());
  EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0));
  ASSERT_TRUE(first.wait_for_log("main window shown", 20s)) << read_file_bytes(first.log_file());
  std::string found;
  for (int i = 0; i < 50 && found.empty(); ++i) {
    found = visible_velto_windows(xvfb, scratch);
    if (found.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(found, "") << "the second start did not bring the window up";
  EXPECT_TRUE(first.running());
}

// The test build's WebDriver automation drives velto's own window: its page's first command
// answers through the real bridge and command surface, without the pair secret.
TEST_F(VeltoWindow, ThePagesStateAnswersThroughTheRealBridge) {
  NetnsLab* lab = lab_.get();
  const Xvfb& xvfb = *xvfb_;

  VeltoProcess velto(*lab, 0, "/usr/bin/env", xvfb.display(),
                     {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222", "NO_AT_BRIDGE=1", VELTO_TESTING, "--automation"});
  ASSERT_TRUE(velto.wait_for_log("main window shown", 60s)) << read_file_bytes(velto.log_file());
  auto driver = lab->spawn(0, {"/usr/bin/WebKitWebDriver", "--port=4444", "--target=127.0.0.1:9222"},
                           {"HOME=" + velto.home().string()});
  std::string session;
  for (int i = 0; i < 100 && session.empty(); ++i) {
    auto created = http(*lab, 4444, "POST", "/session", R"({"capabilities":{}})");
    if (created && (*created)["value"].contains("sessionId")) session = (*created)["value"]["sessionId"];
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(session.empty()) << "WebDriver gave no session";
  const nlohmann::json script = {
      {"script",
       "const done = arguments[0]; window.webkit.messageHandlers.velto.postMessage({command: 'load_app_state', "
       "args: {}}).then(v => done({ok: v}), e => done({error: e.message}));"},
      {"args", nlohmann::json::array()}};
  auto answer = http(*lab, 4444, "POST", "/session/" + session + "/execute/async", script.dump());
  ASSERT_TRUE(answer.has_value());
  const nlohmann::json state = (*answer)["value"];
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["layout"]["activeDeviceId"], "local-device") << state.dump();
  EXPECT_FALSE(state["ok"]["layout"].contains("pairSecret"));
  EXPECT_EQ(state["ok"]["runtime"]["started"], true);
  http(*lab, 4444, "DELETE", "/session/" + session);
}

}  // namespace
}  // namespace velto::test
