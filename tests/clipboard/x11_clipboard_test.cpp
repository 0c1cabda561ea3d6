// The CLIPBOARD selection on a private Xvfb against xclip, a second connection of our own and an
// owner that never answers: exact text and 3840x2160 images both ways (INCR above the request
// size), owner changes, and the time-out.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "clipboard/content.hpp"
#include "clipboard/sender.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "quic_transport/identity.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "support/x11_clients.hpp"

namespace velto::platform::x11 {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::eventually;
using test::noise_4k;
using test::read_file;
using test::write_file;
using Bytes = std::vector<std::uint8_t>;

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new test::Xvfb(640, 480); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->running()) VELTO_SKIP_WITHOUT_FIXTURE("Xvfb did not start");
    if (system("command -v xclip >/dev/null") != 0) VELTO_SKIP_WITHOUT_FIXTURE("xclip is not installed");
  }
  std::string display() const { return xvfb_->display(); }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  static test::Xvfb* xvfb_;
  test::TempDir dir_;
};
test::Xvfb* X11ClipboardTest::xvfb_ = nullptr;

// An owner without TARGETS that answers every other target with its one format, as old clients do.
class OneFormatOwner {
 public:
  OneFormatOwner(const std::string& display, const char* type, Bytes bytes) : bytes_(std::move(bytes)) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    type_ = XInternAtom(display_, type, False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::jthread([this](std::stop_token token) { serve(token); });
  }
  ~OneFormatOwner() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool started() const { return display_ != nullptr; }

 private:
  void serve(const std::stop_token& token) {
    while (!token.stop_requested()) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);  // and looks at the stop request
    }
  }
  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection = {SelectionNotify, 0, True, request.display, request.requestor, request.selection,
                        request.target, None, request.time};
    if (request.target != targets_) {
      reply.xselection.property = request.property;
      XChangeProperty(display_, request.requestor, request.property, type_, 8, PropModeReplace, bytes_.data(),
                      static_cast<int>(bytes_.size()));
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Bytes bytes_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom type_ = None, targets_ = None;
  std::jthread thread_;
};

// The facility with every text read through it kept, so that a test can await a read.
class RecordingClipboard final : public ClipboardFacility {
 public:
  explicit RecordingClipboard(ClipboardFacility& inner)
      : inner_(inner), changes_(inner.on_change([this] { tell_changed(); })) {}
  ClipboardOffer offered() override { return inner_.offered(); }
  Result<std::string> read_text() override {
    auto text = inner_.read_text();
    if (text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(*text);
    }
    return text;
  }
  Status write_text(std::string_view text) override { return inner_.write_text(text); }
  Result<RgbaImage> read_image() override { return inner_.read_image(); }
  Status write_image(RgbaImage image) override { return inner_.write_image(std::move(image)); }
  Result<Bytes> read_bitmap(std::size_t max_bytes) override { return inner_.read_bitmap(max_bytes); }
  std::uint64_t generation() override { return inner_.generation(); }
  bool reports_changes() const override { return inner_.reports_changes(); }
  bool has_read(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }

