// Shift held through sentences over a link with some 300 ms of delay each way. The delay comes
// from netem where the kernel has it (skipped without it), and from a netfilter queue in the
// test's own namespace, which every kernel here has: one that keeps the packets in order, as a
// slow link does, and one that holds each packet on its own, so that packets overtake each other.
//
// The overtaking case is disabled, as the wire's limit: the input datagrams carry no order, and a
// key's datagram that a later one overtakes is injected after it (a Shift-up of the sentence
// before releases Shift under the letters of the next; the Shift-down sent again before a letter
// may come after the letter). Run it with --gtest_also_run_disabled_tests.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/delay_stage.hpp"
#include "e2e/held_input_fixture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::DelayStage;
using test::expect_shifted_sentences;
using test::HeldInput;
using test::kClient;
using test::kServer;

constexpr unsigned kQueue = 42;

TEST_F(HeldInput, ShiftHeldThroughSentencesOverADelayedLinkShiftsEveryLetter) {
  // netem delays what leaves a device: the client's eth0 and the server's, one for each way.
  const auto tc = [&](int host, const std::string& what) {
    return std::system(("ip netns exec " + pair_->lab().name(host) + " tc qdisc " + what + " dev eth0 root" +
                        (what == "add" ? " netem delay 300ms 200ms" : "") + " 2>/dev/null")
                           .c_str()) == 0;
  };
  if (!tc(kClient, "add")) VELTO_SKIP_WITHOUT_OPTIONAL_FACILITY("netem (300 +- 200 ms of delay)");
  tc(kClient, "del");
  expect_shifted_sentences(
      *pair_, 660, [&] { ASSERT_TRUE(tc(kClient, "add") && tc(kServer, "add")) << "netem refused the delay"; },
      [&] {
        tc(kClient, "del");
        tc(kServer, "del");
      });
}

// Runs `over_it(degrade, restore)`, where degrade sends every packet through the client's eth0,
// either way, to the queue stage for `shortest` to `longest` (every `lose_one_in`-th one dropped,
// given), and restore ends that.
void through_the_queue(test::E2ePair& pair, DelayStage::Order order, std::chrono::milliseconds shortest,
                       std::chrono::milliseconds longest, unsigned lose_one_in,
                       const std::function<void(const std::function<void()>&, const std::function<void()>&)>& over_it) {
  auto stage = std::make_unique<DelayStage>(pair.lab(), kClient, kQueue, shortest, longest, order, lose_one_in);
  if (!stage->bound()) {
    if (!DelayStage::kernel_has_queue()) VELTO_SKIP_WITHOUT_OPTIONAL_FACILITY("the netfilter queue (a delay)");
    VELTO_SKIP_WITHOUT_FIXTURE("the netfilter queue did not bind: " + stage->failure());
  }
  // nftables' queue where the kernel has it, else the iptables target of the same queue.
  const std::string queue = " queue num " + std::to_string(kQueue) + " bypass; }\n";
  const std::string iptables = "ip netns exec " + pair.lab().name(kClient) + " iptables ";
  const std::string target = " -j NFQUEUE --queue-num " + std::to_string(kQueue) + " --queue-bypass 2>/dev/null";
  bool by_iptables = false;
  const auto queue_rules = [&](const char* verb) {
    return std::system((iptables + verb + " INPUT -i eth0" + target).c_str()) == 0 &&
           std::system((iptables + verb + " OUTPUT -o eth0" + target).c_str()) == 0;
  };
  over_it(
      [&] {
        if (pair.nft(kClient, "table inet e2e_filter {\n"
                              "  chain in { type filter hook input priority 0; iifname \"eth0\"" + queue +
                                  "  chain out { type filter hook output priority 0; oifname \"eth0\"" + queue +
                                  "}"))
          return;
        by_iptables = true;
        ASSERT_TRUE(queue_rules("-A")) << "neither nft nor iptables took the queue rule";
      },
      [&] {
        if (by_iptables) queue_rules("-D");
        else pair.unfilter(kClient);
        ::testing::Test::RecordProperty("packets delayed", std::to_string(stage->held()));
        EXPECT_GT(stage->held(), 100u) << "the link was not delayed";
        stage.reset();
      });
}

