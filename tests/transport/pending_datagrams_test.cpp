// The queue of datagrams that wait for their connection: order, the identity first, what gives
// way past the limit and what is too old.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "quic_transport/pending_datagrams.hpp"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using Clock = PendingDatagrams::Clock;

Payload bytes(const std::string& text) { return Payload(text.begin(), text.end()); }

// One datagram pushed: its text, kind ('m' a move, 'k' a key, 'r' a repeat, 'i' an identifying
// key, 'I' an identifying move) and when, in ms from the start.
struct Push {
  std::string text;
  char kind;
  int at_ms;
};

DatagramTraits traits_of(char kind) {
  return DatagramTraits{.replaceable = kind == 'm' || kind == 'I',
                        .repeats = kind == 'r',
                        .identifies = kind == 'i' || kind == 'I'};
}

std::vector<std::string> texts(const std::deque<QueuedDatagram>& queue) {
  std::vector<std::string> out;
  for (const auto& d : queue) out.emplace_back(d.payload.begin(), d.payload.end());
  return out;
}

// An open connection's queue of unsent datagrams, at 3 and at most 5: keys, buttons and wheel
// notches are never given up for moves or repeats, nor the move each of them follows, and only a
// queue of nothing else grows past the first bound.
TEST(UnsentDatagrams, MovesAndRepeatsGiveWayToKeysThatWaitUpToTheHardLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // kind letter first, e.g. "k1"
    std::string pushed;
    std::vector<std::string> after;
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {"room left", {"m1", "k1"}, "k2", {"m1", "k1", "k2"}, 0},
      {"full of moves, a key: the oldest move gives way", {"m1", "m2", "m3"}, "k1", {"m2", "m3", "k1"}, 1},
      {"full of moves, a move: the oldest gives way", {"m1", "m2", "m3"}, "m4", {"m2", "m3", "m4"}, 1},
      {"a repeat gives way as a move does", {"k1", "r1", "m1"}, "k2", {"k1", "m1", "k2"}, 1},
      {"the one move among keys waits on", {"k1", "m1", "k2"}, "k3", {"k1", "m1", "k2", "k3"}, 0},
      {"a move behind keys gives way to the next move", {"k1", "k2", "m1"}, "m2", {"k1", "k2", "m2"}, 1},
      {"keys past the first bound wait on", {"k1", "k2", "k3"}, "k4", {"k1", "k2", "k3", "k4"}, 0},
      {"an identifying move waits as a key does", {"I1", "k1", "k2"}, "k3", {"I1", "k1", "k2", "k3"}, 0},
      {"keys past the hard bound: the oldest goes", {"k1", "k2", "k3", "k4", "k5"}, "k6",
       {"k2", "k3", "k4", "k5", "k6"}, 1},
      {"past the hard bound a move still goes first", {"k1", "k2", "m1", "k3", "k4"}, "k5",
       {"k1", "k2", "k3", "k4", "k5"}, 1},
      // A button goes down or up, or a notch turns, where the move before it left the pointer.
      {"the move a button follows stays: the next one gives way", {"m1", "k1", "m2"}, "m3", {"m1", "k1", "m3"}, 1},
      {"a drag's one move stays, and the newest move waits for one to follow it", {"k1", "m1", "k2"}, "m2",
       {"k1", "m1", "k2", "m2"}, 0},
  };
  for (const auto& c : cases) {
    std::deque<QueuedDatagram> queue;
    for (const auto& text : c.queued) queue.push_back(QueuedDatagram{bytes(text), traits_of(text[0]), {}});
    const std::size_t dropped =
        queue_unsent(queue, QueuedDatagram{bytes(c.pushed), traits_of(c.pushed[0]), {}}, 3, 5);
    EXPECT_EQ(texts(queue), c.after) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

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
      {"full: the move a button follows stays", 3, {{"k1", 'k', 0}, {"m1", 'm', 1}, {"k2", 'k', 2}, {"m2", 'm', 3}},
       10, {"k1", "m1", "k2"}, 1},
      {"full: a repeat gives way", 2, {{"k1", 'k', 0}, {"r", 'r', 1}, {"k2", 'k', 2}}, 10, {"k1", "k2"}, 1},
      {"two seconds old is still sent", 8, {{"a", 'k', 0}, {"b", 'k', 1000}}, 2000, {"a", "b"}, 0},
      {"older is dropped", 8, {{"a", 'k', 0}, {"b", 'k', 1000}}, 2001, {"b"}, 1},
      {"the old make room first", 2, {{"a", 'k', 0}, {"b", 'k', 100}, {"c", 'k', 2050}}, 2060, {"b", "c"}, 1},
  };
  for (const auto& c : cases) {
    const Clock::time_point start{};
    PendingDatagrams pending(c.limit, 2000ms);
    for (const auto& p : c.pushes)
      pending.push(Payload(p.text.begin(), p.text.end()), traits_of(p.kind), start + std::chrono::milliseconds(p.at_ms));
    std::vector<std::string> sent;
    for (const auto& d : pending.take(start + std::chrono::milliseconds(c.take_at_ms)))
      sent.emplace_back(d.payload.begin(), d.payload.end());
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(pending.dropped(), c.dropped) << c.name;
    EXPECT_EQ(pending.size(), 0u) << c.name;
  }
}

