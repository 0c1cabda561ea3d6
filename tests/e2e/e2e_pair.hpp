// A fresh pair for an end-to-end test: a server and a client, each a velto instance (the pairing
// test program) in a network namespace of its own with a private Xvfb, started on configuration
// folders of their own, paired through their commands as a user pairs them, the client added right
// of the server's screen and both runtimes started. Nothing is carried over from an earlier test:
// every E2ePair makes new namespaces, displays, folders and keys.
//
// Also here: the moves a user makes to give control to the client and take it back.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "layout/json.hpp"
#include "platform/secret_protector.hpp"
#include "support/json_instance.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"
#include "support/xtest_connection.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace velto::test {

struct E2ePairOptions {
  int hosts = 2;  // a third is another host of the LAN (an attacker, a design peer)
  int server_width = 1920, server_height = 1080;
  // The client's screen in layout units; its X screen is `client_scale` times that.
  int client_width = 1280, client_height = 720, client_scale = 2;
  bool clipboard_sync = true;
  bool share = true;  // add the client right of the server's screen and start both runtimes
  std::vector<std::string> environment = {};  // extra "KEY=value" entries for both instances
};

class E2ePair {
 public:
  static constexpr int kServer = 0, kClient = 1, kThird = 2;

  explicit E2ePair(E2ePairOptions options = {}) : options_(std::move(options)) {
    lab_ = NetnsLab::create(options_.hosts, &unavailable_);
    if (!lab_) return;
    server_display_ = std::make_unique<Xvfb>(options_.server_width, options_.server_height);
    client_display_ = std::make_unique<Xvfb>(options_.client_width * options_.client_scale,
                                             options_.client_height * options_.client_scale);
    if (!server_display_->running() || !client_display_->running()) {
      unavailable_ = "a private Xvfb did not start";
      return;
    }
    server_x_ = std::make_unique<XConnection>(server_display_->display());
    client_x_ = std::make_unique<XConnection>(client_display_->display(), true);
    if (!server_x_->open() || !client_x_->open()) {
      failure_ = "the displays did not open";
      return;
    }
    for (int i = 0; i < 2; ++i) folders_.push_back(std::make_unique<TempDir>());
    write_layout(kServer, "server", options_.server_width, options_.server_height, 1);
    write_layout(kClient, "client", options_.client_width, options_.client_height, options_.client_scale);
    server_ = launch(kServer);
    client_ = launch(kClient);
    if (!failure_.empty()) return;
    pair();
  }
  ~E2ePair() {
    if (!lab_) return;
    for (int host = 0; host < lab_->members(); ++host) (void)nft(host, "delete table inet e2e_filter");
    if (server_) server_->stop();
    if (client_) client_->stop();
  }
  E2ePair(const E2ePair&) = delete;
  E2ePair& operator=(const E2ePair&) = delete;

  // Why the fixture cannot be made on this machine (a skip), or empty.
  const std::string& unavailable() const { return unavailable_; }
  // Why starting, pairing or sharing failed, or empty.
  const std::string& failure() const { return failure_; }
  bool ready() const { return unavailable_.empty() && failure_.empty(); }

  NetnsLab& lab() { return *lab_; }
  std::string address(int host) const { return lab_->address(host); }
  const Xvfb& server_display() const { return *server_display_; }
  const Xvfb& client_display() const { return *client_display_; }
  XConnection& server_x() { return *server_x_; }
  XConnection& client_x() { return *client_x_; }
  Instance& server() { return *server_; }
  Instance& client() { return *client_; }
  const std::filesystem::path& folder(int host) const { return folders_.at(static_cast<std::size_t>(host))->path(); }

  // What the pairing and the starts answered: the cluster id, the client's port and key.
  std::string cluster_id() const { return confirmed_["result"]["clusterId"]; }
  int client_quic_port() const { return client_started_["result"]["discovery"]["localPeer"]["quicPort"]; }
  std::string client_key() const { return client_started_["result"]["discovery"]["localPeer"]["transportPublicKey"]; }
  // The client's record as it announces itself once its runtime runs.
  const nlohmann::json& client_record() const { return client_started_["result"]["discovery"]["localPeer"]; }
  int server_quic_port() const { return server_started_["result"]["discovery"]["localPeer"]["quicPort"]; }