// Shift held through sentences while every packet through the client's eth0, either way, waits in
// the queue stage for `shortest` to `longest`; at most `lost_percent` of the letters may be lost.
void expect_shifted_sentences_through_the_queue(test::E2ePair& pair, DelayStage::Order order,
                                                std::chrono::milliseconds shortest, std::chrono::milliseconds longest,
                                                unsigned lost_percent) {
  through_the_queue(pair, order, shortest, longest, 0, [&](const auto& degrade, const auto& restore) {
    expect_shifted_sentences(pair, 660, degrade, restore, lost_percent);
  });
}

// A round trip of some 600 ms, which the connection first measured at a fraction of a
// millisecond: its window stays small, the typing outruns it and datagrams wait to be sent. The
// link drops nothing, so no letter may be lost: what waits too long gives up copies and
// keep-alives, never a key.
TEST_F(HeldInput, ShiftHeldThroughSentencesOverASlowLinkThatKeepsOrderShiftsEveryLetter) {
  expect_shifted_sentences_through_the_queue(*pair_, DelayStage::Order::Kept, 250ms, 350ms, 0);
}

// Words typed with Shift held and words without it, in turns, over the slow link losing one
// packet in 25 either way. A Shift-up lost with its copies leaves Shift down on the client while
// the typing goes on: the words without it come out in capitals. The shifted words use the
// letters a to m, the others n to z, so that letters lost on the way do not blur which is which.
// Disabled, as a figure of the wire's limit rather than a check: a Shift-up lost in the packet
// that also carries its first copies leaves the next few letters in capitals until a later copy
// comes (0 to 3 of 300 in four runs; 1 to 11 when the copies gave way to keys). Run it with
// --gtest_also_run_disabled_tests.
TEST_F(HeldInput, DISABLED_WordsTypedWithShiftAndWithoutInTurnsOverASlowLossyLinkKeepTheirCase) {
  const std::vector<std::string> words = {"bad", "stop", "face", "run", "jam", "wry"};
  std::size_t typed_count = 0, letters = 0;
  std::string typed;
  through_the_queue(*pair_, DelayStage::Order::Kept, 250ms, 350ms, 25, [&](const auto& degrade, const auto& restore) {
    test::XConnection& server_x = pair_->server_x();
    degrade();
    for (int n = 0; n < 30; ++n) {
      for (std::size_t w = 0; w < words.size(); ++w) {
        const bool shifted = w % 2 == 0;
        if (shifted) server_x.key(XK_Shift_L, true);
        for (char ch : words[w]) {
          server_x.tap(XStringToKeysym(std::string(1, ch).c_str()));
          std::this_thread::sleep_for(10ms);
        }
        if (shifted) server_x.key(XK_Shift_L, false);
        server_x.tap(XK_space);
        std::this_thread::sleep_for(10ms);
        typed_count += words[w].size() + 1;
        letters += words[w].size();
      }
    }
    typed = pair_->typed_at_least(typed_count, 5s);
    restore();
  });
  const auto count = [&](char from, char to) {
    return std::count_if(typed.begin(), typed.end(), [&](char ch) { return ch >= from && ch <= to; });
  };
  ::testing::Test::RecordProperty("characters", std::to_string(typed.size()) + " of " + std::to_string(typed_count) +
                                                    ", capitals typed without Shift " + std::to_string(count('N', 'Z')) +
                                                    ", lower case typed with it " + std::to_string(count('a', 'm')));
  EXPECT_LE(count('N', 'Z'), static_cast<long>(letters / 2 / 50)) << "letters typed without Shift came in capitals: " << typed;
  // A Shift-down lost on the way has no copies: letters after it wait for the held keys' refresh.
  EXPECT_LE(count('a', 'm'), count('A', 'M') / 10) << "letters typed with Shift held came in lower case: " << typed;
  EXPECT_GE(count('A', 'M') + count('n', 'z'), static_cast<long>(letters * 8 / 10)) << "letters lost: " << typed;
}

TEST_F(HeldInput, DISABLED_TheWiresLimitShiftHeldThroughSentencesOverALinkThatReordersPackets) {
  expect_shifted_sentences_through_the_queue(*pair_, DelayStage::Order::Overtaking, 100ms, 500ms, 10);
}

}  // namespace
}  // namespace velto