// Datagrams carried over from a connection that ended: their order, what is too old to carry, and
// the wait for an identifying datagram to lead them.
TEST(PendingDatagrams, CarriedDatagramsKeepTheirOrderAndWaitBehindTheIdentity) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Push> waiting;  // pushed before the carry
    std::vector<Push> carried;  // at_ms: when each was first queued on the ended connection
    int carry_at_ms;
    std::vector<Push> pushes;
    int take_at_ms;
    std::vector<std::string> sent;  // empty: still waiting
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {"they lead what follows, behind the identity", 8, {}, {{"d", 'k', 0}, {"u", 'k', 5}}, 10,
       {{"m", 'm', 20}, {"id", 'i', 30}}, 40, {"id", "d", "u", "m"}, 0},
      {"they wait for the identity", 8, {}, {{"d", 'k', 0}, {"u", 'k', 5}}, 10, {{"m", 'm', 20}}, 40, {}, 0},
      {"a carried identity leads them", 8, {}, {{"i", 'i', 0}, {"u", 'k', 5}}, 10, {}, 20, {"i", "u"}, 0},
      {"a later carried identity keeps its place", 8, {}, {{"d", 'k', 0}, {"i", 'i', 5}, {"u", 'k', 6}}, 10,
       {{"id", 'i', 20}}, 30, {"id", "d", "i", "u"}, 0},
      {"old moves are not carried", 8, {}, {{"m1", 'm', 0}, {"k", 'k', 1}, {"m2", 'm', 600}}, 1500,
       {{"id", 'i', 1510}}, 1520, {"id", "k", "m2"}, 1},
      {"keys wait as if queued at the carry", 8, {}, {{"k", 'k', 0}}, 1500, {{"id", 'i', 3000}}, 3400, {"id", "k"}, 0},
      {"behind an identity already waiting", 8, {{"id", 'i', 5}, {"m", 'm', 6}}, {{"k", 'k', 0}}, 10, {}, 20,
       {"id", "k", "m"}, 0},
      {"past the limit the oldest go", 3, {}, {{"k1", 'k', 0}, {"k2", 'k', 1}, {"k3", 'k', 2}}, 10, {{"id", 'i', 20}},
       30, {"id", "k2", "k3"}, 1},
      {"past the limit with the identity waiting, it stays", 3, {{"id", 'i', 5}},
       {{"k1", 'k', 0}, {"k2", 'k', 1}, {"k3", 'k', 2}}, 10, {}, 20, {"id", "k2", "k3"}, 1},
  };
  for (const auto& c : cases) {
    const Clock::time_point start{};
    PendingDatagrams pending(c.limit, 2000ms);
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    for (const auto& p : c.waiting) pending.push(bytes(p.text), traits_of(p.kind), at(p.at_ms));
    std::vector<QueuedDatagram> carried;
    for (const auto& p : c.carried) carried.push_back(QueuedDatagram{bytes(p.text), traits_of(p.kind), at(p.at_ms)});
    pending.carry(std::move(carried), at(c.carry_at_ms), 1000ms);
    for (const auto& p : c.pushes) pending.push(bytes(p.text), traits_of(p.kind), at(p.at_ms));
    EXPECT_EQ(pending.ready(at(c.take_at_ms)), !c.sent.empty()) << c.name;
    std::vector<std::string> sent;
    for (const auto& d : pending.take(at(c.take_at_ms))) sent.emplace_back(d.payload.begin(), d.payload.end());
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(pending.dropped(), c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace velto::transport
