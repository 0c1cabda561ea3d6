// Two machines share one keyboard and mouse: a server and a client, each a process in a network
// namespace of its own with a private Xvfb, pair through their commands; the server's layout gets
// the client right of its screen; then input typed and moved on the server's display (by XTest)
// reaches the client's display.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "layout/json.hpp"
#include "platform/secret_protector.hpp"
#include "support/json_instance.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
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

// A connection to one display: XTest input, pointer and keyboard state, and the key presses that
// reach its root window.
class XConnection {
 public:
  explicit XConnection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_) XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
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
  // The keysyms of the key presses that arrived, as the client's keymap and modifiers give them.
  std::string typed() {
    XSync(display_, False);
    std::string text;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != KeyPress) continue;
      char buffer[8];
      KeySym keysym;
      const int n = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
      text.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
    }
    return text;
  }

 private:
  ::Display* display_;
};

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
    if (!lab_) GTEST_SKIP() << "skipping the namespace suite: " << why_not;
    server_x_ = std::make_unique<test::Xvfb>(1920, 1080);
    client_x_ = std::make_unique<test::Xvfb>(1280, 720);
    ASSERT_TRUE(server_x_->running() && client_x_->running());
  }

  std::unique_ptr<Instance> start(int member, const std::string& role, const test::Xvfb& x) {
    auto& folder = folders_.emplace_back(std::make_unique<test::TempDir>());
    const std::string name = lab_->address(member);  // a name that is an address needs no name server
    auto layout = test::machine_layout(role, name, x.width(), x.height());
    layout.clipboardSync = true;
    platform::SodiumSecretProtector protector(folder->path() / "secret.key");
    std::ofstream(folder->path() / "layout.json") << layout::serialize_layout_file(layout, protector).value();
    auto instance = std::make_unique<Instance>(
        *lab_, member,
        std::vector<std::string>{VELTO_PAIRING_INSTANCE, "--config", folder->path().string(), "--name", name,
                                 "--screen", std::to_string(x.width()) + "x" + std::to_string(x.height())},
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
  auto client = start(kClient, "client", *client_x_);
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
  EXPECT_TRUE(client->logged_prefix("rejected input from controller id=peer-attacker key=<set>: pairing "
                                    "secret/cluster mismatch"));

  // The server adds the client right of its screen and starts sharing.
  auto added = server->command("add-peer " + client_ip, "add-peer");
  ASSERT_TRUE(added["ok"]) << added.dump();
  auto started = server->command("start", "start");
  ASSERT_TRUE(started["ok"]) << started.dump();
  ASSERT_EQ(started["result"]["capture"]["state"], "ready") << started.dump();

  XConnection server_x(server_x_->display());
  XConnection client_x(client_x_->display());
  ASSERT_TRUE(server_x.open() && client_x.open());
  client_x.warp(1000, 100);

  // A push past the right edge moves control, and the client's pointer, to the client.
  ASSERT_TRUE(eventually([&] {
    server_x.warp(1899, 540);
    server_x.nudge(10, 0);
    server_x.nudge(30, 0);
    return eventually([&] { return client_x.pointer().first < 400; }, 500ms);
  })) << "client pointer at " << client_x.pointer().first << ", server pointer at " << server_x.pointer().first;
  const auto entered = client_x.pointer();
  EXPECT_NEAR(entered.second, 540, 2);  // the client's screen lies at the same height in the server's layout
  for (int i = 0; i < 10; ++i) server_x.nudge(20, 10);
  EXPECT_TRUE(eventually([&] { return client_x.pointer().first > entered.first + 100; }));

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
  std::string typed;
  EXPECT_TRUE(eventually([&] {
    typed += client_x.typed();
    return typed.size() >= 3;
  }));
  EXPECT_EQ(typed, "hi!");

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

  // Started again, the server crosses once more; pushing back past the entry edge returns control:
  // the server's own pointer moves again (while the client has control it stays parked) and the
  // client's pointer stays put.
  ASSERT_TRUE(server->command("start", "start")["ok"]);
  client_x.warp(1000, 100);
  ASSERT_TRUE(eventually([&] {
    server_x.warp(1899, 300);
    server_x.nudge(10, 0);
    server_x.nudge(30, 0);
    return eventually([&] { return client_x.pointer().first < 400; }, 500ms);
  }));
  EXPECT_NEAR(client_x.pointer().second, 300, 2);
  ASSERT_TRUE(eventually([&] {
    server_x.nudge(-300, 0);
    std::this_thread::sleep_for(50ms);
    const int before = server_x.pointer().first;
    server_x.nudge(-30, 0);
    std::this_thread::sleep_for(50ms);
    return server_x.pointer().first <= before - 20;
  })) << "server pointer at " << server_x.pointer().first;
  const auto left_at = client_x.pointer();
  server_x.nudge(-20, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client_x.pointer(), left_at);

  server->stop();
  client->stop();
}

}  // namespace
}  // namespace velto
