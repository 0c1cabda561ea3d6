// The AppIndicator tray over D-Bus: a private dbus-daemon, a small StatusNotifierWatcher of the test
// (status_notifier_watcher.py) that reads the item's menu and clicks it, and a private Xvfb for GTK.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/image_codec.hpp"
#include "shell/appindicator_tray.hpp"
#include "support/child.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void pump_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Pumps the main loop until `done` holds or 10 s pass.
template <class Done>
bool pump_until(Done done) {
  const auto deadline = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    pump_main_loop();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The test's StatusNotifierWatcher, spoken to line by line over its stdin and stdout.
class Watcher {
 public:
  explicit Watcher(std::vector<std::string> argv) : child_(std::move(argv), test::Child::Piped{}) {}

  // The next line of its output, pumping our main loop meanwhile (it calls into us); "" after 10 s.
  std::string next_line() {
    std::string line;
    pump_until([&] {
      auto said = child_.read_line(0ms);
      if (said) line = *said;
      return said.has_value();
    });
    return line;
  }
  nlohmann::json ask(const std::string& command) {
    send(command);
    const std::string line = next_line();
    return line.empty() ? nlohmann::json{{"error", "no answer to " + command}} : nlohmann::json::parse(line);
  }

 private:
  void send(const std::string& command) { ASSERT_TRUE(child_.send(command)) << command; }

  test::Child child_;
};

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb(1280, 800);
    bus_ = new test::PrivateBus();
    if (!xvfb_->running() || !bus_->running() || bus_->address().empty()) return;
    xvfb_->export_display();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ready_ = gtk_init_check(nullptr, nullptr) != FALSE;
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete xvfb_;
  }
  void SetUp() override {
    if (!ready_) VELTO_SKIP_WITHOUT_FIXTURE("Xvfb, dbus-daemon and GTK");
  }

  static TrayMenu menu(std::vector<std::string>* chosen) {
    TrayMenu m;
    m.icon_id = "main";
    m.items = {{"show", "Show velto"}, {"runtime-toggle", "快捷启停：已停止"}, {"hide", "Hide to tray"}, {"quit", "Quit"}};
    m.tooltip = "velto · 已停止";
    m.on_item = [chosen](const std::string& id) { chosen->push_back(id); };
    return m;
  }
  static std::vector<std::uint8_t> icon_png() {
    platform::RgbaImage image{2, 2, std::vector<std::uint8_t>(16, 0x80)};
    return *platform::encode_png(image);
  }

  static inline test::Xvfb* xvfb_ = nullptr;
  static inline test::PrivateBus* bus_ = nullptr;
  static inline bool ready_ = false;
};

// Runs first (tests run in declaration order): no watcher is on the bus yet. The library falls back
// to an XEmbed tray a moment later (run under valgrind by window_tray_valgrind_test).
TEST_F(TrayTest, BuildsWithoutATrayHost) {
  std::vector<std::string> chosen;
  test::TempDir icons;
  auto tray = AppIndicatorTray::create(menu(&chosen), icon_png(), icons.path() / "icons");
  ASSERT_TRUE(tray) << tray.error();
  // The library's own timer, 100 ms, and its fallback's work: the loop runs past both.
  for (const auto until = Clock::now() + 500ms; Clock::now() < until;) {
    pump_main_loop();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE((*tray)->registered_with_host());
  EXPECT_FALSE(status_notifier_watcher_present());
  EXPECT_TRUE((*tray)->set_item_text("runtime-toggle", "快捷启停：已启动"));
  EXPECT_FALSE((*tray)->set_item_text("nothing", "x"));
}

// A link (or anything not this user's own folder) where the image's folder should be: the tray
// goes without an image, says so once, and neither writes into nor changes the link's target.
TEST_F(TrayTest, WithoutAFolderForItsImageTheTrayBuildsWithoutOneAndSaysSoOnce) {
  test::TempDir temp;
  const std::filesystem::path target = temp.path() / "someone-elses";
  std::filesystem::create_directory(target);
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(target, temp.path() / "icons");
  test::LogCapture log;
  std::vector<std::string> chosen;
  auto tray = AppIndicatorTray::create(menu(&chosen), icon_png(), temp.path() / "icons");
  ASSERT_TRUE(tray) << tray.error();
  std::size_t said = 0;
  for (const test::LogLine& line : log.lines()) said += line.message.starts_with("tray icon image not written");
  EXPECT_EQ(said, 1u);
  EXPECT_TRUE(log.contains("tray icon image not written, the tray shows no image: " + (temp.path() / "icons").string() +
                           " is not a folder"));
  EXPECT_EQ(test::file_names_in(target), std::set<std::string>{});
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0755));
  EXPECT_TRUE((*tray)->set_item_text("runtime-toggle", "快捷启停：已启动"));
}

