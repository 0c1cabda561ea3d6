// The clipboard handler the runtime gives the stream dispatch: an accepted message reaches this
// machine's clipboard and is recorded for the watcher; this machine's own message is answered but
// not written.
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/clipboard.hpp"
#include "runtime/clipboard_runtime.hpp"

namespace velto::runtime {
namespace {

TEST(ClipboardRuntime, HandsAcceptedMessagesToTheClipboardWithTheLocalPeerId) {
  auto* clipboard = new platform::fake::FakeClipboard;
  int opened = 0;
  auto parts = std::make_shared<ClipboardParts>([&] {
    ++opened;
    return std::unique_ptr<platform::ClipboardFacility>(clipboard);
  });
  RuntimeServices services;
  use_clipboard_parts(services, parts);
  ASSERT_TRUE(services.content.clipboard);
  ASSERT_TRUE(services.start_clipboard_thread);

  protocol::ClipboardPacket packet;
  packet.protocol = "velto.clipboard.v1";
  packet.origin_id = "peer-self";
  packet.formats = {{"plainText", "hi", std::nullopt}};
  packet.text = "hi";
  packet.sequence = 7;
  EXPECT_TRUE(services.content.clipboard(packet, std::make_pair(packet.origin_id, packet.sequence), "peer-self"));
  packet.origin_id = "peer-other";
  EXPECT_TRUE(services.content.clipboard(packet, std::make_pair(packet.origin_id, packet.sequence), "peer-self"));
  for (int i = 0; i < 200 && clipboard->contents().text != "hi"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clipboard->contents().text, "hi");
  EXPECT_EQ(clipboard->writes(), 1);  // the own message was not written
  EXPECT_EQ(parts->shared().written_fingerprint.copy(), "text:hi");
  EXPECT_EQ(parts->shared().sequences.copy(), (std::map<std::string, std::uint64_t>{{"peer-other", 7}}));
  EXPECT_FALSE(services.content.clipboard(packet, std::make_pair(packet.origin_id, packet.sequence), "peer-self"));
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace velto::runtime