 private:
  ClipboardFacility& inner_;
  ChangeListeners::Subscription changes_;
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

TEST_F(X11ClipboardTest, ReadsExactlyWhatAnotherClientOwnsAndSeesEachOwnerChange) {
  auto clipboard = make_x11_clipboard(display());
  const std::string text = "Grüße, 世界 — 剪贴板 ✓ 🎉👩‍💻";
  write_file(file("text"), Bytes(text.begin(), text.end()));
  const auto before = clipboard->generation();
  Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i"}, display(), file("text"), "");
  ASSERT_TRUE(eventually([&] { return clipboard->generation() != before; }));
  ASSERT_TRUE(eventually([&] { return clipboard->read_text().value_or("") == text; }));
  EXPECT_EQ(clipboard::read_clipboard_content(*clipboard), clipboard::ClipboardContent(text));

  // A 4K PNG: xclip hands it over through INCR.
  const RgbaImage image = noise_4k(1);
  write_file(file("shot.png"), *encode_png(image));
  const auto text_generation = clipboard->generation();
  Child image_owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"}, display(),
                    file("shot.png"), "");
  ASSERT_TRUE(eventually([&] { return clipboard->generation() != text_generation; }));
  EXPECT_EQ(owner.wait(5s), 0);  // the text owner lost the clipboard and ended
  std::optional<clipboard::ClipboardContent> content;
  ASSERT_TRUE(eventually([&] { return (content = clipboard::read_clipboard_content(*clipboard)).has_value(); }));
  const auto* read = std::get_if<protocol::ClipboardImage>(&*content);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->width, 3840u);
  EXPECT_EQ(read->height, 2160u);
  EXPECT_TRUE(read->rgba_base64 == transport::encode_base64(image.rgba));
}

TEST_F(X11ClipboardTest, AnotherClientReadsExactlyWhatWeWrite) {
  auto clipboard = make_x11_clipboard(display());
  const std::string text = "ascii, Latin-1 é, 中文 and 😀";
  ASSERT_TRUE(clipboard::write_clipboard_text(*clipboard, text));
  struct Target {
    const char* name;
    Bytes expected;
  };
  std::string latin1 = "ascii, Latin-1 \xe9, ?? and ?";
  for (const auto& [target, expected] : std::vector<Target>{{"UTF8_STRING", Bytes(text.begin(), text.end())},
                                                            {"text/plain;charset=utf-8", Bytes(text.begin(), text.end())},
                                                            {"STRING", Bytes(latin1.begin(), latin1.end())}}) {
    Child reader({"xclip", "-selection", "clipboard", "-o", "-t", target}, display(), "", file("out"));
    ASSERT_EQ(reader.wait(10s), 0) << target;
    EXPECT_EQ(read_file(file("out")), expected) << target;
  }
  {
    Child reader({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, display(), "", file("targets"));
    ASSERT_EQ(reader.wait(10s), 0);
    const auto listed = read_file(file("targets"));
    const std::string names(listed.begin(), listed.end());
    for (const char* name : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "STRING", "text/plain;charset=utf-8"})
      EXPECT_NE(names.find(name), std::string::npos) << name;
  }

  // A 4K image: far above the request size, so it goes through INCR, as PNG and as BMP.
  const RgbaImage image = noise_4k(2);
  ASSERT_TRUE(clipboard->write_image(image));
  {
    Child reader({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, display(), "", file("out.png"));
    ASSERT_EQ(reader.wait(30s), 0);
    auto decoded = decode_png(read_file(file("out.png")));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(*decoded == image);
  }
  {
    Child reader({"xclip", "-selection", "clipboard", "-o", "-t", "image/bmp"}, display(), "", file("out.bmp"));
    ASSERT_EQ(reader.wait(30s), 0);
    const Bytes bmp = read_file(file("out.bmp"));
    auto dib = dib_of_bmp_file(bmp);
    ASSERT_TRUE(dib);
    auto decoded = decode_dib(*dib);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(*decoded == image);
  }
  // A second connection of our own reads it through INCR as well.
  auto other = make_x11_clipboard(display());
  auto again = other->read_image();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == image);
  // Reading back our own content needs no round trip and gives the same pixels.
  EXPECT_TRUE(*clipboard->read_image() == image);

  // Taking the clipboard away is seen as a change, and our content is gone.
  const auto owned = clipboard->generation();
  ASSERT_TRUE(other->write_text("taken"));
  EXPECT_TRUE(eventually([&] { return clipboard->generation() != owned; }));
  EXPECT_EQ(clipboard->read_text().value_or(""), "taken");
}

