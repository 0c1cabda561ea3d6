// The receiving side: own packets, the per-origin order, which content of a packet is written, the
// limits, and that the answer comes before the write, which then runs in order on its own thread.
#include <gtest/gtest.h>

#include "clipboard/receiver.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/clock.hpp"
#include "quic_transport/identity.hpp"
#include "support/log_capture.hpp"

namespace velto::clipboard {
namespace {

using platform::fake::FakeClipboard;

// The text goes both into a plainText format and into the packet's own text field. The format must
// be filled first, because the move afterwards leaves the parameter without a dependable value.
protocol::ClipboardPacket text_packet(std::string text, std::uint64_t sequence, std::string origin = "peer-a") {
  protocol::ClipboardPacket packet;
  packet.protocol = "velto.clipboard.v1";
  packet.origin_id = std::move(origin);
  packet.formats.push_back({"plainText", text, std::nullopt});
  packet.text = std::move(text);
  packet.sequence = sequence;
  return packet;
}

// The receiver is handed the key beside the packet. A packet without formats has none, which
// exempts it from the order check.
ClipboardSequenceKey key_of(const protocol::ClipboardPacket& p) {
  if (p.formats.empty()) return std::nullopt;
  return std::make_pair(p.origin_id, p.sequence);
}

// The receiver is built from the three members above it, so it must stay declared last: it is then
// constructed after them and destroyed before them, while its writing thread may still need them.
struct Harness {
  FakeClipboard clipboard;
  ClipboardSharedState shared;
  platform::fake::FakeClock clock;
  ClipboardReceiver receiver{clipboard, shared, clock};
  bool receive(const protocol::ClipboardPacket& p) {
    const bool accepted = receiver.receive_clipboard_packet(p, key_of(p), "peer-self");
    // The answer comes before the write. Without this wait, a test reading the clipboard next
    // could still see the old content.
    receiver.wait_idle();
    return accepted;
  }
  std::optional<std::string> text() const { return clipboard.contents().text; }
};

TEST(ClipboardReceiver, AcceptsOnlyNewerSequencesPerOrigin) {
  Harness h;
  struct Step {
    protocol::ClipboardPacket packet;
    bool accepted;
    std::optional<std::string> clipboard;
  };
  // Its number 5 is below the 10 already seen from peer-a, so it would be refused if it were
  // checked.
  auto no_formats = text_packet("bare", 5);
  no_formats.formats.clear();
  const std::vector<Step> steps{
      {text_packet("one", 10), true, "one"},
      {text_packet("same number", 10), false, "one"},
      {text_packet("older", 9), false, "one"},
      {text_packet("other origin", 1, "peer-b"), true, "other origin"},
      {no_formats, true, "bare"},  // no sequence key: not checked, not recorded
      {text_packet("newer", 11), true, "newer"},
      {text_packet("own", 1, "peer-self"), true, "newer"},  // own packet: answered, not written
  };
  for (const auto& step : steps) {
    EXPECT_EQ(h.receive(step.packet), step.accepted) << step.packet.text;
    EXPECT_EQ(h.text(), step.clipboard) << step.packet.text;
  }
  // Each origin keeps its highest accepted number: peer-a went from 10 to 11. The refused 9, the
  // bare packet's 5 and the own packet from peer-self leave no trace.
  const auto table = h.shared.sequences.copy();
  EXPECT_EQ(table, (std::map<std::string, std::uint64_t>{{"peer-a", 11}, {"peer-b", 1}}));
  // A restarted sender numbers from its new start time, above the old numbers.
  EXPECT_TRUE(h.receive(text_packet("after restart", 1'700'000'000'001)));
}

TEST(ClipboardReceiver, WritesTheFirstUsableContent) {
  const std::string four = transport::encode_base64(std::vector<std::uint8_t>{1, 2, 3, 4});
  const protocol::ClipboardImage image{1, 1, four};
  // The only format is empty, so the choice falls through to the packet's text field.
  auto empty_text_format = text_packet("packet text", 1);
  empty_text_format.formats = {{"plainText", "", std::nullopt}};
  // The first format names an image but carries none, and the second is passed over because kinds
  // are compared with their case. That leaves the packet's own image field.
  auto image_without_pixels = text_packet("", 2);
  image_without_pixels.formats = {{"imageRgba", "", std::nullopt}, {"PlainText", "wrong case", std::nullopt}};
  image_without_pixels.image = image;
  // Both formats are usable, so the order in the list decides and the image wins.
  auto two_formats = text_packet("", 3);
  two_formats.formats = {{"imageRgba", "", image}, {"plainText", "second", std::nullopt}};
  auto nothing = text_packet("", 4);
  nothing.formats = {{"plainText", "", std::nullopt}};

  EXPECT_EQ(clipboard_packet_content(empty_text_format), ClipboardContent(std::string("packet text")));
  EXPECT_EQ(clipboard_packet_content(image_without_pixels), ClipboardContent(image));
  EXPECT_EQ(clipboard_packet_content(two_formats), ClipboardContent(image));
  EXPECT_FALSE(clipboard_packet_content(nothing));

  Harness h;
  EXPECT_TRUE(h.receive(empty_text_format));
  EXPECT_EQ(h.text(), "packet text");
  EXPECT_TRUE(h.receive(image_without_pixels));
  EXPECT_EQ(platform::decode_png(*h.clipboard.contents().png)->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The numbers rise with each packet received here, so this refusal and the next come from the
  // content and not from the sequence check.
  EXPECT_FALSE(h.receive(nothing));
  EXPECT_FALSE(h.receive(text_packet(std::string(262'145, 'x'), 5)));
  EXPECT_TRUE(h.receive(text_packet(std::string(262'144, 'x'), 6)));
}

TEST(ClipboardReceiver, RecordsWhatItWritesForTheWatcher) {
  Harness h;
  ASSERT_TRUE(h.receive(text_packet("hello", 1)));
  EXPECT_EQ(h.shared.written_fingerprint.copy(), "text:hello");
  // No time passes on the fake clock between the write and this line, so the deadline can be
  // compared exactly.
  EXPECT_EQ(h.shared.echo_deadline.copy(), h.clock.monotonic() + std::chrono::milliseconds(1200));
  // An image's fingerprint is made while its pixels are decoded: the same text as made from the
  // base64 alone. A write that fails at first is made again from the packet's pixels.
  std::vector<std::uint8_t> pixels(3 * 2 * 4);
  // The cast keeps the product modulo 256, for example 7 * 41 = 287 becomes 31. All 24 bytes
  // differ, so a misplaced byte cannot go unnoticed.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 41);
  const protocol::ClipboardImage image{3, 2, transport::encode_base64(pixels)};
  auto packet = text_packet("", 2);
  packet.formats = {{"imageRgba", "", image}};
  // Two attempts fail and the third succeeds, hence the difference of 3 below.
  h.clipboard.hold(2);
  const int writes_before = h.clipboard.writes();
  ASSERT_TRUE(h.receive(packet));
  EXPECT_EQ(h.clipboard.writes() - writes_before, 3);
  EXPECT_EQ(platform::decode_png(*h.clipboard.contents().png)->rgba, pixels);
  EXPECT_EQ(h.shared.written_fingerprint.copy(), protocol::clipboard_image_fingerprint(image));
}

TEST(ClipboardReceiver, RefusesPixelsThatCannotBeWrittenBeforeAnswering) {
  // Four bytes of pixels, as "AQIDBA==" holds them.
  const struct {
    std::uint32_t width;
    const char* base64;
    const char* logged;
  } cases[] = {
      {2, "AQIDBA==", "clipboard image has invalid dimensions"},
      {1, "AQ!DBA==", "failed to decode clipboard image: invalid symbol at offset 2"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged by an earlier one from satisfying the check.
    // It is declared before the harness so that it outlives the receiver.
    test::LogCapture log;
    Harness h;
    auto packet = text_packet("", 1);
    packet.formats = {{"imageRgba", "", protocol::ClipboardImage{c.width, 1, c.base64}}};
    EXPECT_FALSE(h.receive(packet)) << c.logged;
    EXPECT_TRUE(log.contains(std::string("clipboard receive write failed: ") + c.logged)) << c.logged;
    EXPECT_EQ(h.clipboard.writes(), 0);
    // A refused packet does not use up its number, and no fingerprint is left that would make the
    // watcher skip a later copy.
    EXPECT_TRUE(h.shared.sequences.copy().empty());
    EXPECT_FALSE(h.shared.written_fingerprint.copy());
  }
}

TEST(ClipboardReceiver, AnswersBeforeTheWriteAndLogsAWriteThatFailsAfterwards) {
  test::LogCapture log;
  Harness h;
  h.clipboard.hold(5);  // every attempt fails, which takes 120 ms of waits
  // Called directly rather than through the harness, to take the answer without waiting for the
  // write. It is true although the write is going to fail.
  EXPECT_TRUE(h.receiver.receive_clipboard_packet(text_packet("held", 1), key_of(text_packet("held", 1)), "peer-self"));
  h.receiver.wait_idle();
  EXPECT_EQ(h.clipboard.writes(), 5);
  EXPECT_TRUE(log.contains("clipboard receive write failed: failed to write clipboard text: " +
                           std::string(platform::kClipboardOccupied)));
  EXPECT_FALSE(h.shared.written_fingerprint.copy());  // nothing to suppress

  // Writes run in the order their packets were accepted.
  for (std::uint64_t i = 2; i < 6; ++i) {
    // Nothing is awaited between these four packets, so writes can queue up. The clipboard ends on
    // "n5" only if the last accepted packet is also written last.
    EXPECT_TRUE(h.receiver.receive_clipboard_packet(text_packet("n" + std::to_string(i), i),
                                                    std::make_pair(std::string("peer-a"), i), "peer-self"));
  }
  h.receiver.wait_idle();
  EXPECT_EQ(h.text(), "n5");
}

}  // namespace
}  // namespace velto::clipboard
