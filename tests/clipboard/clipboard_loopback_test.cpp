// Two machines in one process: each with its own Xvfb, X11 clipboard, watcher and receiving side,
// talking QUIC on loopback. What is copied on the server is pasteable on the client, text and a
// 4K image, the image arrives once, and nothing echoes back to the server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "clipboard/receiver.hpp"
#include "clipboard/sender.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "support/skip.hpp"
#include "support/xvfb.hpp"
#include "transport/loopback_fixture.hpp"
#include "support/x11_clients.hpp"

namespace velto::clipboard {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::eventually;

// One machine: its display, clipboard, shared state, receiver and the packets it accepted.
struct Machine {
  explicit Machine(std::string name) : id(std::move(name)) {}
  std::string id;
  test::Xvfb xvfb{320, 240};
  std::unique_ptr<platform::ClipboardFacility> clipboard = platform::x11::make_x11_clipboard(xvfb.display());
  ClipboardSharedState shared;
  ClipboardReceiver receiver{*clipboard, shared};
  std::atomic<std::uint64_t> transport_packets{0}, clipboard_packets{0};
  std::atomic<int> received{0};
  test::Peer peer;
  std::unique_ptr<ClipboardSync> sync;
  std::mutex focus_mutex;
  std::optional<input::FocusPeer> focus;

  void start_transport() {
    *peer.decide = [this](const transport::Payload& payload) {
      auto packet = protocol::deserialize_clipboard_packet(payload);
      if (!packet) return false;
      ++received;
      ClipboardSequenceKey key;
      if (!packet->formats.empty()) key = std::make_pair(packet->origin_id, packet->sequence);
      return receiver.receive_clipboard_packet(std::move(*packet), key, id);
    };
    // A 4K image is one 44 MB message: give its send room on a slow (sanitizer) build, so that
    // "sent once" does not hang on the machine's speed.
    auto settings = test::quick_settings();
    settings.stream_send_timeout = 120s;
    settings.ack_timeout = 10s;
    peer.start(0, settings);
  }
  void watch(const Machine& other) {
    focus = input::FocusPeer{other.id, other.peer.as_peer().address, other.peer.as_peer().transportPublicKey,
                             "cluster", "secret", 1};
    ClipboardSenderSettings settings{
        id,
        peer.handle.transportPublicKey(),
        [this](const transport::TransportPeer& to, transport::Payload payload) {
          return transport::send_stream_payload(peer.handle, to, std::move(payload));
        },
        [this] {
          std::lock_guard lock(focus_mutex);
          return focus;
        },
        {},
        shared,
        transport_packets,
        clipboard_packets,
        platform::system_clock()};
    sync = std::make_unique<ClipboardSync>(std::move(settings), *clipboard, std::make_shared<std::atomic<bool>>(false));
  }
};

class ClipboardLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.xvfb.running() || !client.xvfb.running()) VELTO_SKIP_WITHOUT_FIXTURE("Xvfb did not start");
    if (system("command -v xclip >/dev/null") != 0) VELTO_SKIP_WITHOUT_FIXTURE("xclip is not installed");
    server.start_transport();
    client.start_transport();
    server.watch(client);
    client.watch(server);
  }
  void TearDown() override {
    server.sync.reset();
    client.sync.reset();
  }
  // What the client's clipboard gives another program for `target`.
  test::Bytes paste_on_client(const std::string& target) {
    Child reader({"xclip", "-selection", "clipboard", "-o", "-t", target}, client.xvfb.display(), "",
                 (dir.path() / "paste").string());
    if (reader.wait(30s) != 0) return {};
    return test::read_file(dir.path() / "paste");
  }

  Machine server{"peer-server"};
  Machine client{"peer-client"};
  test::TempDir dir;
};

TEST_F(ClipboardLoopbackTest, CopyOnTheServerIsPasteableOnTheClientOnceAndNeverEchoes) {
  const std::string text = "from the server: 你好 👋";
  test::write_file(dir.path() / "text", test::Bytes(text.begin(), text.end()));
  Child copy_text({"xclip", "-quiet", "-selection", "clipboard", "-i"}, server.xvfb.display(),
                  (dir.path() / "text").string(), "");
  ASSERT_TRUE(eventually([&] { return paste_on_client("UTF8_STRING") == test::Bytes(text.begin(), text.end()); }, 30s));

  const platform::RgbaImage image = test::noise_4k(3);
  test::write_file(dir.path() / "shot.png", *platform::encode_png(image));
  const int before = client.received.load();
  Child copy_image({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"}, server.xvfb.display(),
                   (dir.path() / "shot.png").string(), "");
  std::optional<platform::RgbaImage> pasted;
  ASSERT_TRUE(eventually([&] {
    auto decoded = platform::decode_png(paste_on_client("image/png"));
    if (decoded) pasted = std::move(*decoded);
    return decoded.ok();
  }, 60s));
  EXPECT_TRUE(*pasted == image);
  // Well past the 2 s retry: the image was accepted at the first try and not sent again.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(client.received.load() - before, 1);
  EXPECT_EQ(server.clipboard_packets.load(), 2u);
  // The client's watcher saw both contents and sent neither back.
  EXPECT_EQ(server.received.load(), 0);
}

}  // namespace
}  // namespace velto::clipboard