  // Kills an instance (SIGKILL) as a crash would; answers whether the signal went.
  bool kill_host(int host) {
    std::signal(SIGPIPE, SIG_IGN);  // the killed side's end of its pipes goes with it
    return ::kill(instance(host).pid(), SIGKILL) == 0;
  }
  // Starts an instance again on the configuration folder its last run left, and its runtime.
  bool restart(int host) {
    auto& slot = host == kServer ? server_ : client_;
    slot->stop();
    slot = launch(host);
    if (!failure_.empty()) return false;
    auto started = slot->command("start", "start");
    if (!started["ok"].get<bool>()) failure_ = "the restarted runtime did not start: " + started.dump();
    return failure_.empty();
  }

  // Runs one nftables script in a host's namespace; answers whether nft took it.
  bool nft(int host, const std::string& script) { return lab_->nft(host, script); }
  // Drops the packets both ways in a host's namespace that `verdict` picks ("drop" for all of them,
  // "numgen random mod 100 < 20 drop" for a fifth).
  bool filter(int host, const std::string& verdict) {
    return nft(host, "table inet e2e_filter {\n"
                     "  chain in { type filter hook input priority 0; " + verdict + "; }\n"
                     "  chain out { type filter hook output priority 0; " + verdict + "; }\n"
                     "}");
  }
  bool unfilter(int host) { return nft(host, "delete table inet e2e_filter"); }

