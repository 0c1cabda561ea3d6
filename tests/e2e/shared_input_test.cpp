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

#include "layout/json.hpp"
#include "platform/secret_protector.hpp"
#include "support/json_instance.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_clients.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Instance;

constexpr int kServer = 0;
constexpr int kClient = 1;
constexpr int kAttacker = 2;

// A button press or release that reached the root window, and where.
struct ButtonSeen {
  unsigned button;
  bool down;
  int x, y;
  bool operator==(const ButtonSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ButtonSeen& b) {
  return out << "button " << b.button << (b.down ? " down" : " up") << " at " << b.x << "," << b.y;
}

// A connection to one display: XTest input, pointer and keyboard state, and the key presses (and,
// for one connection per display, the button events) that reach its root window.
class XConnection {
 public:
  explicit XConnection(const std::string& name, bool watch_buttons = false) : display_(XOpenDisplay(name.c_str())) {
    if (display_) {
      XSelectInput(display_, DefaultRootWindow(display_),
                   KeyPressMask | KeyReleaseMask | (watch_buttons ? ButtonPressMask | ButtonReleaseMask : 0));
    }
  }
  ~XConnection() {
    if (display_) XCloseDisplay(display_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool open() const { return display_ != nullptr; }

  void warp(int x, int y) {
    XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
    XSync(display_, False);
  }
  void nudge(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XSync(display_, False);
  }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  bool held(KeySym keysym) {
    char keys[32];
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }
  // The keycodes held down now.
  std::vector<int> held_keys() {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::vector<int> codes;
    for (int code = 0; code < 256; ++code)
      if ((keys[code / 8] >> (code % 8)) & 1) codes.push_back(code);
    return codes;
  }
  unsigned button_mask() {
    Window root, child;
    int x, y, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  // The keysyms of the key presses that arrived, as the client's keymap and modifiers give them.
  std::string typed() {
    read();
    return std::exchange(text_, {});
  }
  std::vector<ButtonSeen> buttons() {
    read();
    return std::exchange(buttons_, {});
  }
  // The keycodes pressed (true) and released that arrived.
  std::vector<std::pair<unsigned, bool>> key_events() {
    read();
    return std::exchange(keys_, {});
  }
  unsigned keycode(KeySym keysym) { return XKeysymToKeycode(display_, keysym); }

 private:
  void read() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress || event.type == ButtonRelease) {
        buttons_.push_back({event.xbutton.button, event.type == ButtonPress, event.xbutton.x_root, event.xbutton.y_root});
      }
      if (event.type == KeyPress || event.type == KeyRelease) keys_.push_back({event.xkey.keycode, event.type == KeyPress});
      if (event.type != KeyPress) continue;
      char buffer[8];
      KeySym keysym;
      const int n = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
      text_.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
    }
  }

  ::Display* display_;
  std::string text_;
  std::vector<ButtonSeen> buttons_;
  std::vector<std::pair<unsigned, bool>> keys_;
};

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

template <class Fn>
bool eventually(Fn&& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class SharedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    lab_ = test::NetnsLab::create(3, &why_not);
    if (!lab_) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
    server_x_ = std::make_unique<test::Xvfb>(1920, 1080);
    // The client's screen is 1280x720 in layout units at scale 2: positions the server sends in
    // layout units land at twice their value.
    client_x_ = std::make_unique<test::Xvfb>(2560, 1440);
    ASSERT_TRUE(server_x_->running() && client_x_->running());
  }
  void TearDown() override {
    if (lab_) {
      for (int member : {kServer, kClient}) (void)nft(member, "delete table inet e2e_filter");
    }
  }

  // Runs one nftables script in a member's namespace; answers whether nft took it.
  bool nft(int member, const std::string& script) {
    test::TempDir folder;
    std::ofstream(folder.path() / "rules.nft") << script << "\n";
    const std::string command = "ip netns exec " + lab_->name(member) + " nft -f " +
                                (folder.path() / "rules.nft").string() + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }
  // Drops the packets both ways in a member's namespace: those `verdict` picks.
  bool filter(int member, const std::string& verdict) {
    return nft(member, "table inet e2e_filter {\n"
                       "  chain in { type filter hook input priority 0; " + verdict + "; }\n"
                       "  chain out { type filter hook output priority 0; " + verdict + "; }\n"
                       "}");
  }
  bool unfilter(int member) { return nft(member, "delete table inet e2e_filter"); }

