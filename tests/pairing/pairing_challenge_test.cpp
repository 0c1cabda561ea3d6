#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/pairing_challenge.hpp"
#include "platform/fake/clock.hpp"
#include "support/log_capture.hpp"

namespace velto::discovery {
namespace {

using platform::fake::FakeClock;

// Codes "100001", "100002", ... so each draw is recognisable.
PairingCodeSource counting_codes(int& drawn) {
  return [&drawn]() -> Result<std::string> { return std::to_string(100001 + drawn++); };
}

PairRequester server(const std::string& id, const std::string& address = "192.0.2.10") {
  return {id, "Desk " + id, id + ".lan", address, "key-" + id, 1};
}

constexpr PairingRole kUnpairedClient{true, false};

// The requesters of the scenarios: a, b, c, d, e at addresses of their own; m at its own address
// claiming a's id; x with another id from a's address.
PairRequester requester(char who) {
  switch (who) {
    case 'm': return {"a", "Desk a", "a.lan", "192.0.2.66", "key-m", 1};
    case 'x': return server("x", "192.0.2.10");
    default: return server(std::string(1, who), "192.0.2." + std::to_string(10 + (who - 'a')));
  }
}

// One step of a scenario: wait, then act as a requester, then check.
struct Step {
  std::int64_t wait_ms;
  char who;
  enum Action { request, wrong, right } action;
  std::string expect;  // outcome name
  std::string codes;   // the codes shown afterwards, in order, comma-separated
};

std::string outcome_name(PairRequestOutcome outcome) {
  switch (outcome) {
    case PairRequestOutcome::opened: return "opened";
    case PairRequestOutcome::kept: return "kept";
    case PairRequestOutcome::refused_busy: return "busy";
    case PairRequestOutcome::refused_locked: return "locked";
    case PairRequestOutcome::refused_no_code: return "no-code";
  }
  return "?";
}

std::string check_name(CodeCheck check) {
  switch (check) {
    case CodeCheck::expired: return "expired";
    case CodeCheck::source_mismatch: return "mismatch";
    case CodeCheck::locked: return "locked";
    case CodeCheck::wrong_code: return "wrong";
    case CodeCheck::accepted: return "accepted";
  }
  return "?";
}

std::string shown_codes(PairingChallengeSlot& slot) {
  std::string codes;
  for (const auto& request : slot.status(kUnpairedClient).requests) codes += (codes.empty() ? "" : ",") + request.code;
  return codes;
}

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
    clock.advance_ms(step.wait_ms);
    const auto who = requester(step.who);
    std::string got;
    switch (step.action) {
      case Step::request: got = outcome_name(slot.admit_request(who)); break;
      case Step::wrong:
        got = check_name(slot.check_code(who.id, who.transport_key, who.address, "000000").outcome);
        break;
      case Step::right:
        got = check_name(slot.check_code(who.id, who.transport_key, who.address, code_shown_to(slot, who)).outcome);
        break;
    }
    EXPECT_EQ(got, step.expect);
    EXPECT_EQ(shown_codes(slot), step.codes);
  }
}

constexpr auto R = Step::request;
constexpr auto W = Step::wrong;
constexpr auto OK = Step::right;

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
        Scenario{"another_id_from_a_pending_address_is_refused",
                 {{0, 'a', R, "opened", "100001"}, {0, 'x', R, "busy", "100001"}, {0, 'x', OK, "mismatch", "100001"}}},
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
                  {0, 'a', OK, "accepted", ""}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Guessers at eight addresses, each asking and guessing every second for ten minutes: after twenty
// wrong codes only addresses without a wrong code are checked, once each, while a server that
// never guessed still pairs.
TEST(PairingChallenge, GuessesFromManyAddressesAreBoundedAndAFreshServerStillPairs) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  std::vector<PairRequester> guessers;
  for (int i = 0; i < 8; ++i) guessers.push_back(server("g" + std::to_string(i), "192.0.2." + std::to_string(100 + i)));
  int checked = 0;
  bool paired = false;
  for (int second = 0; second < 600; ++second) {
    for (const auto& guesser : guessers) {
      (void)slot.admit_request(guesser);
      checked += slot.check_code(guesser.id, guesser.transport_key, guesser.address, "000000").outcome ==
                 CodeCheck::wrong_code;
    }
    if (second == 300) {
      const auto real = server("real", "192.0.2.10");
      if (slot.admit_request(real) == PairRequestOutcome::opened)
        paired = slot.check_code("real", "key-real", "192.0.2.10", code_shown_to(slot, real)).outcome ==
                 CodeCheck::accepted;
    }
    clock.advance_ms(1'000);
  }
  EXPECT_LE(checked, 20 + 8);
  EXPECT_TRUE(paired);
}

