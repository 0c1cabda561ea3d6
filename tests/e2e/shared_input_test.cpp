// Two machines share one keyboard and mouse: a server and a client, each a process in a network
// namespace of its own with a private Xvfb, pair through their commands; the server's layout gets
// the client right of its screen; then input typed and moved on the server's display (by XTest)
// reaches the client's display: over a clean link, against replayed packets, with a fifth of the
// packets lost and after the link was down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "e2e/e2e_pair.hpp"
#include "support/json_instance.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ButtonSeen;
using test::eventually;
using test::Instance;

constexpr int kServer = 0;
constexpr int kClient = 1;
constexpr int kAttacker = 2;

// Copies of the UDP packets one address sends another, read off a member's eth0 as whole IPv4
// packets, until it is dropped.
class PacketRecorder {
 public:
  PacketRecorder(test::NetnsLab& lab, int member, const std::string& from, const std::string& to) {
    lab.run_inside(member, [&] {
      fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      if (fd_ < 0) return;
      sockaddr_ll where{};
      where.sll_family = AF_PACKET;
      where.sll_protocol = htons(ETH_P_IP);
      where.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
      if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ < 0) return;
    const in_addr_t source = inet_addr(from.c_str()), destination = inet_addr(to.c_str());
    reader_ = std::thread([this, source, destination] {
      std::vector<std::uint8_t> buffer(65536);
      while (!done_) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
        iphdr header;
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.protocol != IPPROTO_UDP || header.saddr != source || header.daddr != destination) continue;
        std::lock_guard lock(mutex_);
        if (packets_.size() < 20000) packets_.emplace_back(buffer.begin(), buffer.begin() + n);
      }
    });
  }
  ~PacketRecorder() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  PacketRecorder(const PacketRecorder&) = delete;
  PacketRecorder& operator=(const PacketRecorder&) = delete;

  bool recording() const { return fd_ >= 0; }
  std::vector<test::Bytes> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<test::Bytes> packets_;
  std::thread reader_;
};

// Sends recorded IPv4 packets again from a member: each whole, with its original source address
// and port (a raw socket), and its UDP payload from the member's own address to the same port.
// Answers how many went out.
std::size_t replay(test::NetnsLab& lab, int member, const std::vector<test::Bytes>& packets) {
  std::size_t sent = 0;
  lab.run_inside(member, [&] {
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const auto& packet : packets) {
      iphdr header;
      std::memcpy(&header, packet.data(), sizeof header);
      udphdr udp_header;
      const std::size_t ip_length = header.ihl * 4u;
      if (packet.size() < ip_length + sizeof udp_header) continue;
      std::memcpy(&udp_header, packet.data() + ip_length, sizeof udp_header);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = header.daddr;
      to.sin_port = udp_header.dest;
      if (sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(packet.size())) {
        ++sent;
      }
      const std::size_t payload = ip_length + sizeof udp_header;
      if (sendto(udp, packet.data() + payload, packet.size() - payload, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(packet.size() - payload)) {
        ++sent;
      }
      std::this_thread::sleep_for(100us);
    }
    if (raw >= 0) close(raw);
    if (udp >= 0) close(udp);
  });
  return sent;
}

class SharedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<test::E2ePair>(test::E2ePairOptions{.hosts = 3});
    if (!pair_->unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair_->unavailable());
    ASSERT_TRUE(pair_->ready()) << pair_->failure();
  }

  std::unique_ptr<test::E2ePair> pair_;
  std::vector<std::unique_ptr<test::TempDir>> folders_;
};

