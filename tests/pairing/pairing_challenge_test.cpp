/*
 * Puts PairingChallengeSlot through its rules under a fake clock: who gets a code, how long it
 * lasts, and how wrong codes lead to a lockout or a general pause. Tests admit a requester, check
 * codes against its address and key, and read the result through status() or pending(). Much of
 * this is a table of timed steps run by one parameterised test; longer floods, log lines and the
 * views shown to the user have tests of their own. Expected absolute times build on the fake
 * clock's start at 1'700'000'000'000 ms.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/pairing_challenge.hpp"
#include "platform/fake/clock.hpp"
#include "support/log_capture.hpp"

namespace velto::discovery {
namespace {

using platform::fake::FakeClock;

// Codes "100001", "100002", ... so each draw is recognisable.
PairingCodeSource counting_codes(int& drawn) {
  // The source keeps a reference to the counter, so the counter must outlive the slot. The numbers
  // also show how many codes were drawn: a refused request that used one up would leave a gap in
  // the sequence.
  return [&drawn]() -> Result<std::string> { return std::to_string(100001 + drawn++); };
}

// Name, host and key all follow from the id, so servers with different ids also differ in key
// unless a test overwrites it.
PairRequester server(const std::string& id, const std::string& address = "192.0.2.10") {
  return {id, "Desk " + id, id + ".lan", address, "key-" + id, 1};
}

// A client without a controller; the status cases below use {true, true} for a paired client and
// {false, false} for a machine that is not a client.
constexpr PairingRole kUnpairedClient{true, false};

// The requesters of the scenarios: a, b, c, d, e at addresses of their own; m at its own address
// claiming a's id; x at a's address with a key of its own; y at a's address with a's key under another
// id and name; k at a's address with a key of its own and a's id.
PairRequester requester(char who) {
  switch (who) {
    case 'm': return {"a", "Desk a", "a.lan", "192.0.2.66", "key-m", 1};
    case 'x': return {"x", "Desk x", "x.lan", "192.0.2.10", "key-x", 1};
    case 'y': return {"y", "Renamed", "y.lan", "192.0.2.10", "key-a", 1};
    case 'k': return {"a", "Desk a", "a.lan", "192.0.2.10", "key-k", 1};
    default: return server(std::string(1, who), "192.0.2." + std::to_string(10 + (who - 'a')));
  }
}

// One step of a scenario: wait, then act as a requester, then check.
struct Step {
  // Time passes before the action, so {60'000, 'e', request} asks one minute after the previous
  // step.
  std::int64_t wait_ms;
  char who;
  // right stands for the code on show for the requester's address at that moment, whatever its
  // number, and wrong for "000000", which the counting source does not produce.
  enum Action { request, wrong, right } action;
  // A request is compared with the names from outcome_name, and the two code actions with those
  // from check_name.
  std::string expect;  // outcome name
  std::string codes;   // the codes shown afterwards, in order, comma-separated; "*": not checked
};

std::string outcome_name(PairRequestOutcome outcome) {
  switch (outcome) {
    case PairRequestOutcome::opened: return "opened";
    case PairRequestOutcome::kept: return "kept";
    case PairRequestOutcome::refused_busy: return "busy";
    case PairRequestOutcome::refused_locked: return "locked";
    case PairRequestOutcome::refused_no_code: return "no-code";
  }
  // A value without a case gives "?", which no step expects, so it makes the scenario fail.
  return "?";
}

std::string check_name(CodeCheck check) {
  switch (check) {
    case CodeCheck::expired: return "expired";
    case CodeCheck::source_mismatch: return "mismatch";
    case CodeCheck::locked: return "locked";
    case CodeCheck::paused: return "paused";
    case CodeCheck::wrong_code: return "wrong";
    case CodeCheck::accepted: return "accepted";
  }
  return "?";
}

// The list comes from status(), which also removes expired challenges, so a code that ran out does
// not appear.
std::string shown_codes(PairingChallengeSlot& slot) {
  std::string codes;
  for (const auto& request : slot.status(kUnpairedClient).requests) codes += (codes.empty() ? "" : ",") + request.code;
  return codes;
}

// Matches the address alone and ignores the key. So 'x', at a's address with its own key, is
// handed a's real code, and its "mismatch" proves that the key was refused and not the code. With
// nothing shown for the address it returns "100001", which the scenarios use only where no
// challenge is left and "expired" is expected.
std::string code_shown_to(PairingChallengeSlot& slot, const PairRequester& who) {
  for (const auto& request : slot.status(kUnpairedClient).requests)
    if (request.requester_ip == who.address) return request.code;
  return "100001";
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

class ChallengeScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(ChallengeScenarios, FollowTheRules) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  int index = 0;
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    // The clock moves once per step, before the action, so the action and both checks see the same
    // time.
    clock.advance_ms(step.wait_ms);
    const auto who = requester(step.who);
    std::string got;
    switch (step.action) {
      case Step::request: got = outcome_name(slot.admit_request(who)); break;
      case Step::wrong: got = check_name(slot.check_code(who.transport_key, who.address, "000000").outcome); break;
      case Step::right:
        got = check_name(slot.check_code(who.transport_key, who.address, code_shown_to(slot, who)).outcome);
        break;
    }
    EXPECT_EQ(got, step.expect);
    // Steps marked "*" skip the list, where many requesters overlap and only the outcome matters.
    if (step.codes != "*") {
      EXPECT_EQ(shown_codes(slot), step.codes);
    }
  }
}

// Short names keep each step of the tables below on part of a line.
constexpr auto R = Step::request;
constexpr auto W = Step::wrong;
constexpr auto OK = Step::right;

// In the last scenario b, c, d and e spend 4 + 4 + 4 + 3 = 15 wrong codes at the start, and a
// spends five at 300'000 ms, which makes twenty. The pause therefore ends at 600'000, when the
// first fifteen leave the window: b is still paused at 599'999 and accepted one millisecond later.
// The lockout of a runs from its own fifth code, so it holds at 899'999 and ends at 900'000. In
// the scenario with four pending, e's later code is 100005, which shows that its refused request
// drew none.
INSTANTIATE_TEST_SUITE_P(
    Pairing, ChallengeScenarios,
    ::testing::Values(
        Scenario{"same_requester_keeps_code", {{0, 'a', R, "opened", "100001"}, {10'000, 'a', R, "kept", "100001"}}},
        Scenario{"wrong_code_keeps_the_code_for_the_next_try",
                 {{0, 'a', R, "opened", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {5'000, 'a', R, "kept", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', OK, "accepted", ""},
                  {0, 'a', OK, "expired", ""}}},
        Scenario{"each_requester_has_its_own_code",
                 {{0, 'a', R, "opened", "100001"},
                  {0, 'b', R, "opened", "100001,100002"},
                  {0, 'b', W, "wrong", "100001,100002"},
                  {0, 'a', OK, "accepted", "100002"},
                  {0, 'b', OK, "accepted", ""}}},
        Scenario{"at_most_four_pending",
                 {{0, 'a', R, "opened", "100001"},
                  {0, 'b', R, "opened", "100001,100002"},
                  {0, 'c', R, "opened", "100001,100002,100003"},
                  {0, 'd', R, "opened", "100001,100002,100003,100004"},
                  {0, 'e', R, "busy", "100001,100002,100003,100004"},
                  {60'000, 'e', R, "opened", "100005"}}},
        Scenario{"another_key_from_a_pending_address_opens_no_second_challenge",
                 {{0, 'a', R, "opened", "100001"}, {0, 'x', R, "busy", "100001"}, {0, 'x', OK, "mismatch", "100001"}}},
        Scenario{"the_proven_key_under_another_id_keeps_the_code_and_the_count",
                 {{0, 'a', R, "opened", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'y', R, "kept", "100001"},
                  {0, 'y', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'y', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", ""},
                  {0, 'y', R, "locked", ""}}},
        Scenario{"expiry_at_exactly_60_s", {{0, 'a', R, "opened", "100001"}, {60'000, 'a', OK, "expired", ""}}},
        Scenario{"five_wrong_codes_lock_out_only_that_requester_for_10_min",
                 {{0, 'a', R, "opened", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", ""},
                  {0, 'a', R, "locked", ""},
                  {0, 'b', R, "opened", "100002"},
                  {0, 'b', OK, "accepted", ""},
                  {599'999, 'a', R, "locked", ""},
                  {1, 'a', R, "opened", "100003"}}},
        Scenario{"count_goes_on_across_challenges",
                 {{0, 'a', R, "opened", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {60'000, 'a', R, "opened", "100002"},
                  {0, 'a', W, "wrong", ""},
                  {0, 'a', R, "locked", ""}}},
        Scenario{"a_guesser_claiming_the_servers_id_does_not_lock_the_server_out",
                 {{0, 'm', R, "opened", "100001"},
                  {0, 'm', W, "wrong", "100001"},
                  {0, 'm', W, "wrong", "100001"},
                  {0, 'm', W, "wrong", "100001"},
                  {0, 'm', W, "wrong", "100001"},
                  {0, 'm', W, "wrong", ""},
                  {0, 'a', R, "opened", "100002"},
                  {0, 'm', R, "locked", "100002"},
                  {0, 'a', OK, "accepted", ""}}},
        // A lockout is the requester's, its address and its key: another key at that address is
        // checked as a requester of its own.
        Scenario{"a_lockout_holds_only_its_own_key_at_that_address",
                 {{0, 'a', R, "opened", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", "100001"},
                  {0, 'a', W, "wrong", ""},
                  {0, 'a', R, "locked", ""},
                  {0, 'k', R, "opened", "100002"},
                  {0, 'k', W, "wrong", "100002"},
                  {0, 'k', OK, "accepted", ""},
                  {0, 'a', R, "locked", ""}}},
        // Twenty wrong codes pause every check for the rest of their window; a lockout within it
        // lasts its own ten minutes, whether the budget has room again or not.
        Scenario{"a_lockout_outlasts_the_pause_which_ends_with_its_window",
                 {{0, 'b', R, "opened", "*"},     {0, 'b', W, "wrong", "*"},      {0, 'b', W, "wrong", "*"},
                  {0, 'b', W, "wrong", "*"},      {0, 'b', W, "wrong", "*"},      {0, 'c', R, "opened", "*"},
                  {0, 'c', W, "wrong", "*"},      {0, 'c', W, "wrong", "*"},      {0, 'c', W, "wrong", "*"},
                  {0, 'c', W, "wrong", "*"},      {0, 'd', R, "opened", "*"},     {0, 'd', W, "wrong", "*"},
                  {0, 'd', W, "wrong", "*"},      {0, 'd', W, "wrong", "*"},      {0, 'd', W, "wrong", "*"},
                  {0, 'e', R, "opened", "*"},     {0, 'e', W, "wrong", "*"},      {0, 'e', W, "wrong", "*"},
                  {0, 'e', W, "wrong", "*"},      {300'000, 'a', R, "opened", "*"}, {0, 'a', W, "wrong", "*"},
                  {0, 'a', W, "wrong", "*"},      {0, 'a', W, "wrong", "*"},      {0, 'a', W, "wrong", "*"},
                  {0, 'a', W, "wrong", "*"},      {0, 'b', R, "opened", "*"},     {0, 'b', OK, "paused", "*"},
                  {0, 'b', W, "paused", "*"},     {299'999, 'b', R, "opened", "*"}, {0, 'b', OK, "paused", "*"},
                  {0, 'a', R, "locked", "*"},     {1, 'b', OK, "accepted", "*"},  {0, 'a', R, "locked", "*"},
                  {299'999, 'a', R, "locked", "*"}, {1, 'a', R, "opened", "*"},   {0, 'a', OK, "accepted", "*"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Guessers cycling 300 addresses (past every table: the challenges, the requesters, the log limiter),
// each asking and guessing in turn for ten minutes and more: at most 20 codes are checked in any ten
// minutes, no requester's count is dropped for room, and the status says until when pairing is
// paused, after how many wrong codes from which addresses.
TEST(PairingChallenge, CyclingAddressesGetsAtMostTwentyCodesCheckedInAnyTenMinutes) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  std::vector<PairRequester> guessers;
  for (int i = 0; i < 300; ++i)
    guessers.push_back(
        server("g" + std::to_string(i), "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  // Holds only the checks of the last ten minutes, while checked below counts those of the whole
  // run.
  std::deque<std::int64_t> checked_at;  // every wrong code checked, in ms since the start
  std::size_t checked = 0;
  std::size_t most_in_any_window = 0;
  std::size_t most_remembered = 0;
  std::optional<PairingPauseView> first_pause;
  std::int64_t first_pause_at = -1;  // when the status first said so
  // 1'500 seconds in steps of 100 ms, one guesser per step, so each comes round again after 30
  // seconds. The run covers two full ten-minute windows and half of a third.
  for (std::int64_t ms = 0; ms < 1'500'000; ms += 100) {
    const auto& guesser = guessers[static_cast<std::size_t>(ms / 100) % guessers.size()];
    (void)slot.admit_request(guesser);
    // Only a code that was really compared counts. A guesser that was refused a challenge, locked
    // out or paused gets another outcome and is left out.
    if (slot.check_code(guesser.transport_key, guesser.address, "000000").outcome == CodeCheck::wrong_code) {
      checked_at.push_back(ms);
      ++checked;
    }
    while (!checked_at.empty() && ms - checked_at.front() >= 600'000) checked_at.pop_front();
    // The line above has dropped checks that are 600'000 ms old or more, so the size is the number
    // of checks within the ten minutes ending now.
    most_in_any_window = std::max(most_in_any_window, checked_at.size());
    // Sampled at each step, because the number can fall again when old wrong codes leave the
    // window.
    most_remembered = std::max(most_remembered, slot.remembered_requesters());
    const auto status = slot.status(kUnpairedClient);
    // Only the first pause is kept; later ones would have other sources and another end.
    if (status.pause && !first_pause) {
      first_pause = status.pause;
      first_pause_at = ms;
    }
    clock.advance_ms(100);
  }
  EXPECT_EQ(most_in_any_window, 20u);
  // Once the window has room again the checks go on: twenty in each of the three windows begun.
  EXPECT_GT(checked, 40u);
  // Three windows of twenty give the upper bound. More than 40 means that the third one had begun,
  // so the pause does end by itself.
  EXPECT_LE(checked, 60u);
  // There are 300 guessers but no more than 20 remembered, as asking without a checked wrong code
  // is not enough to be remembered.
  EXPECT_LE(most_remembered, 20u);
  ASSERT_TRUE(first_pause);
  EXPECT_EQ(first_pause->wrong_codes, 20u);
  std::size_t from_sources = 0;
  // No single address may account for more than five, its lockout limit, and the parts must add up
  // to the total the pause reports.
  for (const auto& source : first_pause->sources) {
    EXPECT_LE(source.wrong_codes, 5u) << source.requester_ip;
    from_sources += source.wrong_codes;
  }
  EXPECT_EQ(from_sources, 20u);
  EXPECT_EQ(first_pause->sources.front().requester_ip, "198.51.0.0");
  // Paused until the first of them leaves the window, ten minutes after it was checked (at once).
  EXPECT_EQ(first_pause->until_ms, static_cast<std::uint64_t>(1'700'000'000'000 + 600'000));
  // The pause was first seen after the start, yet its end above counts from the very first wrong
  // code and not from the moment the pause began.
  EXPECT_GT(first_pause_at, 0);
}

// A requester's wrong codes are never dropped for room: after 15 other addresses spent their codes,
// one that typed four keeps them, and its fifth locks it out.
TEST(PairingChallenge, NoRequesterIsDroppedForRoom) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  const auto patient = server("patient", "192.0.2.10");
  ASSERT_EQ(slot.admit_request(patient), PairRequestOutcome::opened);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(slot.check_code("key-patient", "192.0.2.10", "000000").outcome, CodeCheck::wrong_code);
  // Clearing drops the pending challenge but not the four wrong codes, which the lockout further
  // down relies on.
  slot.clear();
  for (int i = 0; i < 15; ++i) {
    const auto other = server("o" + std::to_string(i), "198.51.100." + std::to_string(i));
    // Each pass clears its challenge at the end; otherwise the limit of four pending requests
    // would refuse the fifth address.
    ASSERT_EQ(slot.admit_request(other), PairRequestOutcome::opened);
    EXPECT_EQ(slot.check_code(other.transport_key, other.address, "000000").outcome, CodeCheck::wrong_code);
    slot.clear();
  }
  // The patient requester and the 15 others. So far 4 + 15 = 19 wrong codes are spent, one below
  // the pause, so the next one is still checked.
  EXPECT_EQ(slot.remembered_requesters(), 16u);
  ASSERT_EQ(slot.admit_request(patient), PairRequestOutcome::opened);
  // This code is the requester's fifth and the twentieth overall. It is still answered as wrong,
  // and the lockout and the pause show only afterwards.
  EXPECT_EQ(slot.check_code("key-patient", "192.0.2.10", "000000").outcome, CodeCheck::wrong_code);
  EXPECT_EQ(slot.admit_request(patient), PairRequestOutcome::refused_locked);
  EXPECT_EQ(slot.status(kUnpairedClient).pause->wrong_codes, 20u);
}

TEST(PairingChallenge, ARefreshWithTheProvenKeyKeepsCodeExpiryAndAddressAndTakesTheNewestClaims) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a", "192.0.2.10")), PairRequestOutcome::opened);
  // A copy, so that the values from before the refresh can be compared with those after it.
  const auto first = *slot.pending();
  // The clock's start plus the 60 seconds a code lasts.
  EXPECT_EQ(first.expires_at_ms, 1'700'000'060'000u);
  clock.advance_ms(10'000);
  auto again = server("a2", "192.0.2.10");
  again.name = "Renamed";
  // server("a2") comes with "key-a2"; putting "key-a" back makes this the same requester under a
  // new id and name.
  again.transport_key = "key-a";
  ASSERT_EQ(slot.admit_request(again), PairRequestOutcome::kept);
  const auto second = *slot.pending();
  EXPECT_EQ(second.code, first.code);
  // The repeat ten seconds later does not extend the code: it still ends 60 seconds after the
  // first request.
  EXPECT_EQ(second.expires_at_ms, first.expires_at_ms);
  EXPECT_EQ(second.requester_id, "a2");
  EXPECT_EQ(second.requester_name, "Renamed");
  EXPECT_EQ(second.requester_address, "192.0.2.10");
  EXPECT_EQ(second.requester_transport_key, "key-a");
  // Another key at that address changes nothing: the code still confirms only for the proven key.
  auto other = again;
  other.transport_key = "key-new";
  EXPECT_EQ(slot.admit_request(other), PairRequestOutcome::refused_busy);
  // Even the right code is refused for the other key, and the next line shows that the attempt is
  // not counted as a wrong code.
  EXPECT_EQ(slot.check_code("key-new", "192.0.2.10", first.code).outcome, CodeCheck::source_mismatch);
  EXPECT_EQ(slot.pending()->wrong_codes, 0);
  EXPECT_EQ(slot.check_code("key-a", "192.0.2.10", first.code).outcome, CodeCheck::accepted);
}

TEST(PairingChallenge, FailingGeneratorOpensNothing) {
  FakeClock clock;
  PairingChallengeSlot slot([]() -> Result<std::string> { return fail("no entropy"); }, PairingSettings{}, clock);
  // A failing code source is reported as an outcome of its own, and no challenge without a code is
  // left behind.
  EXPECT_EQ(slot.admit_request(server("a")), PairRequestOutcome::refused_no_code);
  EXPECT_FALSE(slot.pending());
}

TEST(PairingChallenge, ShownExpiryFallsBackWhenTheWallClockIsUnreadable) {
  FakeClock clock(-5);
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  // The clock reads -5, which cannot be shown as an unsigned time. The expiry is then counted from
  // zero: 0 + 60'000.
  EXPECT_EQ(slot.pending()->expires_at_ms, 60'000u);
}

TEST(PairingChallenge, ConfirmationsFromAnotherAddressNeitherCountNorConfirm) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  // A third host with the server's public id and key: five wrong codes and even the right one.
  for (int i = 0; i < 5; ++i) {
    // Challenges are looked up by address, so this host finds none and gets "expired" rather than
    // "wrong". That keeps the five attempts off the real requester's count, and it can still pair
    // at the end.
    EXPECT_EQ(slot.check_code("key-a", "192.0.2.66", "000000").outcome, CodeCheck::expired);
  }
  EXPECT_EQ(slot.check_code("key-a", "192.0.2.66", "100001").outcome, CodeCheck::expired);
  EXPECT_EQ(slot.pending()->wrong_codes, 0);
  EXPECT_EQ(slot.status(kUnpairedClient).state, "requested");
  EXPECT_EQ(slot.check_code("key-a", "192.0.2.10", "100001").outcome, CodeCheck::accepted);
}

TEST(PairingChallenge, LockoutIsLoggedWithoutTheCode) {
  // The capture must exist before the slot is used, or the lockout's line would be missed.
  test::LogCapture logs;
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  // The fifth call is the one that triggers the lockout and its log line; the outcomes themselves
  // are checked in the scenarios.
  for (int i = 0; i < 5; ++i) (void)slot.check_code("key-a", "192.0.2.10", "000000");
  EXPECT_TRUE(logs.contains("pairing requester locked out after 5 wrong codes requester=a address=192.0.2.10; "
                            "refusing it for 600 s"));
  // "100001" is the one code drawn in this test, so finding it in a line would mean that the log
  // shows the code.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("100001"), std::string::npos) << line.message;
}

TEST(PairingChallenge, ThePauseIsLoggedWithItsSources) {
  test::LogCapture logs;
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  // Four requesters with five wrong codes each, one second apart, at 0, 1'000, 2'000 and 3'000 ms.
  // The twentieth falls at 3 s and the first leaves the window at 600 s, which gives the 597 s in
  // the message.
  for (char who : std::string("abcd")) {
    const auto r = requester(who);
    ASSERT_EQ(slot.admit_request(r), PairRequestOutcome::opened);
    for (int i = 0; i < 5; ++i) (void)slot.check_code(r.transport_key, r.address, "000000");
    clock.advance_ms(1'000);
  }
  EXPECT_TRUE(logs.contains("pairing paused after 20 wrong codes in 600 s from 192.0.2.10 (5), 192.0.2.11 (5), "
                            "192.0.2.12 (5), 192.0.2.13 (5); refusing every code for 597 s"));
}


// One role and one moment with the complete status expected. wait_ms passes after the challenge is
// opened, if there is one.
struct StatusCase {
  const char* name;
  PairingRole role;
  bool open_challenge;
  std::int64_t wait_ms;
  PairingStatus expect;
};

class StatusCases : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusCases, ShowWhatTheClientMayDo) {
  const auto& c = GetParam();
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  if (c.open_challenge) {
    ASSERT_TRUE(accepted(slot.admit_request(server("a"))));
  }
  clock.advance_ms(c.wait_ms);
  // Compares the whole status, so a field filled in by mistake fails the case as well as a wrong
  // one.
  EXPECT_EQ(slot.status(c.role), c.expect);
}

// What the slot shows for a's first request: code 100001, expiry 60 seconds after the clock's
// start, no known controller to differ from, and 0 of 5 wrong codes.
const PairingRequestView kRequestOfA{"100001", "a", "Desk a", "192.0.2.10", "key-a", 1'700'000'060'000, "", false,
                                     false, 0, 5};

// The fields it does not set, such as pause and lockouts, keep their defaults, so a case built
// with it also expects those to be absent.
PairingStatus status_of(std::string state, std::string code, std::string name, std::string ip, std::uint64_t expires,
                        std::string detail, std::vector<PairingRequestView> requests) {
  PairingStatus status;
  status.state = std::move(state);
  status.code = std::move(code);
  status.requester_name = std::move(name);
  status.requester_ip = std::move(ip);
  status.expires_at_ms = expires;
  status.detail = std::move(detail);
  status.requests = std::move(requests);
  return status;
}

// A pending request takes precedence over "paired", while a machine that is not a client shows
// "idle" even with a challenge open. At 59'999 ms the request is still shown; at 60'000 the status
// returns to "available" or "paired", depending on the role.
INSTANTIATE_TEST_SUITE_P(
    Pairing, StatusCases,
    ::testing::Values(
        StatusCase{"not_a_client", {false, false}, true, 0, status_of("idle", "", "", "", 0, "", {})},
        StatusCase{"paired_client_without_request",
                   {true, true},
                   false,
                   0,
                   status_of("paired", "", "", "", 0, "客户端已配对，只对白名单服务端响应。", {})},
        StatusCase{"paired_client_shows_the_request_as_an_unpaired_one",
                   {true, true},
                   true,
                   0,
                   status_of("requested", "100001", "Desk a", "192.0.2.10", 1'700'000'060'000,
                             "服务端正在请求配对，请在服务端输入此验证码。", {kRequestOfA})},
        StatusCase{"requested",
                   kUnpairedClient,
                   true,
                   59'999,
                   status_of("requested", "100001", "Desk a", "192.0.2.10", 1'700'000'060'000,
                             "服务端正在请求配对，请在服务端输入此验证码。", {kRequestOfA})},
        StatusCase{"expired_is_available", kUnpairedClient, true, 60'000,
                   status_of("available", "", "", "", 0, "客户端等待服务端发起配对。", {})},
        StatusCase{"expired_on_a_paired_client_is_paired", {true, true}, true, 60'000,
                   status_of("paired", "", "", "", 0, "客户端已配对，只对白名单服务端响应。", {})},
        StatusCase{"nothing_pending", kUnpairedClient, false, 0,
                   status_of("available", "", "", "", 0, "客户端等待服务端发起配对。", {})}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With several requests pending, any host could have put its own first: only the list shows them.
TEST(PairingStatus, SeveralPendingRequestsLeaveTheSingleFieldsEmpty) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(requester('a')), PairRequestOutcome::opened);
  ASSERT_EQ(slot.admit_request(requester('b')), PairRequestOutcome::opened);
  const auto status = slot.status(kUnpairedClient);
  EXPECT_EQ(status.state, "requested");
  EXPECT_EQ(status.code, "");
  EXPECT_EQ(status.requester_name, "");
  EXPECT_EQ(status.requester_ip, "");
  EXPECT_EQ(status.expires_at_ms, 0u);
  // Both requests stay in the list in the order they were made, each with its own code.
  ASSERT_EQ(status.requests.size(), 2u);
  EXPECT_EQ(status.requests[0].code, "100001");
  EXPECT_EQ(status.requests[1].code, "100002");
}

// What is refused for now is shown with its end: a locked-out requester by its address and claimed
// name, the pause by the wrong codes that spent the budget; another server a paired client ignored
// by its name and address, for a minute.
TEST(PairingStatus, ShowsLockoutsThePauseAndIgnoredRequestsWithTheirEnds) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  // The four requesters are locked out at 0, 1'000, 2'000 and 3'000 ms, and the clock stands at
  // 4'000 after the loop.
  for (char who : std::string("abcd")) {
    const auto r = requester(who);
    ASSERT_EQ(slot.admit_request(r), PairRequestOutcome::opened);
    for (int i = 0; i < 5; ++i) (void)slot.check_code(r.transport_key, r.address, "000000");
    clock.advance_ms(1'000);
  }
  slot.note_ignored(requester('e'));
  clock.advance_ms(30'000);
  const auto status = slot.status({true, true});
  ASSERT_EQ(status.lockouts.size(), 4u);
  // Each lockout lasts 600 seconds from the requester's own fifth wrong code, so a's ends at
  // 600'000 ms and d's at 603'000 after the clock's start.
  EXPECT_EQ(status.lockouts[0], (PairingLockoutView{"192.0.2.10", "Desk a", 1'700'000'600'000}));
  EXPECT_EQ(status.lockouts[3], (PairingLockoutView{"192.0.2.13", "Desk d", 1'700'000'603'000}));
  ASSERT_TRUE(status.pause);
  // The same moment as the end of a's lockout, but for another reason: it is when the earliest
  // wrong codes leave the ten-minute window.
  EXPECT_EQ(status.pause->until_ms, 1'700'000'600'000u);
  EXPECT_EQ(status.pause->wrong_codes, 20u);
  EXPECT_EQ(status.pause->sources.size(), 4u);
  // The time shown is when the request was ignored, 4'000 ms after the start, not when the entry
  // disappears.
  EXPECT_EQ(status.ignored, (std::vector<IgnoredRequestView>{{"Desk e", "192.0.2.14", 1'700'000'004'000}}));
  // The same entry is still remembered, but an unpaired client's status leaves it out.
  EXPECT_TRUE(slot.status(kUnpairedClient).ignored.empty());
  // This brings the clock to 64'000 ms, exactly one minute after the ignored request, and the
  // entry is gone at that point.
  clock.advance_ms(30'000);
  EXPECT_TRUE(slot.status({true, true}).ignored.empty());
  // 64'000 ms have passed, so this lands exactly on 600'000. The pause and a's lockout end at that
  // instant, while those of b, c and d have one to three seconds left.
  clock.advance_ms(600'000 - 64'000);
  const auto after = slot.status(kUnpairedClient);
  EXPECT_FALSE(after.pause);
  EXPECT_EQ(after.lockouts.size(), 3u);
}

// Requests left unproven: counted with their addresses (up to a bound, whatever a flood of sources
// sends), the last one named with its reason, shown until a minute passes without one, paired or not.
TEST(PairingStatus, ShowsTheRequestsLeftUnprovenUntilAQuietMinute) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  // Before the first such request there is no view at all, rather than one with a count of zero.
  EXPECT_FALSE(slot.status(kUnpairedClient).unproven);
  for (int n = 0; n < 3'000; ++n)
    slot.note_unproven({"198.51." + std::to_string(n / 250) + "." + std::to_string(n % 250), "flood", "tooMany", 47834});
  clock.advance_ms(1'000);
  // Comes one second after the flood, so first and last times differ, and the view must name this
  // request and not one of the flood's.
  slot.note_unproven({"192.0.2.12", "Desk", "noAnswer", 47834});
  const auto flooded = slot.status(kUnpairedClient).unproven;
  ASSERT_TRUE(flooded);
  // The request count is exact, 3'000 + 1, while the number of addresses stops at
  // kUnprovenAddressesCounted. The two times are those of the first and the last request.
  EXPECT_EQ(*flooded, (UnprovenRequestsView{3'001, kUnprovenAddressesCounted, "192.0.2.12", "Desk", "noAnswer", 47834,
                                            1'700'000'000'000, 1'700'000'001'000}));
  EXPECT_TRUE(slot.status({true, true}).unproven);
  // The minute runs from the last request, at 1'000 ms: the view is still there at 60'999 and gone
  // at 61'000.
  clock.advance_ms(59'999);
  EXPECT_TRUE(slot.status(kUnpairedClient).unproven);
  clock.advance_ms(1);
  EXPECT_FALSE(slot.status(kUnpairedClient).unproven);
  slot.note_unproven({"192.0.2.12", "Desk", "noAnswer", 47834});
  EXPECT_EQ(slot.status(kUnpairedClient).unproven->requests, 1u) << "a new count after the quiet minute";
}

// Each pending request says at once how many wrong codes its requester has typed of the five that
// lock it out: counted across its challenges, and for that requester (address and key) alone.
TEST(PairingStatus, EachRequestCountsItsRequestersWrongCodesOfTheLimit) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  // Reads address and count of each pending request in the order shown, and checks on the way that
  // the limit is given as five.
  const auto wrong_codes_shown = [&] {
    std::vector<std::pair<std::string, int>> shown;
    for (const auto& request : slot.status(kUnpairedClient).requests) {
      EXPECT_EQ(request.wrong_code_limit, 5);
      shown.emplace_back(request.requester_ip, request.wrong_codes);
    }
    return shown;
  };
  const auto a = requester('a');
  const auto b = requester('b');
  ASSERT_EQ(slot.admit_request(a), PairRequestOutcome::opened);
  ASSERT_EQ(slot.admit_request(b), PairRequestOutcome::opened);
  using Shown = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(wrong_codes_shown(), (Shown{{"192.0.2.10", 0}, {"192.0.2.11", 0}}));
  ASSERT_EQ(slot.check_code(a.transport_key, a.address, "000000").outcome, CodeCheck::wrong_code);
  EXPECT_EQ(wrong_codes_shown(), (Shown{{"192.0.2.10", 1}, {"192.0.2.11", 0}}));
  ASSERT_EQ(slot.check_code(a.transport_key, a.address, "000000").outcome, CodeCheck::wrong_code);
  ASSERT_EQ(slot.check_code(b.transport_key, b.address, "000000").outcome, CodeCheck::wrong_code);
  // Two of the three wrong codes are a's and one is b's; neither count moves with the other's.
  EXPECT_EQ(wrong_codes_shown(), (Shown{{"192.0.2.10", 2}, {"192.0.2.11", 1}}));
  // A new challenge of the same requester goes on with its count.
  clock.advance_ms(60'000);
  ASSERT_EQ(slot.admit_request(a), PairRequestOutcome::opened);
  // Both challenges have expired and only a asked again, so b is not listed. The code is new, but
  // a's two wrong codes still count.
  EXPECT_EQ(wrong_codes_shown(), (Shown{{"192.0.2.10", 2}}));
}

TEST(PairingStatus, ExpiredChallengeIsRemovedByTheStatus) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  clock.advance_ms(60'000);
  (void)slot.status(kUnpairedClient);
  // Time alone does not announce the end of a challenge; the status call above has to clear it
  // away once 60 seconds have passed.
  EXPECT_FALSE(slot.pending());
}

TEST(PairingStatus, DismissalDropsTheChallengeAndTheNextRequestGetsANewCode) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  // Unlike an accepted code or a lockout, this ends the challenge without judging the requester,
  // so the same one is admitted again at once.
  slot.clear();
  EXPECT_EQ(slot.status(kUnpairedClient).state, "available");
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  // The second draw of the source: the dismissed code 100001 is not used again.
  EXPECT_EQ(slot.status(kUnpairedClient).code, "100002");
}

}  // namespace
}  // namespace velto::discovery