// The type of the answer decides what it is: PNG bytes given for a text target are no text, and
// Latin-1 becomes UTF-8.
// Its connection killed alone (XKillClient) while the display lives: meanwhile calls fail at once,
// and a new connection takes over, serving what it is given again.
TEST_F(X11ClipboardTest, ItsConnectionKilledAloneIsOpenedAgain) {
  auto clipboard = make_x11_clipboard(display());
  ASSERT_TRUE(clipboard->write_text("before the cut"));
  Display* killer = XOpenDisplay(display().c_str());
  ASSERT_NE(killer, nullptr);
  const Window owner = XGetSelectionOwner(killer, XInternAtom(killer, "CLIPBOARD", False));
  ASSERT_NE(owner, static_cast<Window>(None));
  XKillClient(killer, owner);
  XSync(killer, False);
  EXPECT_TRUE(eventually([&] { return XGetSelectionOwner(killer, XInternAtom(killer, "CLIPBOARD", False)) == None; }, 5s));
  EXPECT_TRUE(eventually([&] { return clipboard->write_text("after the cut").ok(); }, 10s));
  auto reader = make_x11_clipboard(display());
  EXPECT_EQ(reader->read_text().value_or("(nothing)"), "after the cut");
  XCloseDisplay(killer);
}

TEST_F(X11ClipboardTest, TextIsReadOnlyFromAnswersOfATextType) {
  auto clipboard = make_x11_clipboard(display());
  const Bytes png = *encode_png(RgbaImage{2, 1, Bytes(8, 0xfe)});
  struct Case {
    const char* type;
    Bytes bytes;
    Result<std::string> expected;
  };
  const std::vector<Case> cases{
      {"image/png", png, fail(std::string(kClipboardNotAvailable))},
      {"STRING", Bytes{'c', 'a', 'f', 0xe9}, std::string("café")},
      {"UTF8_STRING", Bytes{'c', 'a', 'f', 0xc3, 0xa9}, std::string("café")},
  };
  for (const auto& c : cases) {
    OneFormatOwner owner(display(), c.type, c.bytes);
    ASSERT_TRUE(owner.started());
    const auto text = clipboard->read_text();
    ASSERT_EQ(text.ok(), c.expected.ok()) << c.type;
    if (text) {
      EXPECT_EQ(*text, *c.expected) << c.type;
    } else {
      EXPECT_EQ(text.error(), c.expected.error()) << c.type;
    }
  }
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersTimesOut) {
  Display* silent = XOpenDisplay(display().c_str());
  ASSERT_NE(silent, nullptr);
  const Window window = XCreateSimpleWindow(silent, XDefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);

  auto clipboard = make_x11_clipboard(display(), {std::chrono::milliseconds(300)});
  auto text = clipboard::read_clipboard_text(*clipboard);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "failed to read clipboard text: " + std::string(kClipboardOccupied));
  EXPECT_FALSE(clipboard::read_clipboard_content(*clipboard));
  // It keeps answering for its own content while it waits: a write still takes the clipboard.
  ASSERT_TRUE(clipboard->write_text("back"));
  EXPECT_EQ(clipboard->read_text().value_or(""), "back");
  XCloseDisplay(silent);
}