TEST(PairingChallenge, RefreshFromTheRequesterKeepsNameExpiryAndAddressButTakesANewKey) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a", "192.0.2.10")), PairRequestOutcome::opened);
  const auto first = *slot.pending();
  EXPECT_EQ(first.expires_at_ms, 1'700'000'060'000u);
  clock.advance_ms(10'000);
  auto again = server("a", "192.0.2.10");
  again.name = "Renamed";
  again.transport_key = "key-new";
  ASSERT_EQ(slot.admit_request(again), PairRequestOutcome::kept);
  const auto second = *slot.pending();
  EXPECT_EQ(second.code, first.code);
  EXPECT_EQ(second.expires_at_ms, first.expires_at_ms);
  EXPECT_EQ(second.requester_name, "Desk a");
  EXPECT_EQ(second.requester_address, "192.0.2.10");
  EXPECT_EQ(second.requester_transport_key, "key-new");
  // The key is pinned now: the old one no longer confirms.
  EXPECT_EQ(slot.check_code("a", "key-a", "192.0.2.10", first.code).outcome, CodeCheck::source_mismatch);
  EXPECT_EQ(slot.check_code("a", "key-new", "192.0.2.10", first.code).outcome, CodeCheck::accepted);
}

TEST(PairingChallenge, BlankRequesterKeyAcceptsAnyKeyFromTheRequester) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  auto requester = server("a");
  requester.transport_key = "  ";
  ASSERT_EQ(slot.admit_request(requester), PairRequestOutcome::opened);
  EXPECT_EQ(slot.check_code("a", "anything", "192.0.2.10", "100001").outcome, CodeCheck::accepted);
}

TEST(PairingChallenge, FailingGeneratorOpensNothing) {
  FakeClock clock;
  PairingChallengeSlot slot([]() -> Result<std::string> { return fail("no entropy"); }, PairingSettings{}, clock);
  EXPECT_EQ(slot.admit_request(server("a")), PairRequestOutcome::refused_no_code);
  EXPECT_FALSE(slot.pending());
}

TEST(PairingChallenge, ShownExpiryFallsBackWhenTheWallClockIsUnreadable) {
  FakeClock clock(-5);
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  EXPECT_EQ(slot.pending()->expires_at_ms, 60'000u);
}

TEST(PairingChallenge, ConfirmationsFromAnotherAddressNeitherCountNorConfirm) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  // A third host with the server's public id and key: five wrong codes and even the right one.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(slot.check_code("a", "key-a", "192.0.2.66", "000000").outcome, CodeCheck::expired);
  }
  EXPECT_EQ(slot.check_code("a", "key-a", "192.0.2.66", "100001").outcome, CodeCheck::expired);
  EXPECT_EQ(slot.pending()->wrong_codes, 0);
  EXPECT_EQ(slot.status(kUnpairedClient).state, "requested");
  EXPECT_EQ(slot.check_code("a", "key-a", "192.0.2.10", "100001").outcome, CodeCheck::accepted);
}

TEST(PairingChallenge, LockoutIsLoggedWithoutTheCode) {
  test::LogCapture logs;
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  for (int i = 0; i < 5; ++i) (void)slot.check_code("a", "key-a", "192.0.2.10", "000000");
  EXPECT_TRUE(logs.contains("pairing requester locked out after 5 wrong codes requester=a address=192.0.2.10; "
                            "refusing it for 600 s"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("100001"), std::string::npos) << line.message;
}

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
  EXPECT_EQ(slot.status(c.role), c.expect);
}

const PairingRequestView kRequestOfA{"100001", "a", "Desk a", "192.0.2.10", "key-a", 1'700'000'060'000, "", false,
                                     false};

INSTANTIATE_TEST_SUITE_P(
    Pairing, StatusCases,
    ::testing::Values(
        StatusCase{"not_a_client", {false, false}, true, 0, {"idle", "", "", "", 0, "", {}}},
        StatusCase{"paired_client_without_request",
                   {true, true},
                   false,
                   0,
                   {"paired", "", "", "", 0, "客户端已配对，只对白名单服务端响应。", {}}},
        StatusCase{"paired_client_shows_the_request_as_an_unpaired_one",
                   {true, true},
                   true,
                   0,
                   {"requested", "100001", "Desk a", "192.0.2.10", 1'700'000'060'000,
                    "服务端正在请求配对，请在服务端输入此验证码。", {kRequestOfA}}},
        StatusCase{"requested",
                   kUnpairedClient,
                   true,
                   59'999,
                   {"requested", "100001", "Desk a", "192.0.2.10", 1'700'000'060'000,
                    "服务端正在请求配对，请在服务端输入此验证码。", {kRequestOfA}}},
        StatusCase{"expired_is_available", kUnpairedClient, true, 60'000,
                   {"available", "", "", "", 0, "客户端等待服务端发起配对。", {}}},
        StatusCase{"expired_on_a_paired_client_is_paired", {true, true}, true, 60'000,
                   {"paired", "", "", "", 0, "客户端已配对，只对白名单服务端响应。", {}}},
        StatusCase{"nothing_pending", kUnpairedClient, false, 0,
                   {"available", "", "", "", 0, "客户端等待服务端发起配对。", {}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PairingStatus, ExpiredChallengeIsRemovedByTheStatus) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  clock.advance_ms(60'000);
  (void)slot.status(kUnpairedClient);
  EXPECT_FALSE(slot.pending());
}

TEST(PairingStatus, DismissalDropsTheChallengeAndTheNextRequestGetsANewCode) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  slot.clear();
  EXPECT_EQ(slot.status(kUnpairedClient).state, "available");
  ASSERT_EQ(slot.admit_request(server("a")), PairRequestOutcome::opened);
  EXPECT_EQ(slot.status(kUnpairedClient).code, "100002");
}

}  // namespace
}  // namespace velto::discovery
