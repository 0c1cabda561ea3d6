// The AppIndicator tray over D-Bus: a private dbus-daemon, a small StatusNotifierWatcher of the test
// (status_notifier_watcher.py) that reads the item's menu and clicks it, and a private Xvfb for GTK.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/image_codec.hpp"
#include "shell/appindicator_tray.hpp"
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

// A child process with its stdin and stdout as pipes, killed by its pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line of its output, pumping our main loop meanwhile (the child calls into us); "" after 10 s.
  std::string next_line() {
    std::string line;
    pump_until([&] {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
      return false;
    });
    return line;
  }
  nlohmann::json ask(const std::string& command) {
    send(command);
    const std::string line = next_line();
    return line.empty() ? nlohmann::json{{"error", "no answer to " + command}} : nlohmann::json::parse(line);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb(1280, 800);
    bus_dir_ = new test::TempDir();
    const std::string socket = (bus_dir_->path() / "bus").string();
    bus_ = new Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket});
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    if (!xvfb_->running() || !bus_->running() || !std::filesystem::exists(socket)) return;
    xvfb_->export_display();
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ready_ = gtk_init_check(nullptr, nullptr) != FALSE;
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete bus_dir_;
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
  static inline test::TempDir* bus_dir_ = nullptr;
  static inline Child* bus_ = nullptr;
  static inline bool ready_ = false;
};

// Runs first (tests run in declaration order): no watcher is on the bus yet.
TEST_F(TrayTest, BuildsWithoutATrayHost) {
  std::vector<std::string> chosen;
  test::TempDir icons;
  auto tray = AppIndicatorTray::create(menu(&chosen), icon_png(), icons.path() / "icons");
  ASSERT_TRUE(tray) << tray.error();
  pump_main_loop();
  EXPECT_FALSE((*tray)->registered_with_host());
  EXPECT_FALSE(status_notifier_watcher_present());
  EXPECT_TRUE((*tray)->set_item_text("runtime-toggle", "快捷启停：已启动"));
  EXPECT_FALSE((*tray)->set_item_text("nothing", "x"));
}

TEST_F(TrayTest, AWatcherSeesTheItemsInOrderClicksReachTheirIdAndTheTitleFollows) {
  Child watcher({"/usr/bin/python3", VELTO_TRAY_WATCHER});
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
  // The image lies in a private folder the host is pointed at.
  EXPECT_EQ(watcher.ask("property IconName"), (nlohmann::json{{"value", "tray-main"}}));
  EXPECT_EQ(watcher.ask("property IconThemePath"), (nlohmann::json{{"value", (icons.path() / "icons").string()}}));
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
