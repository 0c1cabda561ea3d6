// The watcher's passes on a fake clock: when it reads, what it sends and what it skips (echo,
// limits, already delivered, recent failure, content just received), and the packet it builds.
#include <gtest/gtest.h>

#include "clipboard/sender.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/clock.hpp"
#include "protocol/channels.hpp"
#include "support/log_capture.hpp"
#include "support/x11_clients.hpp"

namespace velto::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;

input::FocusPeer peer(const std::string& id) {
  return {id, "198.51.100.7:4243", "KEY-" + id, "cluster", "secret", 1};
}

struct Harness {
  platform::fake::FakeClock clock{1'700'000'000'000};
  FakeClipboard clipboard;
  ClipboardSharedState shared;
  std::atomic<std::uint64_t> transport_packets{0}, clipboard_packets{0};
  std::optional<input::FocusPeer> focus = peer("dev-a");
  std::vector<std::pair<transport::TransportPeer, protocol::ClipboardPacket>> sent;
  Status answer;
  ClipboardWatcher watcher{ClipboardSenderSettings{
                               "peer-self", "MY-KEY",
                               [this](const transport::TransportPeer& to, transport::Payload payload) {
                                 sent.emplace_back(to, *protocol::deserialize_clipboard_packet(payload));
                                 return answer;
                               },
                               [this] { return focus; }, {}, shared, transport_packets, clipboard_packets, clock},
                           clipboard};

  void copy(std::string text) { clipboard.place({std::move(text), std::nullopt, std::nullopt}); }
  // One pass after the read interval.
  void poll() {
    clock.advance_ms(150);
    watcher.pass();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.second.text);
    return out;
  }
};

TEST(ClipboardWatcher, ReadsOnlyWithAFocusPeerAndAtMostEvery150ms) {
  Harness h;
  h.focus.reset();
  h.copy("a");
  EXPECT_EQ(h.watcher.pass(), 120ms);  // a focus peer that does not tell its changes is looked at
  EXPECT_EQ(h.clipboard.reads(), 0);
  h.focus = peer("dev-a");
  EXPECT_EQ(h.watcher.pass(), std::nullopt);  // the very next pass reads, then sleeps until a change
  EXPECT_EQ(h.texts(), std::vector<std::string>{"a"});
  h.clock.advance_ms(149);
  h.copy("b");
  EXPECT_EQ(h.watcher.pass(), 1ms);  // a change this soon waits for the rest of the 150 ms
  h.clock.advance_ms(1);
  EXPECT_EQ(h.watcher.pass(), std::nullopt);
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.transport_packets.load(), 2u);
  EXPECT_EQ(h.clipboard_packets.load(), 2u);
}

TEST(ClipboardWatcher, SendsEachContentOncePerPeer) {
  Harness h;
  h.copy("a");
  h.poll();
  h.poll();
  h.copy("b");
  h.poll();
  h.copy("a");
  h.poll();
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"a", "b", "a"}));
  h.focus = peer("dev-b");  // focus moves: the unchanged content goes to the new peer
  h.poll();
  ASSERT_EQ(h.sent.size(), 4u);
  EXPECT_EQ(h.sent.back().first.transportPublicKey, "KEY-dev-b");
  EXPECT_EQ(h.sent.back().second.target_id, "dev-b");
  // Losing and regaining focus makes the next pass read at once.
  h.focus.reset();
  h.watcher.pass();
  h.focus = peer("dev-b");
  h.watcher.pass();
  EXPECT_EQ(h.sent.size(), 4u);  // read, but already delivered
  EXPECT_GE(h.clipboard.reads(), 1);
}