  std::unique_ptr<Instance> start(int member, const std::string& role, const test::Xvfb& x, int scale = 1) {
    auto& folder = folders_.emplace_back(std::make_unique<test::TempDir>());
    const std::string name = lab_->address(member);  // a name that is an address needs no name server
    auto layout = test::machine_layout(role, name, x.width() / scale, x.height() / scale);
    layout.clipboardSync = true;
    platform::SodiumSecretProtector protector(folder->path() / "secret.key");
    std::ofstream(folder->path() / "layout.json") << layout::serialize_layout_file(layout, protector).value();
    return launch(member, *folder, x, scale);
  }
  // Runs an instance on a configuration folder, as it was left by an earlier run of it.
  std::unique_ptr<Instance> launch(int member, const test::TempDir& folder, const test::Xvfb& x, int scale = 1) {
    const std::string name = lab_->address(member);
    auto instance = std::make_unique<Instance>(
        *lab_, member,
        std::vector<std::string>{VELTO_PAIRING_INSTANCE, "--config", folder.path().string(), "--name", name,
                                 "--screen", std::to_string(x.width() / scale) + "x" + std::to_string(x.height() / scale),
                                 "--scale", std::to_string(scale)},
        name, std::vector<std::string>{"DISPLAY=" + x.display()});
    EXPECT_FALSE(instance->next("started").empty());
    return instance;
  }

  std::unique_ptr<test::NetnsLab> lab_;
  std::unique_ptr<test::Xvfb> server_x_, client_x_;
  std::vector<std::unique_ptr<test::TempDir>> folders_;
};

