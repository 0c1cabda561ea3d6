// A velto server whose X server ends while its client has control, as at a logout on the server: the
// server stops, flushes its log and ends with 0, with no abort on the way out, and the key it held
// down on the client comes up there, and the client hears at once that its connection ended.
//
// The server is the velto program on the files a pairing left on a user's server (its layout with
// the client in it, its transport identity and the key of its pair secret); the client is the
// pairing test program it was paired with, still running.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_pair.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/skip.hpp"
#include "support/velto_process.hpp"

#include <X11/keysym.h>

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr int kServer = test::E2ePair::kServer;

class DisplayGoneInControl : public testing::Test {
 protected:
  void SetUp() override {
    // The client writes its info lines: the end of the server's connection is one.
    pair_ = std::make_unique<test::E2ePair>(test::E2ePairOptions{.environment = {"VELTO_INSTANCE_INFO=1"}});
    if (!pair_->unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair_->unavailable());
    ASSERT_TRUE(pair_->ready()) << pair_->failure();
  }

  // The server's pairing instance quits; velto, started once on this machine before, runs on the
  // files the pairing wrote on the server.
  std::unique_ptr<test::VeltoProcess> start_velto_server() {
    std::signal(SIGPIPE, SIG_IGN);  // the fixture's last "quit" goes to a pipe that ended with it
    pair_->server().quit();
    const std::string display = pair_->server_display().display();
    auto first = std::make_unique<test::VeltoProcess>(pair_->lab(), kServer, VELTO_PROGRAM, display);
    EXPECT_TRUE(first->wait_for_log("runtime started", 60s)) << test::read_file_bytes(first->log_file());
    EXPECT_TRUE(test::exited_with(first->stop(), 0)) << test::joined(first->output());
    const std::filesystem::path& paired = pair_->folder(kServer);
    for (const char* name : {"layout.json", transport::kCertificateFileName, transport::kPrivateKeyFileName}) {
      std::filesystem::copy_file(paired / name, first->config_dir() / name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::copy_file(paired / "secret.key", first->data_dir() / "secret.key",
                               std::filesystem::copy_options::overwrite_existing);
    return std::make_unique<test::VeltoProcess>(*first, pair_->lab(), kServer, VELTO_PROGRAM, display);
  }

  // How many of the client's log lines hold each of `parts`.
  std::size_t client_lines(const std::vector<std::string>& parts) {
    pair_->client().drain(20ms);
    std::size_t count = 0;
    for (const auto& line : pair_->client().seen("log")) {
      const std::string message = line.value("message", "");
      count += std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& part) { return message.find(part) != std::string::npos; });
    }
    return count;
  }
  // The client's lines saying the server's connection ended and its held input was released.
  std::size_t connection_releases() {
    return client_lines({"controller connection from " + pair_->address(kServer), "releasing held input"});
  }
  // The client's lines saying it released held input of a controller that went quiet.
  std::size_t silence_releases() { return client_lines({"went quiet; releasing held input"}); }

  std::unique_ptr<test::E2ePair> pair_;
};

TEST_F(DisplayGoneInControl, EndingTheServersXServerWhileTheClientHasControlEndsVeltoWith0AndReleasesTheClientsKeys) {
  auto velto = start_velto_server();
  // The log file is the first start's: this start's lines follow. The pairing left clipboard sync on,
  // as the fixture's pair has it.
  ASSERT_TRUE(test::eventually([&] { return test::lines_with(velto->log_file(), "runtime started") == 2; }, 60s))
      << test::read_file_bytes(velto->log_file());
  const std::string log_before = test::read_file_bytes(velto->log_file());
  const std::size_t at = log_before.rfind("runtime started");
  const std::string started = log_before.substr(at, log_before.find('\n', at) - at);
  ASSERT_NE(started.find("\"capture\":{\"state\":\"ready\""), std::string::npos) << log_before;
  EXPECT_NE(started.find("\"clipboard\":{\"state\":\"ready\""), std::string::npos) << log_before;
  ASSERT_TRUE(pair_->cross_to_stay(540)) << test::read_file_bytes(velto->log_file());
  pair_->server_x().key(XK_Shift_L, true);
  ASSERT_TRUE(test::eventually([&] { return pair_->client_x().held(XK_Shift_L); }, 10s))
      << test::read_file_bytes(velto->log_file());
  const std::size_t connection_releases_before = connection_releases();
  const std::size_t silence_releases_before = silence_releases();

  const auto ended = std::chrono::steady_clock::now();
  auto since_end = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count());
  };
  pair_->end_server_display();
  const std::optional<int> status = velto->wait_exit(30s);
  const long long exit_ms = since_end();
  EXPECT_TRUE(test::exited_cleanly(status, velto->output()));
  const std::string log = test::read_file_bytes(velto->log_file());
  EXPECT_NE(log.find("the X display is gone: velto stops"), std::string::npos) << log;
  EXPECT_EQ(test::lines_with(velto->log_file(), "velto exits with 0"), 2) << "one for each start\n" << log;

  // The key comes up by the server's own release on its way out or by the end of its connection,
  // which velto's exit closes with a word to the client: at once, not by the client's silence watch
  // nor at its idle time-out.
  EXPECT_TRUE(test::eventually([&] { return !pair_->client_x().held(XK_Shift_L); }, 15s));
  const long long key_up_ms = since_end();
  EXPECT_EQ(silence_releases(), silence_releases_before);
  EXPECT_TRUE(test::eventually([&] { return connection_releases() > connection_releases_before; }, 2s))
      << "the client did not hear of the end of the server's connection within 2 s of velto's exit";
  EXPECT_EQ(silence_releases(), silence_releases_before);
  std::printf("velto-test: after the display's end velto exited in %lld ms, the client's key came up in %lld ms, "
              "its connection ended in %lld ms\n",
              exit_ms, key_up_ms, since_end());
  if (HasFailure()) pair_->print_logs();
}

}  // namespace
}  // namespace velto