TEST(ClipboardWatcher, BuildsTheTextPacketAndCarriesAnImageOnlyInFormats) {
  Harness h;
  h.copy("héllo 世界");
  h.watcher.pass();
  ASSERT_EQ(h.sent.size(), 1u);
  const auto& [to, text] = h.sent[0];
  EXPECT_EQ(to.address, "198.51.100.7:4243");
  EXPECT_EQ(text.protocol, protocol::kClipboardChannel);
  EXPECT_EQ(text.origin_id, "peer-self");
  EXPECT_EQ(text.origin_transport_public_key, "MY-KEY");
  EXPECT_EQ(text.cluster_id, "cluster");
  EXPECT_EQ(text.pair_secret, "secret");
  EXPECT_EQ(text.signature, "text:héllo 世界");
  EXPECT_EQ(text.sequence, 1'700'000'000'001u);
  ASSERT_EQ(text.formats.size(), 1u);
  EXPECT_EQ(text.formats[0].kind, "plainText");
  EXPECT_EQ(text.formats[0].text, "héllo 世界");
  EXPECT_EQ(text.text, "héllo 世界");
  EXPECT_FALSE(text.image);

  // A 3840x2160 screenshot: carried once it fits one stream message, and is sent once.
  platform::RgbaImage shot{3840, 2160, std::vector<std::uint8_t>(3840u * 2160u * 4u, 0x5a)};
  h.clipboard.place({std::nullopt, *platform::encode_png(shot), std::nullopt});
  h.poll();
  h.poll();
  ASSERT_EQ(h.sent.size(), 2u);
  const auto& image = h.sent[1].second;
  ASSERT_EQ(image.formats.size(), 1u);
  EXPECT_EQ(image.formats[0].kind, "imageRgba");
  ASSERT_TRUE(image.formats[0].image);
  EXPECT_EQ(image.formats[0].image->width, 3840u);
  EXPECT_EQ(image.formats[0].image->rgba_base64.size(), 44'236'800u);
  EXPECT_FALSE(image.image);
  EXPECT_EQ(image.text, "");
  EXPECT_EQ(image.signature, clipboard_content_key(*image.formats[0].image));
  EXPECT_TRUE(protocol::check_clipboard_packet_fits(image));
}

TEST(ClipboardWatcher, SkipsTextOverTheLimitWithoutALogLine) {
  Harness h;
  h.copy(std::string(262'144, 'x'));
  h.poll();
  h.copy(std::string(262'145, 'y'));
  h.poll();
  h.poll();
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].second.text.size(), 262'144u);
}

TEST(ClipboardWatcher, RetriesAFailedContentAfterTwoSecondsAndCountsEveryAttempt) {
  Harness h;
  h.answer = fail("QUIC stream receiver rejected payload: reject");
  h.copy("a");
  h.clock.advance_ms(150);
  EXPECT_EQ(h.watcher.pass(), 2000ms);  // asleep until the retry is due
  h.clock.advance_ms(150);
  EXPECT_EQ(h.watcher.pass(), 1850ms);
  for (int i = 0; i < 11; ++i) h.poll();  // 1.8 s
  EXPECT_EQ(h.sent.size(), 1u);
  h.copy("b");  // a different content goes at once
  h.poll();
  EXPECT_EQ(h.sent.size(), 2u);
  h.copy("a");
  h.clock.advance_ms(2000);
  h.poll();
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(h.clipboard_packets.load(), 0u);
  for (std::size_t i = 0; i < h.sent.size(); ++i) EXPECT_EQ(h.sent[i].second.sequence, 1'700'000'000'001u + i);
  h.answer = success();
  h.clock.advance_ms(2000);
  h.poll();
  h.poll();
  EXPECT_EQ(h.sent.size(), 4u);
  EXPECT_EQ(h.clipboard_packets.load(), 1u);
}

TEST(ClipboardWatcher, NamesAPeerThatRefusesOnceAMinute) {
  Harness h;
  test::LogCapture log;
  const std::string line = "clipboard send failed: 198.51.100.7:4243 refused the clipboard (is clipboard sync off there?)";
  auto refusals = [&] {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message.rfind(line, 0) == 0; });
  };
  h.answer = fail("QUIC stream receiver rejected payload: reject");
  for (int i = 0; i < 20; ++i) {  // a new content every 3 s, each refused
    h.copy("text " + std::to_string(i));
    h.clock.advance_ms(2'850);
    h.poll();
  }
  EXPECT_EQ(h.sent.size(), 20u);
  EXPECT_EQ(refusals(), 1);
  h.clock.advance_ms(3'000);
  h.copy("a minute on");
  h.poll();
  EXPECT_EQ(refusals(), 2);
  h.answer = fail("QUIC stream ack timed out");  // other failures are told each time
  h.copy("late");
  h.poll();
  EXPECT_TRUE(log.contains("clipboard send failed: QUIC stream ack timed out"));
}

TEST(ClipboardWatcher, DoesNotSendBackWhatWasJustReceived) {
  Harness h;
  // Within the echo window.
  h.copy("from peer");
  h.shared.written_fingerprint.set("text:from peer");
  h.shared.echo_deadline.set(h.clock.monotonic() + 1200ms);
  h.poll();
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.shared.written_fingerprint.copy(), "text:from peer");
  // After the window the fingerprint is consumed, and the content counts as delivered.
  h.clock.advance_ms(1200);
  h.poll();
  h.poll();
  EXPECT_TRUE(h.sent.empty());
  EXPECT_FALSE(h.shared.written_fingerprint.copy());

  // Within the window a different content clears it: a later copy of the peer's content is sent.
  h.shared.written_fingerprint.set("text:again");
  h.shared.echo_deadline.set(h.clock.monotonic() + 1200ms);
  h.copy("mine");
  h.poll();
  EXPECT_FALSE(h.shared.written_fingerprint.copy());
  h.copy("again");
  h.poll();
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"mine", "again"}));
}

