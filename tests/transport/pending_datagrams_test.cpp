// The queue of datagrams that wait for their connection: order, the identity first, what gives
// way past the limit and what is too old.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic_transport/pending_datagrams.hpp"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using Clock = PendingDatagrams::Clock;

// One datagram pushed: its text, kind ('m' a move, 'k' a key, 'i' an identifying key, 'I' an
// identifying move) and when, in ms from the start.
struct Push {
  std::string text;
  char kind;
  int at_ms;
};

TEST(PendingDatagrams, KeepOrderPutTheIdentityFirstAndDropOnlyMovesOrTheOld) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Push> pushes;
    int take_at_ms;
    std::vector<std::string> sent;
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {"in order", 8, {{"a", 'm', 0}, {"b", 'k', 1}, {"c", 'm', 2}}, 10, {"a", "b", "c"}, 0},
      {"the identity goes ahead", 8, {{"a", 'k', 0}, {"b", 'm', 1}, {"c", 'i', 2}, {"d", 'k', 3}}, 10,
       {"c", "a", "b", "d"}, 0},
      {"only the first identity goes ahead", 8, {{"a", 'i', 0}, {"b", 'k', 1}, {"c", 'I', 2}}, 10, {"a", "b", "c"}, 0},
      {"full: the oldest move gives way", 3, {{"k1", 'k', 0}, {"m1", 'm', 1}, {"m2", 'm', 2}, {"k2", 'k', 3}}, 10,
       {"k1", "m2", "k2"}, 1},
      {"full of keys: the new one is dropped", 2, {{"k1", 'k', 0}, {"k2", 'k', 1}, {"k3", 'k', 2}}, 10,
       {"k1", "k2"}, 1},
      {"an identifying move stays", 2, {{"k1", 'k', 0}, {"id", 'I', 1}, {"m", 'm', 2}}, 10, {"id", "k1"}, 1},
      {"two seconds old is still sent", 8, {{"a", 'k', 0}, {"b", 'k', 1000}}, 2000, {"a", "b"}, 0},
      {"older is dropped", 8, {{"a", 'k', 0}, {"b", 'k', 1000}}, 2001, {"b"}, 1},
      {"the old make room first", 2, {{"a", 'k', 0}, {"b", 'k', 100}, {"c", 'k', 2050}}, 2060, {"b", "c"}, 1},
  };
  for (const auto& c : cases) {
    const Clock::time_point start{};
    PendingDatagrams pending(c.limit, 2000ms);
    for (const auto& p : c.pushes) {
      const DatagramTraits traits{.replaceable = p.kind == 'm' || p.kind == 'I',
                                  .identifies = p.kind == 'i' || p.kind == 'I'};
      pending.push(Payload(p.text.begin(), p.text.end()), traits, start + std::chrono::milliseconds(p.at_ms));
    }
    std::vector<std::string> sent;
    for (const auto& payload : pending.take(start + std::chrono::milliseconds(c.take_at_ms)))
      sent.emplace_back(payload.begin(), payload.end());
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(pending.dropped(), c.dropped) << c.name;
    EXPECT_EQ(pending.size(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace velto::transport
