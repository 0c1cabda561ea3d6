// Shift held through sentences over a link with 300 +- 200 ms of delay (netem, which a kernel may
// lack: then the test is skipped, apart from the other held-input tests).
#include "e2e/held_input_fixture.hpp"

namespace velto {
namespace {

using test::expect_shifted_sentences;
using test::HeldInput;
using test::kClient;

TEST_F(HeldInput, ShiftHeldThroughSentencesOverADelayedLinkShiftsEveryLetter) {
  const std::string tc = "ip netns exec " + pair_->lab().name(kClient) + " tc qdisc ";
  if (std::system((tc + "add dev eth0 root netem delay 300ms 200ms 2>/dev/null").c_str()) != 0) {
    VELTO_SKIP_WITHOUT_OPTIONAL_FACILITY("netem (300 +- 200 ms of delay)");
  }
  std::system((tc + "del dev eth0 root").c_str());
  expect_shifted_sentences(
      *pair_, 660, [&] { ASSERT_EQ(std::system((tc + "add dev eth0 root netem delay 300ms 200ms").c_str()), 0); },
      [&] { std::system((tc + "del dev eth0 root").c_str()); });
}

}  // namespace
}  // namespace velto