  // While the client has control the server's pointer stays parked: a pixel's move does not move it.
  bool parked() {
    const auto before = server_x_->pointer();
    server_x_->nudge(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool still = server_x_->pointer() == before;
    server_x_->nudge(0, -1);
    return still;
  }
  // Pushes past the server's right edge at a row (in server pixels) until the client's pointer,
  // put far from its left edge first, jumps there. The first datagrams to a peer only open the
  // connection, so the crossing may already have happened on the server while the client's pointer
  // has not moved yet: then the server's pointer is parked, and a pixel's move is sent instead.
  // Relative moves only, as a mouse makes.
  bool cross_at(int row, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const int far_x = client_display_->width() * 3 / 4;
    client_x_->warp(far_x, client_display_->height() / 5);
    return eventually([&] {
      if (!parked()) {
        const auto [x, y] = server_x_->pointer();
        server_x_->nudge(options_.server_width - 21 - x, row - y);
        server_x_->nudge(10, 0);
        server_x_->nudge(30, 0);
      }
      return eventually([&] { return client_x_->pointer().first < far_x / 2; }, std::chrono::milliseconds(500));
    }, limit);
  }
  // Gives control to the client at a row, and makes sure it stays there (a crossing to a peer that
  // was just started may come back at once).
  bool cross_to_stay(int row, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] {
      if (!cross_at(row)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return parked();
    }, limit);
  }
  // Pushes back past the client's entry edge until control returns: the server's own pointer moves
  // again, and the client's pointer stays where it was left.
  bool push_back() {
    const bool returned = eventually([&] {
      server_x_->nudge(-300, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int before = server_x_->pointer().first;
      server_x_->nudge(-30, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return server_x_->pointer().first <= before - 20;
    });
    const auto left_at = client_x_->pointer();
    server_x_->nudge(-20, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return returned && client_x_->pointer() == left_at;
  }
  // A push in by relative moves from near the edge: the client's pointer enters at the height the
  // server's pointer left at, no further in than the pushes reach.
  bool push_in() {
    const int row = server_x_->pointer().second;
    server_x_->nudge(15, 0);
    server_x_->nudge(45, 0);
    const int scale = options_.client_scale;
    return eventually([&] {
      return std::abs(client_x_->pointer().second - scale * row) <= 4 && client_x_->pointer().first < scale * 64;
    });
  }
  // What the client types from now on, once at least `count` characters came (or `limit` passed).
  std::string typed_at_least(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string typed;
    eventually([&] {
      typed += client_x_->typed();
      return typed.size() >= count;
    }, limit);
    return typed;
  }
  // Ends the server's X server under what runs on it, as at a logout. The test's own connection to it
  // is then only marked lost: its loss does not end the test program (Xlib's default handler and exit
  // handler would).
  void end_server_display() {
    XSetIOErrorHandler([](::Display*) { return 0; });
    XSetIOErrorExitHandler(server_x_->display(), [](::Display*, void*) {}, nullptr);
    server_display_->stop();
  }
  // Writes what each side logged to stderr: why control did not move.
  void print_logs() {
    if (server_) server_->print_log("SERVER");
    if (client_) client_->print_log("CLIENT");
  }

 private:
  Instance& instance(int host) { return host == kServer ? *server_ : *client_; }

  void write_layout(int host, const std::string& role, int width, int height, int scale) {
    const auto& path = folder(host);
    auto layout = machine_layout(role, lab_->address(host), width, height);
    layout.clipboardSync = options_.clipboard_sync;
    platform::SodiumSecretProtector protector(path / "secret.key");
    std::ofstream(path / "layout.json") << layout::serialize_layout_file(layout, protector).value();
    scales_[host] = scale;
  }
  // Runs an instance on its configuration folder, as its last run left it.
  std::unique_ptr<Instance> launch(int host) {
    const Xvfb& x = host == kServer ? *server_display_ : *client_display_;
    const int scale = scales_[host];
    const std::string name = lab_->address(host);  // a name that is an address needs no name server
    std::vector<std::string> environment = options_.environment;
    environment.push_back("DISPLAY=" + x.display());
    auto started = std::make_unique<Instance>(
        *lab_, host,
        std::vector<std::string>{VELTO_PAIRING_INSTANCE, "--config", folder(host).string(), "--name", name,
                                 "--screen", std::to_string(x.width() / scale) + "x" + std::to_string(x.height() / scale),
                                 "--scale", std::to_string(scale)},
        name, environment);
    if (started->next("started").empty() && failure_.empty()) failure_ = "instance " + name + " did not start";
    return started;
  }
  // Pairs through the commands with the code the client shows, starts the client's runtime, and
  // (with `share`) adds the client right of the server and starts the server's.
  void pair() {
    const std::string client_ip = lab_->address(kClient);
    if (!server_->command("request " + client_ip, "request")["ok"].get<bool>()) {
      failure_ = "the pair request was not sent";
      return;
    }
    const nlohmann::json status = client_->command("status", "status");
    const std::string code = status["pairing"].value("code", "");
    confirmed_ = server_->command("confirm " + client_ip + " " + code, "confirm");
    if (!confirmed_.value("ok", false)) {
      failure_ = "pairing failed: " + confirmed_.dump();
      return;
    }
    client_started_ = client_->command("start", "start");
    if (!client_started_.value("ok", false)) {
      failure_ = "the client's runtime did not start: " + client_started_.dump();
      return;
    }
    if (!options_.share) return;
    const nlohmann::json added = server_->command("add-peer " + client_ip, "add-peer");
    if (!added.value("ok", false)) {
      failure_ = "the client was not added to the layout: " + added.dump();
      return;
    }
    server_started_ = server_->command("start", "start");
    if (!server_started_.value("ok", false) || server_started_["result"]["capture"]["state"] != "ready") {
      failure_ = "the server's runtime did not start capturing: " + server_started_.dump();
    }
  }

  E2ePairOptions options_;
  std::string unavailable_, failure_;
  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<Xvfb> server_display_, client_display_;
  std::unique_ptr<XConnection> server_x_, client_x_;
  std::vector<std::unique_ptr<TempDir>> folders_;
  int scales_[2] = {1, 1};
  std::unique_ptr<Instance> server_, client_;
  nlohmann::json confirmed_, client_started_, server_started_;
};

}  // namespace velto::test
