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

// One step of a scenario: wait, then act, then check.
struct Step {
  std::int64_t wait_ms;
  enum Action { request_a, request_b, confirm_wrong_a, confirm_right_a, confirm_right_b } action;
  std::string expect;  // outcome name
  std::string code;    // the code shown afterwards ("" when none)
  int wrong_codes;     // of the pending challenge afterwards (-1 when none)
};

std::string outcome_name(PairRequestOutcome outcome) {
  switch (outcome) {
    case PairRequestOutcome::opened: return "opened";
    case PairRequestOutcome::kept: return "kept";
    case PairRequestOutcome::renewed: return "renewed";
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
    case CodeCheck::wrong_code: return "wrong";
    case CodeCheck::accepted: return "accepted";
  }
  return "?";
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
    std::string got;
    switch (step.action) {
      case Step::request_a: got = outcome_name(slot.admit_request(server("a"))); break;
      case Step::request_b: got = outcome_name(slot.admit_request(server("b"))); break;
      case Step::confirm_wrong_a: got = check_name(slot.check_code("a", "key-a", "192.0.2.10", "000000").outcome); break;
      case Step::confirm_right_a: {
        const auto shown = slot.status(kUnpairedClient).code;
        got = check_name(slot.check_code("a", "key-a", "192.0.2.10", shown.empty() ? "100001" : shown).outcome);
        break;
      }
      case Step::confirm_right_b: got = check_name(slot.check_code("b", "key-b", "192.0.2.10", slot.status(kUnpairedClient).code).outcome); break;
    }
    EXPECT_EQ(got, step.expect);
    EXPECT_EQ(slot.status(kUnpairedClient).code, step.code);
    const auto pending = slot.pending();
    EXPECT_EQ(pending ? pending->wrong_codes : -1, step.wrong_codes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, ChallengeScenarios,
    ::testing::Values(
        Scenario{"new_then_same_requester_keeps_code",
                 {{0, Step::request_a, "opened", "100001", 0}, {10'000, Step::request_a, "kept", "100001", 0}}},
        Scenario{"other_requester_refused_while_live_then_served_at_expiry",
                 {{0, Step::request_a, "opened", "100001", 0},
                  {59'999, Step::request_b, "busy", "100001", 0},
                  {1, Step::request_b, "opened", "100002", 0}}},
        Scenario{"expiry_at_exactly_60_s",
                 {{0, Step::request_a, "opened", "100001", 0}, {60'000, Step::confirm_right_a, "expired", "", -1}}},
        Scenario{"right_code_accepted_once",
                 {{0, Step::request_a, "opened", "100001", 0},
                  {1'000, Step::confirm_right_a, "accepted", "", -1},
                  {0, Step::confirm_right_a, "expired", "", -1}}},
        Scenario{"other_requester_cannot_confirm",
                 {{0, Step::request_a, "opened", "100001", 0}, {0, Step::confirm_right_b, "mismatch", "100001", 0}}},
        Scenario{"four_wrong_then_right_succeeds",
                 {{0, Step::request_a, "opened", "100001", 0},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 1},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 2},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 3},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 4},
                  {0, Step::confirm_right_a, "accepted", "", -1}}},
        Scenario{"re_request_after_wrong_code_renews_code_but_keeps_count",
                 {{0, Step::request_a, "opened", "100001", 0},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 1},
                  {30'000, Step::request_a, "renewed", "100002", 1},
                  // The confirmation's own request keeps the code just shown.
                  {0, Step::request_a, "kept", "100002", 1},
                  {0, Step::confirm_wrong_a, "wrong", "100002", 2},
                  {0, Step::request_a, "renewed", "100003", 2},
                  {0, Step::confirm_wrong_a, "wrong", "100003", 3},
                  {0, Step::request_a, "renewed", "100004", 3},
                  {0, Step::confirm_wrong_a, "wrong", "100004", 4},
                  {0, Step::request_a, "renewed", "100005", 4},
                  // The fifth wrong code ends it, whatever the re-requests did.
                  {0, Step::confirm_wrong_a, "wrong", "", -1},
                  {0, Step::request_a, "locked", "", -1},
                  {0, Step::request_b, "locked", "", -1},
                  {59'999, Step::request_a, "locked", "", -1},
                  {1, Step::request_a, "opened", "100006", 0}}},
        Scenario{"fifth_wrong_code_makes_the_right_one_expired",
                 {{0, Step::request_a, "opened", "100001", 0},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 1},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 2},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 3},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 4},
                  {0, Step::confirm_wrong_a, "wrong", "", -1},
                  {0, Step::confirm_right_a, "expired", "", -1}}},
        Scenario{"renewed_challenge_has_a_fresh_60_s",
                 {{0, Step::request_a, "opened", "100001", 0},
                  {0, Step::confirm_wrong_a, "wrong", "100001", 1},
                  {50'000, Step::request_a, "renewed", "100002", 1},
                  {59'999, Step::confirm_right_a, "accepted", "", -1}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PairingChallenge, RefreshFromTheRequesterKeepsNameExpiryAndAddressButTakesANewKey) {
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  ASSERT_EQ(slot.admit_request(server("a", "192.0.2.10")), PairRequestOutcome::opened);
  const auto first = *slot.pending();
  EXPECT_EQ(first.expires_at_ms, 1'700'000'060'000u);
  clock.advance_ms(10'000);
  // The same id from another address is another host claiming it: the challenge stays as it is.
  auto elsewhere = server("a", "192.0.2.66");
  elsewhere.transport_key = "key-mallory";
  EXPECT_EQ(slot.admit_request(elsewhere), PairRequestOutcome::refused_busy);
  EXPECT_EQ(slot.pending()->requester_address, "192.0.2.10");
  EXPECT_EQ(slot.pending()->requester_transport_key, "key-a");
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
    EXPECT_EQ(slot.check_code("a", "key-a", "192.0.2.66", "000000").outcome, CodeCheck::source_mismatch);
  }
  EXPECT_EQ(slot.check_code("a", "key-a", "192.0.2.66", "100001").outcome, CodeCheck::source_mismatch);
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
  EXPECT_TRUE(logs.contains("pairing challenge ended after 5 wrong codes requester=a address=192.0.2.10; "
                            "refusing pair requests for 60 s"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("100001"), std::string::npos) << line.message;
}

struct StatusCase {
  const char* name;
  PairingRole role;
  bool open_challenge;
  std::int64_t wait_ms;
  bool lock_out;
  PairingStatus expect;
};

class StatusCases : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusCases, ShowWhatTheClientMayDo) {
  const auto& c = GetParam();
  FakeClock clock;
  int drawn = 0;
  PairingChallengeSlot slot(counting_codes(drawn), PairingSettings{}, clock);
  if (c.open_challenge || c.lock_out) {
    ASSERT_TRUE(accepted(slot.admit_request(server("a"))));
  }
  if (c.lock_out)
    for (int i = 0; i < 5; ++i) (void)slot.check_code("a", "key-a", "192.0.2.10", "000000");
  clock.advance_ms(c.wait_ms);
  EXPECT_EQ(slot.status(c.role), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, StatusCases,
    ::testing::Values(
        StatusCase{"not_a_client", {false, false}, true, 0, false, {"idle", "", "", "", 0, ""}},
        StatusCase{"paired_client_shows_no_code",
                   {true, true},
                   true,
                   0,
                   false,
                   {"paired", "", "", "", 0, "客户端已配对，只对白名单服务端响应。"}},
        StatusCase{"requested",
                   kUnpairedClient,
                   true,
                   59'999,
                   false,
                   {"requested", "100001", "Desk a", "192.0.2.10", 1'700'000'060'000,
                    "服务端正在请求配对，请在服务端输入此验证码。"}},
        StatusCase{"expired_is_available", kUnpairedClient, true, 60'000, false,
                   {"available", "", "", "", 0, "客户端等待服务端发起配对。"}},
        StatusCase{"nothing_pending", kUnpairedClient, false, 0, false,
                   {"available", "", "", "", 0, "客户端等待服务端发起配对。"}},
        StatusCase{"locked_out_says_why",
                   kUnpairedClient,
                   false,
                   20'500,
                   true,
                   {"available", "", "", "", 0, "验证码错误次数过多，配对已暂停，请在 40 秒后重新发起配对。"}},
        StatusCase{"locked_out_paired_client_says_why",
                   {true, true},
                   false,
                   0,
                   true,
                   {"paired", "", "", "", 0, "验证码错误次数过多，配对已暂停，请在 60 秒后重新发起配对。"}},
        StatusCase{"lockout_over", kUnpairedClient, false, 60'000, true,
                   {"available", "", "", "", 0, "客户端等待服务端发起配对。"}}),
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