TEST_F(SharedInput, APairedServersKeyboardAndMouseDriveTheClient) {
  // A fresh pair: paired through the commands with the code the client shows, the client right of
  // the server's screen, both runtimes started.
  auto server = [&]() -> Instance& { return pair_->server(); };
  auto client = [&]() -> Instance& { return pair_->client(); };
  test::NetnsLab& lab = pair_->lab();
  const std::string client_ip = lab.address(kClient);
  const std::string client_port = std::to_string(pair_->client_quic_port());

  // A third machine that knows the cluster id and the client's key, but not the pair secret, moves
  // and types nothing, whether its packets carry the identifying fields or not.
  test::XConnection client_watch(pair_->client_display().display());
  ASSERT_TRUE(client_watch.open());
  client_watch.warp(1000, 100);
  client_watch.typed();
  {
    auto& folder = folders_.emplace_back(std::make_unique<test::TempDir>());
    Instance attacker(lab, kAttacker,
                      {VELTO_PAIRING_INSTANCE, "--config", folder->path().string(), "--inject", client_ip + ":" +
                       client_port, "--key", pair_->client_key(), "--cluster", pair_->cluster_id()},
                      "attacker");
    attacker.next("started");
    std::this_thread::sleep_for(1500ms);
    attacker.stop();
  }
  EXPECT_EQ(client_watch.pointer(), (std::pair<int, int>{1000, 100}));
  EXPECT_EQ(client_watch.typed(), "");
  client().drain(300ms);
  EXPECT_TRUE(client().logged_prefix("rejected input from controller id=peer-attacker key=<set> address=" +
                                     lab.address(kAttacker) + ": pairing secret/cluster mismatch"));

  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  client_x.warp(2000, 200);

  auto print_logs = [&] { pair_->print_logs(); };
  auto parked = [&] { return pair_->parked(); };
  auto cross_at = [&](int row) { return pair_->cross_at(row); };

  // A push past the right edge moves control, and the client's pointer, to the client. The client's
  // screen lies at the server's height in the layout: row 540 in layout units, 1080 on its X screen.
  ASSERT_TRUE(cross_at(540)) << "client pointer at " << client_x.pointer().first << ", server pointer at "
                             << server_x.pointer().first;
  const auto entered = client_x.pointer();
  EXPECT_NEAR(entered.second, 1080, 4);
  for (int i = 0; i < 10; ++i) server_x.nudge(20, 10);
  EXPECT_TRUE(eventually([&] { return client_x.pointer().first > entered.first + 200; }));

  // Positions map proportionally: the top-right layout pixel (1279, 0) is (2558, 0), and the layout
  // point (679, 400) is (1358, 800).
  server_x.nudge(3000, -3000);
  EXPECT_TRUE(eventually([&] { return client_x.pointer() == std::pair<int, int>{2558, 0}; }))
      << client_x.pointer().first << "," << client_x.pointer().second;
  server_x.nudge(-600, 400);
  EXPECT_TRUE(eventually([&] { return client_x.pointer() == std::pair<int, int>{1358, 800}; }))
      << client_x.pointer().first << "," << client_x.pointer().second;

  // What the client types from now on, once at least `count` characters came (or the wait ended).
  auto typed_at_least = [&](std::size_t count) {
    std::string typed;
    EXPECT_TRUE(eventually([&] {
      typed += client_x.typed();
      return typed.size() >= count;
    }));
    return typed;
  };

  // Typed text, a shifted symbol included, arrives as the client's keysyms.
  client_x.typed();
  for (KeySym k : {XK_h, XK_i}) {
    server_x.key(k, true);
    server_x.key(k, false);
  }
  server_x.key(XK_Shift_L, true);
  server_x.key(XK_1, true);
  server_x.key(XK_1, false);
  server_x.key(XK_Shift_L, false);
  EXPECT_EQ(typed_at_least(3), "hi!");

  // The three buttons and both wheels (a notch each way) press and release the same buttons on the
  // client, where its pointer is.
  {
    client_x.buttons();
    const auto [x, y] = client_x.pointer();
    std::vector<ButtonSeen> expected;
    for (unsigned button : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
      server_x.button(button, true);
      server_x.button(button, false);
      expected.push_back({button, true, x, y});
      expected.push_back({button, false, x, y});
    }
    std::vector<ButtonSeen> seen;
    EXPECT_TRUE(eventually([&] {
      for (const auto& b : client_x.buttons()) seen.push_back(b);
      return seen.size() >= expected.size();
    }));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(client_x.button_mask(), 0u);
  }

  // With clipboard sync on, a text copied on the server is pasteable on the client and is not sent
  // back (a write on the server would end the copying program's ownership).
  {
    test::TempDir clip_dir;
    const std::string text = "剪贴板 from the server ✓";
    test::write_file(clip_dir.path() / "in", test::Bytes(text.begin(), text.end()));
    test::Child copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, pair_->server_display().display(),
                     (clip_dir.path() / "in").string(), "");
    EXPECT_TRUE(eventually(
        [&] {
          test::Child paste({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, pair_->client_display().display(), "",
                            (clip_dir.path() / "out").string());
          return paste.wait(5s) == 0 && test::read_file(clip_dir.path() / "out") == test::Bytes(text.begin(), text.end());
        },
        10s));
    EXPECT_EQ(copy.wait(2s), -1) << "the server's clipboard was taken over";
  }

  // Shift held on the client; stopping the server's runtime releases it there.
  server_x.key(XK_Shift_L, true);
  ASSERT_TRUE(eventually([&] { return client_x.held(XK_Shift_L); }));
  ASSERT_TRUE(server().command("stop", "stop")["ok"]);
  EXPECT_TRUE(eventually([&] { return !client_x.held(XK_Shift_L); }));
  server_x.key(XK_Shift_L, false);

  // Started again, the server crosses once more.
  ASSERT_TRUE(server().command("start", "start")["ok"]);
  client_x.warp(2000, 200);
  const bool crossed_again = cross_at(300);
  if (!crossed_again) print_logs();
  ASSERT_TRUE(crossed_again) << "client pointer at " << client_x.pointer().first << ", server pointer at "
                             << server_x.pointer().first;
  EXPECT_NEAR(client_x.pointer().second, 600, 4);

  // Pushing back past the entry edge returns control: the server's own pointer moves again (while
  // the client has control it stays parked) and the client's pointer stays put.
  auto push_back = [&] { return pair_->push_back(); };
  // A push in by relative moves only, as a mouse does: the client's pointer enters at the height
  // the server's pointer left at.
  auto push_in = [&] { return pair_->push_in(); };

  // Back and forth within one capture session, at another height each time; the client's packets are
  // recorded meanwhile.
  PacketRecorder recorder(lab, kClient, lab.address(kServer), client_ip);
  ASSERT_TRUE(recorder.recording());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(push_back()) << "server pointer at " << server_x.pointer().first;
    server_x.nudge(0, 120 - server_x.pointer().second + 100 * round);
    ASSERT_TRUE(push_in()) << "client pointer at " << client_x.pointer().first << "," << client_x.pointer().second
                           << ", server pointer at " << server_x.pointer().first << "," << server_x.pointer().second;
    // A pixel down: once the client shows it, every move before it arrived too (each carries the
    // position), and the next offset is exact.
    const int entered_row = client_x.pointer().second;
    server_x.nudge(0, 1);
    ASSERT_TRUE(eventually([&] { return client_x.pointer().second == entered_row + 2; }))
        << client_x.pointer().first << "," << client_x.pointer().second;
    const auto entry = client_x.pointer();
    server_x.nudge(100, 20);
    ASSERT_TRUE(eventually([&] { return client_x.pointer() == std::pair<int, int>{entry.first + 200, entry.second + 40}; }))
        << client_x.pointer().first << "," << client_x.pointer().second;
    server_x.key(XK_a, true);
    server_x.key(XK_a, false);
  }
  ASSERT_TRUE(push_back());

  // The recorded packets (moves and keys of the rounds above), sent again from a third machine,
  // with the server's source address and with its own, move and type nothing.
  {
    const auto packets = recorder.packets();
    ASSERT_GT(packets.size(), 20u);
    client_x.typed();
    const auto resting = client_x.pointer();
    EXPECT_EQ(replay(lab, kAttacker, packets), 2 * packets.size());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client_x.pointer(), resting);
    EXPECT_EQ(client_x.typed(), "");
    EXPECT_EQ(client_x.held_keys(), std::vector<int>{});
  }

  // With a fifth of the packets lost both ways, 200 typed keys leave none held on the client.
  server_x.nudge(0, 50);
  ASSERT_TRUE(push_in());
  ASSERT_TRUE(pair_->filter(kClient, "numgen random mod 100 < 20 drop")) << "nft refused the loss rule";
  {
    client_x.typed();
    const KeySym keys[] = {XK_q, XK_w, XK_e, XK_r, XK_t, XK_y, XK_Shift_L, XK_u, XK_i, XK_o, XK_p};
    for (int i = 0; i < 200; ++i) {
      const KeySym key = keys[i % std::size(keys)];
      server_x.key(key, true);
      std::this_thread::sleep_for(2ms);
      server_x.key(key, false);
      std::this_thread::sleep_for(3ms);
    }
    std::string arrived;
    EXPECT_TRUE(eventually([&] { return client_x.held_keys().empty(); }, 5s))
        << "held on the client: " << ::testing::PrintToString(client_x.held_keys());
    arrived = client_x.typed();
    EXPECT_GT(arrived.size(), 100u) << arrived;  // most of them came through
  }
  ASSERT_TRUE(pair_->unfilter(kClient));

  // Capitals typed with Shift held: the server tells the client the held Shift again, from which
  // the client knows it may let go of what this server holds once the server goes quiet.
  {
    client_x.typed();
    server_x.key(XK_Shift_L, true);
    for (KeySym k : {XK_a, XK_b}) {
      server_x.key(k, true);
      server_x.key(k, false);
      std::this_thread::sleep_for(150ms);
    }
    server_x.key(XK_Shift_L, false);
    EXPECT_EQ(typed_at_least(2), "AB");
  }

  // Alt+Left returns control to the server: Left reaches neither machine, and the client sees no
  // lone Alt tap (a key that types nothing comes between Alt's press and release). Crossing again,
  // a plain Left reaches the client and control stays there.
  {
    const unsigned alt = client_x.keycode(XK_Alt_L), left = client_x.keycode(XK_Left);
    client_x.key_events();
    server_x.key(XK_Alt_L, true);
    EXPECT_TRUE(eventually([&] { return client_x.held(XK_Alt_L); }));
    server_x.key(XK_Left, true);
    EXPECT_TRUE(eventually([&] { return !parked(); }));
    server_x.key(XK_Left, false);
    server_x.key(XK_Alt_L, false);
    EXPECT_TRUE(eventually([&] { return !client_x.held(XK_Alt_L); }));
    const auto seen = client_x.key_events();
    const auto alt_down = std::find(seen.begin(), seen.end(), std::pair{alt, true});
    const auto alt_up = std::find(seen.begin(), seen.end(), std::pair{alt, false});
    ASSERT_TRUE(alt_down != seen.end() && alt_up != seen.end() && alt_down < alt_up);
    EXPECT_TRUE(std::any_of(alt_down, alt_up, [&](const auto& k) { return k.second && k.first != alt; }))
        << "a lone Alt tap reached the client";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::pair{left, true}), 0);
    server_x.nudge(0, 30);
    ASSERT_TRUE(push_in());
    server_x.key(XK_Left, true);
    server_x.key(XK_Left, false);
    EXPECT_TRUE(eventually([&] {
      const auto arrived = client_x.key_events();
      return std::find(arrived.begin(), arrived.end(), std::pair{left, false}) != arrived.end();
    }));
    EXPECT_TRUE(parked());
  }

  // "ok" typed on the server is all that arrives on the client (since its last read), and nothing
  // stays held there.
  auto expect_ok_typed = [&] {
    for (KeySym k : {XK_o, XK_k}) {
      server_x.key(k, true);
      server_x.key(k, false);
    }
    EXPECT_EQ(typed_at_least(2), "ok");
    EXPECT_TRUE(eventually([&] { return client_x.held_keys().empty(); }))
        << "held on the client: " << ::testing::PrintToString(client_x.held_keys());
  };
  // A key (and a button) held, the link dropped for `length` and both released during the outage:
  // on the client they are up within 1.5 s of the outage's start, and the key repeated for at most
  // 1 s. A move follows; the link comes back after `length`, also while the wait for the release
  // goes on.
  auto release_lost_in_outage = [&](bool with_button, std::chrono::milliseconds length) {
    client_x.typed();
    server_x.key(XK_x, true);
    if (with_button) server_x.button(1, true);
    EXPECT_TRUE(eventually([&] { return client_x.held(XK_x) && (!with_button || client_x.button_mask() != 0); }));
    EXPECT_TRUE(pair_->filter(kClient, "drop")) << "nft refused the drop rule";
    const auto began = std::chrono::steady_clock::now();
    bool down = true;
    auto restore_when_due = [&] {
      if (down && std::chrono::steady_clock::now() - began >= length) down = !pair_->unfilter(kClient);
    };
    server_x.key(XK_x, false);
    if (with_button) server_x.button(1, false);
    EXPECT_TRUE(eventually([&] {
      restore_when_due();
      return !client_x.held(XK_x) && client_x.button_mask() == 0;
    }, 1500ms));
    EXPECT_LE(std::chrono::steady_clock::now() - began, 1520ms);  // the last look is at most 20 ms late
    const std::string repeated = client_x.typed();
    // The first press and the client's own repeats (every 40 ms after 660 ms) for at most 1 s.
    EXPECT_LE(std::count(repeated.begin(), repeated.end(), 'x'), 26) << repeated.size() << " typed";
    server_x.nudge(40, 0);  // lost, when the link is still down
    std::this_thread::sleep_until(began + length);
    restore_when_due();
    EXPECT_FALSE(down) << "nft kept the drop rule";
  };
  // Short outages while the client has control (a Wi-Fi blip): control stays on the client, and
  // once the link is back the server's moves and keys reach it again, with nothing left held.
  for (const auto length : {1000ms, 4000ms}) {
    SCOPED_TRACE("outage of " + std::to_string(length.count()) + " ms");
    release_lost_in_outage(false, length);
    EXPECT_TRUE(parked());
    const auto before = client_x.pointer();
    int step = 10;
    const bool followed = eventually([&] {
      server_x.nudge(step = -step, 0);
      return client_x.pointer() != before;
    }, 10s);
    if (!followed) print_logs();
    ASSERT_TRUE(followed) << "input did not reach the client again; server parked: " << parked();
    client_x.typed();
    expect_ok_typed();
  }
  // The link down for 15 s while the client has control, and back: control resumes on the next
  // crossing, without restarting either side. A key and a button released in it come up on the
  // client within 1.5 s.
  {
    release_lost_in_outage(true, 15s);
    ASSERT_TRUE(push_back());
    // The crossing opens a new connection; what is sent meanwhile waits for it, the server's
    // identity first. Keys typed right after the crossing all arrive, in order.
    client_x.warp(2000, 200);
    client_x.typed();
    const bool crossed = cross_at(400);
    if (!crossed) print_logs();
    ASSERT_TRUE(crossed) << "client pointer at " << client_x.pointer().first << "," << client_x.pointer().second;
    const std::string keys = "qwertyuiopasdfghjklzxcvbnm";
    for (char k : keys) {
      server_x.key(XStringToKeysym(std::string(1, k).c_str()), true);
      server_x.key(XStringToKeysym(std::string(1, k).c_str()), false);
    }
    EXPECT_EQ(typed_at_least(keys.size()), keys);
    EXPECT_TRUE(eventually([&] { return client_x.held_keys().empty(); }))
        << "held on the client: " << ::testing::PrintToString(client_x.held_keys());
  }

  // Clipboard sync off at the client only: the server's clipboard messages are taken and dropped,
  // and input keeps following while the server sends new contents.
  {
    ASSERT_TRUE(client().command("clipboard-off", "clipboard-off")["ok"]);
    test::TempDir clip_dir;
    const auto clipboard_sent = [&] { return server().command("status", "status")["clipboardPackets"].get<std::uint64_t>(); };
    std::uint64_t sent = clipboard_sent();
    for (int probe = 0; probe < 6; ++probe) {
      SCOPED_TRACE("probe " + std::to_string(probe));
      const std::string text = "copied " + std::to_string(probe);
      test::write_file(clip_dir.path() / "in", test::Bytes(text.begin(), text.end()));
      test::Child copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, pair_->server_display().display(),
                       (clip_dir.path() / "in").string(), "");
      // The server reads a new content within 150 ms and sends it: the client answered.
      ASSERT_TRUE(eventually([&] { return clipboard_sent() > sent; }, 5s)) << "the server sent no clipboard";
      sent = clipboard_sent();
      const auto before = client_x.pointer();
      server_x.nudge(probe % 2 == 0 ? 30 : -30, 0);
      const bool followed = eventually([&] { return client_x.pointer() != before; });
      if (!followed) print_logs();
      ASSERT_TRUE(followed) << "input stopped following at probe " << probe << ", client pointer at "
                            << before.first << "," << before.second << ", server parked: " << parked();
    }
  }

  // A host that takes over the server's address for the handshake, then sends input without the
  // secret on its own connection while the real server drives the client: nothing it sends is taken.
  {
    // "ip netns exec" mounts the member's own /sys.
    auto mac_of = [&](int member) {
      std::string mac(17, '\0');
      FILE* out = ::popen(("ip netns exec " + lab.name(member) + " cat /sys/class/net/eth0/address").c_str(), "r");
      if (out == nullptr) return std::string();
      mac.resize(std::fread(mac.data(), 1, mac.size(), out));
      ::pclose(out);
      return mac;
    };
    const std::string server_ip = lab.address(kServer);
    auto in = [&](int member, const std::string& command) {
      return std::system(("ip netns exec " + lab.name(member) + " " + command + " >/dev/null 2>&1").c_str()) == 0;
    };
    // The attacker holds the server's address without answering for it; the client sends to it.
    ASSERT_TRUE(in(kAttacker, "sysctl -w net.ipv4.conf.all.arp_ignore=8 net.ipv4.conf.eth0.arp_ignore=8"));
    ASSERT_TRUE(in(kAttacker, "ip addr add " + server_ip + "/32 dev eth0"));
    ASSERT_TRUE(in(kClient, "ip neigh replace " + server_ip + " lladdr " + mac_of(kAttacker) + " dev eth0 nud permanent"));
    auto& folder = folders_.emplace_back(std::make_unique<test::TempDir>());
    Instance attacker(lab, kAttacker,
                      {VELTO_PAIRING_INSTANCE, "--config", folder->path().string(), "--inject",
                       client_ip + ":" + client_port, "--key", pair_->client_key(), "--cluster", pair_->cluster_id(),
                       "--bind", server_ip, "--port", std::to_string(pair_->server_quic_port())},
                      "attacker");
    attacker.next("started");
    const bool connected = !attacker.next("connected", 10s).empty();
    ASSERT_TRUE(in(kClient, "ip neigh replace " + server_ip + " lladdr " + mac_of(kServer) + " dev eth0 nud reachable"));
    if (!connected) {
      print_logs();
      attacker.print_log("ATTACKER");
    }
    ASSERT_TRUE(connected);
    client_x.typed();
    // A second of the attacker's presses while the server moves the client's pointer.
    for (int i = 0; i < 25; ++i) {
      const auto before = client_x.pointer();
      server_x.nudge(i % 2 == 0 ? 20 : -20, 0);
      EXPECT_TRUE(eventually([&] { return client_x.pointer() != before; })) << "move " << i;
      std::this_thread::sleep_for(40ms);
    }
    attacker.stop();
    expect_ok_typed();
  }

  // The server killed while a key and a button are held on the client: the client lets go of both
  // on the server's silence, well before the connection's idle timeout.
  {
    if (!parked()) {  // control may still be on the client from the phase before
      server_x.nudge(0, 40);
      ASSERT_TRUE(push_in());
    }
    server_x.key(XK_x, true);
    server_x.button(1, true);
    const bool held = eventually([&] { return client_x.held(XK_x) && client_x.button_mask() != 0; });
    if (!held) print_logs();
    ASSERT_TRUE(held) << "server parked: " << parked();
    std::signal(SIGPIPE, SIG_IGN);  // the killed side's end of its pipes goes with it
    ASSERT_EQ(kill(server().pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return client_x.held_keys().empty() && client_x.button_mask() == 0; }));
    server_x.key(XK_x, false);
    server_x.button(1, false);
  }

  // A crossing to a peer started again: it counts once control stayed past the check for a gone peer.
  auto cross_to_stay = [&] { return pair_->cross_to_stay(500); };

  // The server started again on its configuration crosses to the client. The client killed while
  // it has control, the server is local again within a second, as its next datagram finds the
  // client's port closed, well before the silence would tell.
  {
    ASSERT_TRUE(pair_->restart(kServer)) << pair_->failure();
    const bool crossed = cross_to_stay();
    if (!crossed) print_logs();
    ASSERT_TRUE(crossed) << "client pointer at " << client_x.pointer().first << "," << client_x.pointer().second;
    ASSERT_EQ(kill(client().pid(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    // The target is a second; 250 ms more allow for the grace the capture gives a peer after a
    // crossing. The moves go away from the edge: once local, one towards it would cross again.
    const bool local = eventually([&] {
      server_x.nudge(-1, 0);
      return !parked();
    }, 1250ms);
    const auto took = std::chrono::steady_clock::now() - killed;
    if (!local) print_logs();
    EXPECT_TRUE(local);
    EXPECT_LE(took, 1350ms);  // the last look takes a move and 50 ms
  }

  // The killed client started again on its configuration takes control once more, and a capital
  // typed right after the crossing, with Shift held as a hand types it, arrives.
  {
    ASSERT_TRUE(pair_->restart(kClient)) << pair_->failure();
    // Until the server has seen the new client's connection open, the closed port it met last
    // may still send control back.
    const bool crossed = cross_to_stay();
    if (!crossed) print_logs();
    ASSERT_TRUE(crossed) << "client pointer at " << client_x.pointer().first << "," << client_x.pointer().second;
    client_x.typed();
    server_x.key(XK_Shift_L, true);
    server_x.key(XK_a, true);
    server_x.key(XK_a, false);
    server_x.key(XK_Shift_L, false);
    std::string capital;
    const bool typed = eventually([&] {
      capital += client_x.typed();
      return !capital.empty();
    });
    if (!typed) print_logs();
    EXPECT_EQ(capital, "A");
  }

}

// A crossing, and a move into the client right after it, before the client has shown the crossing:
// the move is not lost (the client's pointer goes on from its entry point).
TEST_F(SharedInput, TheFirstMoveRightAfterACrossingMovesTheClientsPointer) {
  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  // The first crossing opens the connection; the ones measured go over it.
  ASSERT_TRUE(pair_->cross_at(400));
  ASSERT_TRUE(pair_->push_back());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    client_x.warp(1920, 300);
    const auto [x, y] = server_x.pointer();
    server_x.nudge(1918 - x, 500 - y);  // a pixel inside the server's right edge: still local
    ASSERT_EQ(server_x.pointer(), (std::pair<int, int>{1918, 500}));
    server_x.nudge(5, 0);   // the crossing
    server_x.nudge(20, 0);  // at once: 40 pixels on the client's screen at scale 2
    const bool followed = eventually([&] {
      const auto [cx, cy] = client_x.pointer();
      return cx >= 40 && cx < 100 && cy == 1000;
    }, 2s);
    if (!followed) pair_->print_logs();
    ASSERT_TRUE(followed) << "client pointer at " << client_x.pointer().first << "," << client_x.pointer().second;
    ASSERT_TRUE(pair_->push_back());
  }
}

}  // namespace
}  // namespace velto
