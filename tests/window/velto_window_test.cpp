// velto itself with its window, in a namespace of the test on a private Xvfb with openbox: a launch
// at login shows no window until a second start asks for it, or starts minimised with no tray host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/autostart.hpp"
#include "support/netns.hpp"
#include "support/private_bus.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"
#include "window/webdriver.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// What an X client prints on the display (xdotool, xprop).
std::string x_client_output(const Xvfb& xvfb, const TempDir& scratch, std::vector<std::string> argv) {
  const std::filesystem::path out = scratch.path() / "x_client.out";
  Child client(std::move(argv), xvfb.display(), "", out.string());
  client.wait(10s);
  return read_file_bytes(out);
}

// The visible windows titled "Velto", as xdotool finds them (one id a line).
std::string visible_velto_windows(const Xvfb& xvfb, const TempDir& scratch) {
  return x_client_output(xvfb, scratch, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Velto$"});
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

  // The test build with its window under WebDriver automation, and the driver attached to it.
  std::unique_ptr<VeltoProcess> start_driven() {
    auto velto = std::make_unique<VeltoProcess>(
        *lab_, 0, "/usr/bin/env", xvfb_->display(),
        std::vector<std::string>{"WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222", "NO_AT_BRIDGE=1", VELTO_TESTING,
                                 "--automation"});
    EXPECT_TRUE(velto->wait_for_log("main window shown", 60s)) << read_file_bytes(velto->log_file());
    driver_ = lab_->spawn(0, {"/usr/bin/WebKitWebDriver", "--port=4444", "--target=127.0.0.1:9222"},
                          {"HOME=" + velto->home().string()});
    return velto;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Child> openbox_;
  std::unique_ptr<NetnsProcess> driver_;
};

TEST_F(VeltoWindow, AnAutostartLaunchShowsNoWindowUntilASecondStart) {
  NetnsLab* lab = lab_.get();
  const Xvfb& xvfb = *xvfb_;
  TempDir scratch;
  SessionBus session(VELTO_TRAY_WATCHER);
  ASSERT_TRUE(session.ready()) << "no session bus with a tray host";

  VeltoProcess first(*lab, 0, "/usr/bin/env", xvfb.display(),
                     {session.variable(), "NO_AT_BRIDGE=1", VELTO_PROGRAM, "--velto-autostart"});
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
  // The menu entry names the window's class, so that docks and launchers match the two.
  const std::string entry = platform::application_entry_text("/opt/velto/velto", "/opt/velto/icon.png");
  const auto key = entry.find("\nStartupWMClass=");
  ASSERT_NE(key, std::string::npos) << entry;
  const std::string wm_class = entry.substr(key + 16, entry.find('\n', key + 1) - key - 16);
  const std::string classes =
      x_client_output(xvfb, scratch, {"/usr/bin/xprop", "-id", found.substr(0, found.find('\n')), "WM_CLASS"});
  EXPECT_NE(classes.find(", \"" + wm_class + "\"\n"), std::string::npos) << classes << " against " << wm_class;
}

// With no tray host on the session bus nothing could bring a hidden window back: a launch at login
// starts with its window minimised, which the window manager keeps iconified.
TEST_F(VeltoWindow, AnAutostartLaunchWithoutATrayHostStartsMinimised) {
  const Xvfb& xvfb = *xvfb_;
  TempDir scratch;
  SessionBus session;
  ASSERT_TRUE(session.ready()) << "no session bus";

  VeltoProcess velto(*lab_, 0, "/usr/bin/env", xvfb.display(),
                     {session.variable(), "NO_AT_BRIDGE=1", VELTO_PROGRAM, "--velto-autostart"});
  ASSERT_TRUE(velto.wait_for_log("main window started minimised", 60s)) << read_file_bytes(velto.log_file());
  // GTK names its client leader "Velto" too; the window manager sets WM_STATE on the real one.
  std::string states;
  for (int i = 0; i < 100 && states.find("window state: Iconic") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    states.clear();
    std::istringstream windows(x_client_output(xvfb, scratch, {"/usr/bin/xdotool", "search", "--name", "^Velto$"}));
    for (std::string window; std::getline(windows, window);) {
      states += window + ": " + x_client_output(xvfb, scratch, {"/usr/bin/xprop", "-id", window, "WM_STATE"});
    }
  }
  EXPECT_NE(states.find("window state: Iconic"), std::string::npos) << states;
  EXPECT_EQ(visible_velto_windows(xvfb, scratch), "");
  const std::string log = read_file_bytes(velto.log_file());
  EXPECT_EQ(log.find("hidden to the tray"), std::string::npos) << log;
  EXPECT_TRUE(velto.running());
}

// The test build's WebDriver automation drives velto's own window: its page's first command
// answers through the real bridge and command surface, without the pair secret.
TEST_F(VeltoWindow, ThePagesStateAnswersThroughTheRealBridge) {
  auto velto = start_driven();
  Page page(*lab_, 0);
  ASSERT_TRUE(page.open()) << "WebDriver gave no session";
  const nlohmann::json state = page.app_state();
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["layout"]["activeDeviceId"], "local-device") << state.dump();
  EXPECT_FALSE(state["ok"]["layout"].contains("pairSecret"));
  EXPECT_EQ(state["ok"]["runtime"]["started"], true);
  page.close();
}

// This build names no release server: the window's page is told so through the shipped permission
// table, says so on the update card and never asks the updater to check, also well past the delay
// of the check of a page load.
TEST_F(VeltoWindow, TheUpdateCardOfABuildWithoutAReleaseServerSaysSoAndNeverChecks) {
  auto velto = start_driven();
  Page page(*lab_, 0);
  ASSERT_TRUE(page.open()) << "WebDriver gave no session";
  EXPECT_EQ(page.bridge("shell:update_configured"), nlohmann::json({{"ok", false}}));

  const std::string card = "document.querySelector('[data-card=\"updates\"]')";
  // A first start asks for the machine's role; the user picks server.
  ASSERT_TRUE(page.wait_for("document.querySelector('.role-card[data-role=\"server\"]')").is_object());
  page.run("document.querySelector('.role-card[data-role=\"server\"]').click();");
  ASSERT_FALSE(page.wait_for("document.querySelector('.tab-bar .tab')", 20s).is_null())
      << "the page never drew: " << page.run("return document.documentElement.outerHTML;");
  // Settings is the last tab; the page starts in Chinese, and the user chooses English.
  page.run("const tabs = document.querySelectorAll('.tab-bar .tab'); tabs[tabs.length - 1].click();");
  ASSERT_FALSE(page.wait_for(card).is_null()) << "no update card in the settings";
  page.run("[...document.querySelectorAll('button.segment')].find(b => b.textContent.trim() === 'en English').click();");
  const nlohmann::json message = page.wait_for(
      card + ".querySelector('.update-message')?.textContent === 'Updates are not configured for this build.' && " +
      card + ".getAttribute('data-update-state')");
  EXPECT_EQ(message, "unconfigured") << page.run("return " + card + ".outerHTML;");

  // A check in this namespace fails at once (no route, no name server), and the program logs it.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(page.run("return " + card + ".getAttribute('data-update-state');"), "unconfigured");
  EXPECT_EQ(page.run("return " + card + ".querySelector('[data-update-action=\"check\"]').disabled;"), true);
  EXPECT_EQ(read_file_bytes(velto->log_file()).find("update check"), std::string::npos)
      << read_file_bytes(velto->log_file());
  page.close();
}

}  // namespace
}  // namespace velto::test
