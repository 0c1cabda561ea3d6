// velto when its X server goes away under it, as at a logout, an X server restart or a display
// manager's crash: it stops, flushes its log and ends with 0, with no abort on the way out.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShownLine = "main window shown";

class DisplayGone : public test::OneVeltoLab {
 protected:
  DisplayGone() : OneVeltoLab(VELTO_PROGRAM) {}

  // velto on the shipped configuration with clipboard sync turned on, as a user turns it on in the
  // settings: a first start logs its layout, the second runs on it with the setting changed.
  std::unique_ptr<test::VeltoProcess> start_with_clipboard_sync() {
    auto first = start();
    const std::filesystem::path layout_file = first->config_dir() / "layout.json";
    const std::string prefix = "layout " + layout_file.string() + ": ";
    const std::optional<std::string> line = first->wait_for_log(prefix, 60s);
    EXPECT_TRUE(line) << test::read_file_bytes(first->log_file());
    EXPECT_TRUE(test::exited_with(first->stop(), 0));
    if (!line) return first;
    nlohmann::json layout = nlohmann::json::parse(line->substr(line->find(prefix) + prefix.size()));
    layout["clipboardSync"] = true;
    std::ofstream(layout_file) << layout.dump();
    auto velto = start_beside(*first);
    // The log file is the first start's: this start's lines follow.
    EXPECT_TRUE(test::eventually([&] { return test::lines_with(velto->log_file(), kShownLine) == 2; }, 60s))
        << test::read_file_bytes(velto->log_file());
    EXPECT_EQ(test::lines_with(velto->log_file(), "\"clipboard\":{\"state\":\"ready\""), 1)
        << test::read_file_bytes(velto->log_file());
    return velto;
  }
};

TEST_F(DisplayGone, EndingTheXServerUnderARunningVeltoEndsItWith0) {
  auto velto = start_with_clipboard_sync();
  ASSERT_TRUE(velto->running());
  display_->stop();
  const std::optional<int> status = velto->wait_exit(30s);
  EXPECT_TRUE(test::exited_cleanly(status, velto->output()));
  const std::string log = test::read_file_bytes(velto->log_file());
  EXPECT_NE(log.find("the X display is gone: velto stops"), std::string::npos) << log;
  EXPECT_EQ(test::lines_with(velto->log_file(), "velto exits with 0"), 2) << "one for each start\n" << log;
}

// As at a logout that ends the session's programs and its X server at the same moment.
TEST_F(DisplayGone, ASigtermAsTheXServerEndsEndsVeltoWith0) {
  auto velto = start_with_clipboard_sync();
  ASSERT_TRUE(velto->running());
  const auto began = std::chrono::steady_clock::now();
  kill(velto->pid(), SIGTERM);
  display_->stop();
  const std::optional<int> status = velto->wait_exit(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_TRUE(test::exited_cleanly(status, velto->output()));
  EXPECT_EQ(test::lines_with(velto->log_file(), "velto exits with 0"), 2) << test::read_file_bytes(velto->log_file());
  std::printf("velto-test: ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace velto