// Thread switches of this process's other threads: the facility's and the watcher's.
long background_switches() {
  long total = 0;
  const auto main_task = std::filesystem::path("/proc/self/task") / std::to_string(getpid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path() == main_task) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The watcher on the X clipboard: it wakes when another client takes the clipboard (text and
// image), skips the echo of what was just received, tries a refused content again after 2 s, and
// sleeps while nothing changes.
TEST_F(X11ClipboardTest, TheWatcherWakesOnOwnerChangesOnly) {
  using Clock = std::chrono::steady_clock;
  auto x11 = make_x11_clipboard(display());
  RecordingClipboard recorder(*x11);
  ClipboardFacility* clipboard = &recorder;
  clipboard::ClipboardSharedState shared;
  std::atomic<std::uint64_t> transport_packets{0}, clipboard_packets{0};
  input::FocusPeerSlot focus;
  focus.set(input::FocusPeer{"dev-a", "198.51.100.7:4243", "KEY-A", "cluster", "secret", 1});
  std::mutex mutex;
  std::vector<std::pair<std::string, Clock::time_point>> sent;  // fingerprints as they were sent
  std::atomic<bool> refuse{false};
  auto fingerprints = [&] {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [fingerprint, at] : sent) out.push_back(fingerprint);
    return out;
  };
  clipboard::ClipboardSync sync(
      clipboard::ClipboardSenderSettings{
          "peer-self", "MY-KEY",
          [&](const transport::TransportPeer&, transport::Payload payload) {
            auto packet = protocol::deserialize_clipboard_packet(payload);
            // The receiver's reader: a packet it refuses is a fault of the sender.
            if (!packet) ADD_FAILURE() << "a sent packet does not decode: " << packet.error();
            std::lock_guard lock(mutex);
            sent.emplace_back(packet ? packet->signature : "undecodable: " + packet.error(), Clock::now());
            return refuse ? Status(fail("QUIC stream receiver rejected payload: reject")) : Status(success());
          },
          [&] { return focus.copy(); },
          [&](std::function<void()> listener) { return focus.on_change(std::move(listener)); }, shared,
          transport_packets, clipboard_packets, platform::system_clock()},
      *clipboard, std::make_shared<std::atomic<bool>>(false));
  auto own = [&](const std::string& text) {
    write_file(file("text"), Bytes(text.begin(), text.end()));
    return std::make_unique<Child>(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"},
                                   display(), file("text"), "");
  };

  auto owner = own("first");
  ASSERT_TRUE(eventually([&] { return fingerprints() == std::vector<std::string>{"text:first"}; }));
  // A change seen within the 150 ms spacing of reads leaves one pass to come: await a quiet spell.
  ASSERT_TRUE(test::goes_quiet([&] { return sync.passes(); }, 300ms));
  const auto passes = sync.passes();
  const long switches = background_switches();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sync.passes(), passes);
  EXPECT_LT(background_switches() - switches, 5);  // a loop would switch dozens of times

  // An image owner.
  const RgbaImage image{64, 32, Bytes(64 * 32 * 4, 0x7c)};
  write_file(file("shot.png"), *encode_png(image));
  owner = std::make_unique<Child>(
      std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"}, display(),
      file("shot.png"), "");
  const std::string image_key =
      clipboard::clipboard_content_key(protocol::ClipboardImage{64, 32, transport::encode_base64(image.rgba)});
  ASSERT_TRUE(eventually([&] { return fingerprints().size() == 2; }));
  EXPECT_EQ(fingerprints().back(), image_key);

  // What the receiving side just wrote is not sent back; the next copy is.
  shared.written_fingerprint.set("text:from the peer");
  shared.echo_deadline.set(platform::system_clock().monotonic() + clipboard::kEchoWindow);
  owner = own("from the peer");
  ASSERT_TRUE(eventually([&] { return recorder.has_read("from the peer"); }));
  owner = own("mine");
  ASSERT_TRUE(eventually([&] { return fingerprints().size() == 3; }));
  EXPECT_EQ(fingerprints().back(), "text:mine");

  // A refused content is sent again 2 s later, with no change of the clipboard.
  refuse = true;
  owner = own("refused");
  ASSERT_TRUE(eventually([&] { return fingerprints().size() == 5; }, 10s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(sent[3].first, "text:refused");
  EXPECT_EQ(sent[4].first, "text:refused");
  EXPECT_GE(sent[4].second - sent[3].second, 2s);
}

TEST(X11ClipboardNoDisplay, FailsWithTheNotSupportedText) {
  auto clipboard = make_x11_clipboard(":99999");
  EXPECT_EQ(clipboard->read_text().error(), kClipboardNotSupported);
  EXPECT_EQ(clipboard->write_text("x").error(), kClipboardNotSupported);
}

}  // namespace
}  // namespace velto::platform::x11