TEST_F(SharedInput, APairedServersKeyboardAndMouseDriveTheClient) {
  auto server = start(kServer, "server", *server_x_);
  auto client = start(kClient, "client", *client_x_, 2);
  const std::string client_ip = lab_->address(kClient);

  // Pairing through the commands, with the code the client shows.
  ASSERT_TRUE(server->command("request " + client_ip, "request")["ok"]);
  const std::string code = client->command("status", "status")["pairing"]["code"];
  auto confirmed = server->command("confirm " + client_ip + " " + code, "confirm");
  ASSERT_TRUE(confirmed["ok"]) << confirmed.dump();
  auto client_started = client->command("start", "start");
  ASSERT_TRUE(client_started["ok"]) << client_started.dump();
  EXPECT_EQ(client_started["result"]["discovery"]["localPeer"]["inputReady"], true);

  // A third machine that knows the cluster id and the client's key, but not the pair secret, moves
  // and types nothing, whether its packets carry the identifying fields or not.
  XConnection client_watch(client_x_->display());
  ASSERT_TRUE(client_watch.open());
  client_watch.warp(1000, 100);
  client_watch.typed();
  {
    auto& folder = folders_.emplace_back(std::make_unique<test::TempDir>());
    Instance attacker(*lab_, kAttacker,
                      {VELTO_PAIRING_INSTANCE, "--config", folder->path().string(), "--inject", client_ip + ":" +
                       std::to_string(client_started["result"]["discovery"]["localPeer"]["quicPort"].get<int>()),
                       "--key", client_started["result"]["discovery"]["localPeer"]["transportPublicKey"],
                       "--cluster", confirmed["result"]["clusterId"]},
                      "attacker");
    attacker.next("started");
    std::this_thread::sleep_for(1500ms);
    attacker.stop();
  }
  EXPECT_EQ(client_watch.pointer(), (std::pair<int, int>{1000, 100}));
  EXPECT_EQ(client_watch.typed(), "");
  client->drain(300ms);
  EXPECT_TRUE(client->logged_prefix("rejected input from controller id=peer-attacker key=<set> address=" +
                                    lab_->address(kAttacker) + ": pairing secret/cluster mismatch"));

  // The server adds the client right of its screen and starts sharing.
  auto added = server->command("add-peer " + client_ip, "add-peer");
  ASSERT_TRUE(added["ok"]) << added.dump();
  auto started = server->command("start", "start");
  ASSERT_TRUE(started["ok"]) << started.dump();
  ASSERT_EQ(started["result"]["capture"]["state"], "ready") << started.dump();

  XConnection server_x(server_x_->display());
  XConnection client_x(client_x_->display(), true);
  ASSERT_TRUE(server_x.open() && client_x.open());
  client_x.warp(2000, 200);

  // What each side logged, to tell why control did not move.
  auto print_logs = [&] {
    server->print_log("SERVER");
    client->print_log("CLIENT");
  };
  // While the client has control the server's pointer stays parked: a pixel's move does not move it.
  auto parked = [&] {
    const auto before = server_x.pointer();
    server_x.nudge(0, 1);
    std::this_thread::sleep_for(50ms);
    const bool still = server_x.pointer() == before;
    server_x.nudge(0, -1);
    return still;
  };
  // A push past the right edge at a row. The first datagrams to a peer only open the connection, so
  // the crossing may already have happened when the client's pointer has not moved yet: then the
  // server's pointer is parked, and the way to the edge would be one long move on the client; a
  // pixel's move (down and back) is sent instead.
  auto cross_at = [&](int row) {
    return eventually([&] {
      if (!parked()) {
        // Relative moves only, as a mouse makes: one XTest device that both jumps to positions and
        // moves by steps is something the capture has to guess about.
        const auto [x, y] = server_x.pointer();
        server_x.nudge(1899 - x, row - y);
        server_x.nudge(10, 0);
        server_x.nudge(30, 0);
      }
      return eventually([&] { return client_x.pointer().first < 800; }, 500ms);
    }, 15s);
  };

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
    test::Child copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, server_x_->display(),
                     (clip_dir.path() / "in").string(), "");
    EXPECT_TRUE(eventually(
        [&] {
          test::Child paste({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, client_x_->display(), "",
                            (clip_dir.path() / "out").string());
          return paste.wait(5s) == 0 && test::read_file(clip_dir.path() / "out") == test::Bytes(text.begin(), text.end());
        },
        10s));
    EXPECT_EQ(copy.wait(2s), -1) << "the server's clipboard was taken over";
  }

  // Shift held on the client; stopping the server's runtime releases it there.
  server_x.key(XK_Shift_L, true);
  ASSERT_TRUE(eventually([&] { return client_x.held(XK_Shift_L); }));
  ASSERT_TRUE(server->command("stop", "stop")["ok"]);
  EXPECT_TRUE(eventually([&] { return !client_x.held(XK_Shift_L); }));
  server_x.key(XK_Shift_L, false);

  // Started again, the server crosses once more.
  ASSERT_TRUE(server->command("start", "start")["ok"]);
  client_x.warp(2000, 200);
  const bool crossed_again = cross_at(300);
  if (!crossed_again) print_logs();
  ASSERT_TRUE(crossed_again) << "client pointer at " << client_x.pointer().first << ", server pointer at "
                             << server_x.pointer().first;
  EXPECT_NEAR(client_x.pointer().second, 600, 4);

  // Pushing back past the entry edge returns control: the server's own pointer moves again (while
  // the client has control it stays parked) and the client's pointer stays put.
  auto push_back = [&] {
    const bool returned = eventually([&] {
      server_x.nudge(-300, 0);
      std::this_thread::sleep_for(50ms);
      const int before = server_x.pointer().first;
      server_x.nudge(-30, 0);
      std::this_thread::sleep_for(50ms);
      return server_x.pointer().first <= before - 20;
    });
    const auto left_at = client_x.pointer();
    server_x.nudge(-20, 0);
    std::this_thread::sleep_for(200ms);
    return returned && client_x.pointer() == left_at;
  };
  // A push in by relative moves only, as a mouse does: the client's pointer enters at the height
  // the server's pointer left at.
  auto push_in = [&] {
    const int row = server_x.pointer().second;
    server_x.nudge(15, 0);
    server_x.nudge(45, 0);
    return eventually([&] { return std::abs(client_x.pointer().second - 2 * row) <= 4 && client_x.pointer().first < 100; },
                      5s);
  };

  // Back and forth within one capture session, at another height each time; the client's packets are
  // recorded meanwhile.
  PacketRecorder recorder(*lab_, kClient, lab_->address(kServer), client_ip);
  ASSERT_TRUE(recorder.recording());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(push_back()) << "server pointer at " << server_x.pointer().first;
    server_x.nudge(0, 120 - server_x.pointer().second + 100 * round);
    ASSERT_TRUE(push_in()) << "client pointer at " << client_x.pointer().first << "," << client_x.pointer().second
                           << ", server pointer at " << server_x.pointer().first << "," << server_x.pointer().second;
    server_x.nudge(1, 1);  // the first move after the crossing only puts the server's pointer back
    std::this_thread::sleep_for(50ms);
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
    EXPECT_EQ(replay(*lab_, kAttacker, packets), 2 * packets.size());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client_x.pointer(), resting);
    EXPECT_EQ(client_x.typed(), "");
    EXPECT_EQ(client_x.held_keys(), std::vector<int>{});
  }

  // With a fifth of the packets lost both ways, 200 typed keys leave none held on the client.
  server_x.nudge(0, 50);
  ASSERT_TRUE(push_in());
  ASSERT_TRUE(filter(kClient, "numgen random mod 100 < 20 drop")) << "nft refused the loss rule";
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
  ASSERT_TRUE(unfilter(kClient));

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
    server_x.nudge(1, 1);  // the first move after the crossing only puts the server's pointer back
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
    EXPECT_TRUE(filter(kClient, "drop")) << "nft refused the drop rule";
    const auto began = std::chrono::steady_clock::now();
    bool down = true;
    auto restore_when_due = [&] {
      if (down && std::chrono::steady_clock::now() - began >= length) down = !unfilter(kClient);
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
    ASSERT_TRUE(client->command("clipboard-off", "clipboard-off")["ok"]);
    server_x.nudge(1, 1);  // the first move after the crossing only puts the server's pointer back
    test::TempDir clip_dir;
    for (int probe = 0; probe < 6; ++probe) {
      SCOPED_TRACE("probe " + std::to_string(probe));
      const std::string text = "copied " + std::to_string(probe);
      test::write_file(clip_dir.path() / "in", test::Bytes(text.begin(), text.end()));
      test::Child copy({"xclip", "-quiet", "-selection", "clipboard", "-i"}, server_x_->display(),
                       (clip_dir.path() / "in").string(), "");
      std::this_thread::sleep_for(500ms);  // the server reads a new content within 150 ms and sends it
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
      FILE* out = ::popen(("ip netns exec " + lab_->name(member) + " cat /sys/class/net/eth0/address").c_str(), "r");
      if (out == nullptr) return std::string();
      mac.resize(std::fread(mac.data(), 1, mac.size(), out));
      ::pclose(out);
      return mac;
    };
    const std::string server_ip = lab_->address(kServer);
    auto in = [&](int member, const std::string& command) {
      return std::system(("ip netns exec " + lab_->name(member) + " " + command + " >/dev/null 2>&1").c_str()) == 0;
    };
    // The attacker holds the server's address without answering for it; the client sends to it.
    ASSERT_TRUE(in(kAttacker, "sysctl -w net.ipv4.conf.all.arp_ignore=8 net.ipv4.conf.eth0.arp_ignore=8"));
    ASSERT_TRUE(in(kAttacker, "ip addr add " + server_ip + "/32 dev eth0"));
    ASSERT_TRUE(in(kClient, "ip neigh replace " + server_ip + " lladdr " + mac_of(kAttacker) + " dev eth0 nud permanent"));
    auto& folder = folders_.emplace_back(std::make_unique<test::TempDir>());
    Instance attacker(*lab_, kAttacker,
                      {VELTO_PAIRING_INSTANCE, "--config", folder->path().string(), "--inject",
                       client_ip + ":" +
                           std::to_string(client_started["result"]["discovery"]["localPeer"]["quicPort"].get<int>()),
                       "--key", client_started["result"]["discovery"]["localPeer"]["transportPublicKey"], "--cluster",
                       confirmed["result"]["clusterId"], "--bind", server_ip, "--port",
                       std::to_string(started["result"]["discovery"]["localPeer"]["quicPort"].get<int>())},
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

  // The server killed while a key and a button are held on the client: both are up there 1.5 s later.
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
    ASSERT_EQ(kill(server->pid(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return client_x.held_keys().empty() && client_x.button_mask() == 0; }, 1500ms));
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 1520ms);
    server_x.key(XK_x, false);
    server_x.button(1, false);
  }

  // A crossing to a peer started again: it counts once control stayed past the check for a gone peer.
  auto cross_to_stay = [&] {
    return eventually([&] {
      client_x.warp(2000, 200);
      if (!cross_at(500)) return false;
      std::this_thread::sleep_for(400ms);
      return parked();
    }, 30s);
  };

  // The server started again on its configuration crosses to the client. The client killed while
  // it has control, the server is local again within a second, as its next datagram finds the
  // client's port closed, well before the silence would tell.
  {
    (void)server->stop();
    server = launch(kServer, *folders_[0], *server_x_);
    ASSERT_TRUE(server->command("start", "start")["ok"]);
    const bool crossed = cross_to_stay();
    if (!crossed) print_logs();
    ASSERT_TRUE(crossed) << "client pointer at " << client_x.pointer().first << "," << client_x.pointer().second;
    ASSERT_EQ(kill(client->pid(), SIGKILL), 0);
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
    (void)client->stop();
    client = launch(kClient, *folders_[1], *client_x_, 2);
    ASSERT_TRUE(client->command("start", "start")["ok"]);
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

  server->stop();
  client->stop();
}

}  // namespace
}  // namespace velto
