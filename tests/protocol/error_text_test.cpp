// Decoder error texts reach logs and status files, so they stay UTF-8 whatever bytes the message
// carried.
#include <gtest/gtest.h>

#include <random>

#include "common/utf8.hpp"
#include "protocol/protocol.hpp"
#include "sample_records.hpp"
#include "wire_bytes.hpp"

namespace velto::protocol {
namespace {

using test::wire;

// lossy_utf8 puts replacement characters in place of invalid bytes, so the two strings are equal
// only when there was nothing to replace.
bool valid_utf8(const std::string& text) { return lossy_utf8(text) == text; }

TEST(ErrorTexts, InvalidBytesOfTheMessageBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    test::Bytes bytes;
    std::string error;
  };
  // In the first row a3 announces a three-byte string, ff fe k: the two bad bytes turn into one
  // U+FFFD each and the k survives. In the second, c3 would open a two-byte sequence but 28 cannot
  // continue it, so c3 alone is replaced and 28 stays as an opening parenthesis.
  const std::vector<Case> cases = {
      {"tag name", wire({"82 a4 'type", "a3 ff fe 'k", "a4 'down", "c3"}),
       "unknown variant `\xEF\xBF\xBD\xEF\xBF\xBDk`, expected one of `mouseMove`, `mouseButton`, `scroll`, `key`, "
       "`releaseAll`, `secureAttention`"},
      {"string where a number belongs", wire({"83 a4 'type", "a3 'key", "a8 'key_code", "a2 c3 28", "a4 'down", "c3"}),
       "invalid type: string \"\xEF\xBF\xBD(\", expected u16"},
  };
  for (const auto& c : cases) {
    auto decoded = deserialize_input_command(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(ErrorTexts, MutatedMessagesGiveOnlyUtf8Errors) {
  std::vector<test::Bytes> seeds = {encode(test::sample_clipboard_packet()).value(),
                                    encode(test::sample_file_packet("start", 10)).value(),
                                    encode(test::sample_drag_control_packet("start")).value(),
                                    encode(DiscoveryPacket{"velto-lan-v1", "announce", test::sample_peer(), {}, {}, {}, {}}).value()};
  // The fixed generator seed gives the same mutations on each run, so a failure can be repeated.
  // With four messages to start from, each is mutated 10,000 times.
  std::mt19937 random(1234);
  int failures = 0;
  for (int round = 0; round < 40'000; ++round) {
    test::Bytes bytes = seeds[round % seeds.size()];
    for (int flips = 1 + random() % 4; flips > 0; --flips) {
      bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    }
    std::vector<std::string> errors;
    if (auto r = deserialize_clipboard_packet(bytes); !r) errors.push_back(r.error());
    if (auto r = deserialize_file_transfer_packet(bytes); !r) errors.push_back(r.error());
    if (auto r = deserialize_drag_control_packet(bytes); !r) errors.push_back(r.error());
    if (auto r = deserialize_discovery_packet(bytes); !r) errors.push_back(r.error());
    if (auto r = deserialize_input_command(bytes); !r) errors.push_back(r.error());
    for (const auto& error : errors) {
      // The && counts only invalid texts, and the first three are printed; later ones just raise
      // the total that the last check compares with zero.
      if (!valid_utf8(error) && ++failures <= 3) ADD_FAILURE() << error;
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velto::protocol