TEST(ClipboardWatcher, AReadThatOverlapsAReceivedWriteKeepsItsFingerprint) {
  Harness h;
  h.copy("old");
  h.poll();
  // The receiving side records "new" while the old content is being read.
  h.clipboard.during_text_read([&] {
    h.shared.recorded_writes.fetch_add(1);
    h.shared.written_fingerprint.set("text:new");
    h.shared.echo_deadline.set(h.clock.monotonic() + 1200ms);
  });
  h.copy("old");  // read again
  h.poll();
  h.clipboard.during_text_read({});
  EXPECT_EQ(h.shared.written_fingerprint.copy(), "text:new");
  h.copy("new");  // the write lands
  h.poll();
  h.clock.advance_ms(2000);
  h.poll();
  EXPECT_EQ(h.texts(), std::vector<std::string>{"old"});  // "new" is never sent back
}

// The running thread on the fake clipboard and a focus slot that tells its changes: it wakes for a
// new focus peer, a new content and its stop flag, and makes no pass while nothing changes.
TEST(ClipboardSync, SleepsUntilTheClipboardOrTheFocusPeerChanges) {
  FakeClipboard clipboard;
  ClipboardSharedState shared;
  std::atomic<std::uint64_t> transport_packets{0}, clipboard_packets{0};
  input::FocusPeerSlot focus;
  std::mutex mutex;
  std::vector<std::string> sent;
  auto texts = [&] {
    std::lock_guard lock(mutex);
    return sent;
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ClipboardSync sync(ClipboardSenderSettings{"peer-self", "MY-KEY",
                                             [&](const transport::TransportPeer&, transport::Payload payload) {
                                               std::lock_guard lock(mutex);
                                               sent.push_back(protocol::deserialize_clipboard_packet(payload)->text);
                                               return Status(success());
                                             },
                                             [&] { return focus.copy(); },
                                             [&](std::function<void()> listener) { return focus.on_change(std::move(listener)); },
                                             shared, transport_packets, clipboard_packets, platform::system_clock()},
                     clipboard, stop);
  ASSERT_TRUE(test::eventually([&] { return sync.passes() == 1; }));
  clipboard.place({std::string("a"), std::nullopt, std::nullopt});
  ASSERT_TRUE(test::eventually([&] { return sync.passes() == 2; }));  // woken by the change
  const auto idle = sync.passes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sync.passes(), idle);  // no focus peer: asleep
  EXPECT_EQ(clipboard.reads(), 0);

  focus.set(peer("dev-a"));
  ASSERT_TRUE(test::eventually([&] { return texts() == std::vector<std::string>{"a"}; }));
  clipboard.place({std::string("b"), std::nullopt, std::nullopt});
  ASSERT_TRUE(test::eventually([&] { return texts().size() == 2; }));
  EXPECT_EQ(texts().back(), "b");
  // A change seen within the 150 ms spacing of reads leaves one pass to come: await a quiet spell.
  ASSERT_TRUE(test::goes_quiet([&] { return sync.passes(); }, 200ms));
  const auto watching = sync.passes();
  const int reads = clipboard.reads();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sync.passes(), watching);  // a focus peer, an unchanged clipboard: asleep as well
  EXPECT_EQ(clipboard.reads(), reads);

  stop->store(true);
  sync.wake();
  EXPECT_TRUE(test::eventually([&] { return sync.finished(); }));
}

}  // namespace
}  // namespace velto::clipboard