TEST_F(TrayTest, AWatcherSeesTheItemsInOrderClicksReachTheirIdAndTheTitleFollows) {
  Watcher watcher({"/usr/bin/python3", VELTO_TRAY_WATCHER});
  ASSERT_EQ(nlohmann::json::parse(watcher.next_line()), (nlohmann::json{{"watching", true}}));
  EXPECT_TRUE(status_notifier_watcher_present());

  std::vector<std::string> chosen;
  test::TempDir icons;
  const auto png = icon_png();
  auto made = AppIndicatorTray::create(menu(&chosen), png, icons.path() / "icons");
  ASSERT_TRUE(made) << made.error();
  auto& tray = *made;

  const std::string registered = watcher.next_line();
  ASSERT_NE(registered.find("registered"), std::string::npos) << registered;
  EXPECT_TRUE(pump_until([&] { return tray->registered_with_host(); }));

  EXPECT_EQ(watcher.ask("labels"),
            (nlohmann::json{{"labels", {"Show velto", "快捷启停：已停止", "Hide to tray", "Quit"}}}));
  EXPECT_EQ(watcher.ask("property Title"), (nlohmann::json{{"value", "velto · 已停止"}}));
  // The image lies in a private folder, named by its path; no theme path is given.
  EXPECT_EQ(watcher.ask("property IconName"), (nlohmann::json{{"value", (icons.path() / "icons" / "tray-main.png").string()}}));
  EXPECT_EQ(watcher.ask("property IconThemePath"), (nlohmann::json{{"value", ""}}));
  EXPECT_EQ(test::read_file_bytes(icons.path() / "icons" / "tray-main.png"), std::string(png.begin(), png.end()));
  EXPECT_EQ(std::filesystem::status(icons.path() / "icons").permissions(), std::filesystem::perms::owner_all);

  for (const std::string label : {"Show velto", "快捷启停：已停止", "Hide to tray", "Quit"}) {
    const auto answer = watcher.ask("click " + label);
    EXPECT_TRUE(answer.contains("clicked")) << answer;
  }
  EXPECT_TRUE(pump_until([&] { return chosen.size() >= 4; }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"show", "runtime-toggle", "hide", "quit"}));

  ASSERT_TRUE(tray->set_item_text("runtime-toggle", "快捷启停：已启动"));
  ASSERT_TRUE(tray->set_tooltip("velto · 已启动"));
  pump_main_loop();
  EXPECT_EQ(watcher.ask("property Title"), (nlohmann::json{{"value", "velto · 已启动"}}));
  nlohmann::json labels;
  EXPECT_TRUE(pump_until([&] {
    labels = watcher.ask("labels");
    return labels.value("labels", nlohmann::json::array()).size() == 4 && labels["labels"][1] == "快捷启停：已启动";
  })) << labels;
  const auto clicked = watcher.ask("click 快捷启停：已启动");
  EXPECT_TRUE(clicked.contains("clicked")) << clicked;
  EXPECT_TRUE(pump_until([&] { return chosen.size() == 5; }));
  EXPECT_EQ(chosen.back(), "runtime-toggle");
}

}  // namespace
}  // namespace velto::shell
