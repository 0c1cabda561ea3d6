// Shift held through sentences over a link with some 300 ms of delay each way. The delay comes
// from netem where the kernel has it (skipped without it), and from a netfilter queue in the
// test's own namespace, which every kernel here has: one that keeps the packets in order, as a
// slow link does, and one that holds each packet on its own, so that packets overtake each other.
//
// The overtaking case is disabled, as the wire's limit: the input datagrams carry no order, and a
// key's datagram that a later one overtakes is injected after it (a Shift-up of the sentence
// before releases Shift under the letters of the next; the Shift-down sent again before a letter
// may come after the letter). Run it with --gtest_also_run_disabled_tests.
#include <chrono>
#include <memory>
#include <string>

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

// Shift held through sentences while every packet through the client's eth0, either way, waits in
// the queue stage for `shortest` to `longest`; at most `lost_percent` of the letters may be lost.
void expect_shifted_sentences_through_the_queue(test::E2ePair& pair, DelayStage::Order order,
                                                std::chrono::milliseconds shortest, std::chrono::milliseconds longest,
                                                unsigned lost_percent) {
  auto stage = std::make_unique<DelayStage>(pair.lab(), kClient, kQueue, shortest, longest, order);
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
  expect_shifted_sentences(
      pair, 660,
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
      },
      lost_percent);
}

// A round trip of some 600 ms, which the connection first measured at a fraction of a
// millisecond: its window stays small, the typing outruns it and datagrams wait to be sent. The
// link drops nothing, so no letter may be lost: what waits too long gives up copies and
// keep-alives, never a key.
TEST_F(HeldInput, ShiftHeldThroughSentencesOverASlowLinkThatKeepsOrderShiftsEveryLetter) {
  expect_shifted_sentences_through_the_queue(*pair_, DelayStage::Order::Kept, 250ms, 350ms, 0);
}

TEST_F(HeldInput, DISABLED_TheWiresLimitShiftHeldThroughSentencesOverALinkThatReordersPackets) {
  expect_shifted_sentences_through_the_queue(*pair_, DelayStage::Order::Overtaking, 100ms, 500ms, 10);
}

}  // namespace
}  // namespace velto
