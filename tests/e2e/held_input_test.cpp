// Held input between two fresh instances (test::E2ePair), driven as a user drives them: keys and
// buttons held on the server's display, the link dropped by nftables, the server killed. Nothing
// stays held on the client and nothing repeats there beyond what the server sends. Every test
// starts from a fresh pair: no state from an earlier one.
#include <cstdio>

#include "e2e/held_input_fixture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::expect_shifted_sentences;
using test::HeldInput;
using test::kClient;
using test::kServer;
using Clock = std::chrono::steady_clock;

// A key (or a button) held, the link dropped and the release sent into the outage: on the client it
// is up within 1 s of the outage's start, with at most one extra character; once the link is back,
// typing goes on.
void release_in_an_outage(test::E2ePair& pair, const std::string& name, std::chrono::milliseconds outage, bool button) {
  SCOPED_TRACE(name);
  test::XConnection& server_x = pair.server_x();
  test::XConnection& client_x = pair.client_x();
  if (button) {
    server_x.button(1, true);
    ASSERT_TRUE(eventually([&] { return client_x.button_mask() != 0; }));
  } else {
    server_x.key(XK_x, true);
    ASSERT_TRUE(eventually([&] { return client_x.held(XK_x); }));
  }
  client_x.typed();
  ASSERT_TRUE(pair.filter(kClient, "drop")) << "nft refused the drop rule";
  const auto began = Clock::now();
  if (button) {
    server_x.button(1, false);
  } else {
    server_x.key(XK_x, false);
  }
  const bool up = eventually([&] { return button ? client_x.button_mask() == 0 : !client_x.held(XK_x); }, 1500ms);
  const auto took = Clock::now() - began;
  const std::string typed = client_x.typed();
  std::this_thread::sleep_until(began + outage);
  ASSERT_TRUE(pair.unfilter(kClient)) << "nft kept the drop rule";
  EXPECT_TRUE(up);
  ::testing::Test::RecordProperty(
      name + " up after ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ::testing::Test::RecordProperty(name + " extra x", static_cast<int>(std::count(typed.begin(), typed.end(), 'x')));
  EXPECT_LE(took, 1020ms) << "up after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";  // the last look is at most 20 ms late
  EXPECT_LE(std::count(typed.begin(), typed.end(), 'x'), 1) << "typed " << typed.size();
  // Typing goes on over the link that came back (a long outage may have taken control back).
  if (!pair.parked()) {
    ASSERT_TRUE(pair.cross_to_stay(400));
  }
  client_x.typed();
  server_x.tap(XK_o);
  server_x.tap(XK_k);
  EXPECT_EQ(pair.typed_at_least(2, 10s), "ok");
}

TEST_F(HeldInput, AKeyOrButtonReleasedDuringAnOutageIsUpWithinASecondWithoutRepeating) {
  struct Case {
    const char* name;
    std::chrono::milliseconds outage;
    bool button;
  };
  const Case cases[] = {{"key, 1 s", 1000ms, false}, {"key, 4 s", 4000ms, false}, {"key, 15 s", 15000ms, false},
                        {"button, 5 s", 5000ms, true}};
  for (const Case& c : cases) release_in_an_outage(*pair_, c.name, c.outage, c.button);
}

// A client that has heard no announcement of the server since its start (they are all dropped on
// the way in) knows from the server's own packets that the server keeps what it holds alive: a
// key and a button released in a 4 s outage are up within 1 s, as they are once it has heard one.
TEST_F(HeldInput, BeforeTheClientHearsTheServerAnnounceAKeyReleasedInAnOutageIsStillUpWithinASecond) {
  const std::string deaf = "table inet e2e_deaf {\n  chain in { type filter hook input priority 0; udp sport != " +
                           std::to_string(pair_->server_quic_port()) + " counter drop; }\n}";
  ASSERT_TRUE(pair_->nft(kClient, deaf)) << "nft refused the rule";
  ASSERT_TRUE(pair_->restart(kClient)) << pair_->failure();
  ASSERT_TRUE(pair_->cross_to_stay(400));
  release_in_an_outage(*pair_, "key, 4 s", 4000ms, false);
  release_in_an_outage(*pair_, "button, 4 s", 4000ms, true);
  // The server announces every 3 s: some of it was dropped.
  std::string listed;
  if (FILE* nft = ::popen(("ip netns exec " + pair_->lab().name(kClient) + " nft list table inet e2e_deaf").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, nft) != nullptr) listed += buffer;
    ::pclose(nft);
  }
  EXPECT_EQ(listed.find("packets 0 "), std::string::npos) << listed;
  EXPECT_NE(listed.find("packets "), std::string::npos) << listed;
}

// BackSpace held until it repeats, then a 4 s outage that its release falls into: at most one
// more BackSpace after the outage began.
TEST_F(HeldInput, ARepeatingKeyWhoseReleaseIsLostInAnOutageStopsAtOnce) {
  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  server_x.key(XK_BackSpace, true);
  std::this_thread::sleep_for(2s);
  const int before = presses_of(XK_BackSpace);
  EXPECT_GT(before, 10) << "the server's repeats did not arrive";
  ASSERT_TRUE(pair_->filter(kClient, "drop")) << "nft refused the drop rule";
  const auto began = Clock::now();
  server_x.key(XK_BackSpace, false);
  EXPECT_TRUE(eventually([&] { return !client_x.held(XK_BackSpace); }, 1500ms));
  std::this_thread::sleep_until(began + 4s);
  const int after = presses_of(XK_BackSpace);
  ASSERT_TRUE(pair_->unfilter(kClient)) << "nft kept the drop rule";
  RecordProperty("BackSpace presses before the outage", before);
  RecordProperty("BackSpace presses after it began", after);
  EXPECT_LE(after, 1) << "BackSpace repeated after the outage began";
}

// The server killed with a key and a button held: the client lets go of both on the server's
// silence, well before the connection's idle timeout would end it (how soon the silence lets go is
// bench_e2e's outage_repeat_ms).
TEST_F(HeldInput, NothingStaysHeldAfterTheServerIsKilled) {
  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  server_x.key(XK_a, true);
  server_x.button(1, true);
  ASSERT_TRUE(eventually([&] { return client_x.held(XK_a) && client_x.button_mask() != 0; }));
  ASSERT_TRUE(pair_->kill_host(kServer));
  const auto killed = Clock::now();
  EXPECT_TRUE(eventually([&] { return client_x.held_keys().empty() && client_x.button_mask() == 0; }));
  RecordProperty("released after ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  server_x.key(XK_a, false);
  server_x.button(1, false);
}

// The client killed (SIGKILL) with a key, a modifier and a button held for the server, ten times:
// each time all go up on the client's display and its XTest keyboard repeats again (how fast is
// bench_input's guard_release_ms); the client's own keyboard then types and repeats the key.
TEST_F(HeldInput, NothingStaysHeldAfterTheClientIsKilled) {
  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  const int xtest = test::slave_keyboard(client_x.display(), true);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    server_x.key(XK_a, true);
    server_x.key(XK_Control_L, true);
    server_x.button(1, true);
    ASSERT_TRUE(eventually([&] {
      return client_x.held(XK_a) && client_x.held(XK_Control_L) && client_x.button_mask() != 0;
    }));
    EXPECT_FALSE(test::repeat_keys_on(client_x.display(), xtest));
    ASSERT_TRUE(pair_->kill_host(kClient));
    const auto killed = Clock::now();
    EXPECT_TRUE(eventually([&] {
      return client_x.held_keys().empty() && client_x.button_mask() == 0 &&
             test::repeat_keys_on(client_x.display(), xtest);
    }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    RecordProperty("round " + std::to_string(round) + " let go after ms", static_cast<int>(took.count()));
    server_x.button(1, false);
    server_x.key(XK_Control_L, false);
    server_x.key(XK_a, false);
    ASSERT_TRUE(pair_->restart(kClient)) << pair_->failure();
    ASSERT_TRUE(pair_->cross_to_stay(400));
  }
  ASSERT_TRUE(pair_->kill_host(kClient));
  test::PhysicalKeyboard keyboard(pair_->client_display().display());
  ASSERT_TRUE(keyboard.open());
  client_x.typed();
  keyboard.key(client_x.keycode(XK_Control_L), true);
  keyboard.tap(client_x.keycode(XK_a));
  keyboard.key(client_x.keycode(XK_Control_L), false);
  keyboard.key(client_x.keycode(XK_a), true);
  std::this_thread::sleep_for(1s);  // past the repeat delay of 660 ms
  keyboard.key(client_x.keycode(XK_a), false);
  const std::string typed = client_x.typed();
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed[0], '\x01');  // Ctrl-A
  EXPECT_GT(std::count(typed.begin(), typed.end(), 'a'), 4) << "the client's own key did not repeat: " << typed;
}

// The client killed while it has control: the server takes control back, and the edge then leads
// nowhere (the dead client is offline) until the client is started again and announces itself.
TEST_F(HeldInput, AKilledClientIsNotEnteredAgainUntilItIsBack) {
  // The server says in its log when it takes control back.
  pair_ = std::make_unique<test::E2ePair>(test::E2ePairOptions{.environment = {"VELTO_INSTANCE_INFO=1"}});
  ASSERT_TRUE(pair_->ready()) << pair_->failure();
  ASSERT_TRUE(pair_->cross_to_stay(400));
  test::XConnection& server_x = pair_->server_x();
  ASSERT_TRUE(pair_->kill_host(kClient));
  ASSERT_TRUE(pair_->server().await_log("controlled peer ", 5s)) << "control did not come back";
  const int width = pair_->server_display().width();
  int entered = 0;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    const auto [x, y] = server_x.pointer();
    server_x.nudge(width - 21 - x, 400 - y);
    server_x.nudge(10, 0);
    server_x.nudge(30, 0);
    if (pair_->parked()) {
      ++entered;
      server_x.nudge(-300, 0);
    }
  }
  RecordProperty("entries into the dead client in 3 s", entered);
  EXPECT_EQ(entered, 0);
  if (entered != 0) pair_->print_logs();
  ASSERT_TRUE(pair_->restart(kClient)) << pair_->failure();
  EXPECT_TRUE(pair_->cross_to_stay(400)) << "the client started again is not entered";
}

// Shift held through a 900 ms outage: the client may let it go meanwhile, but the next letter
// arrives shifted, each of three times.
TEST_F(HeldInput, AfterAShortOutageWithShiftHeldTheNextLetterIsShifted) {
  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  server_x.key(XK_Shift_L, true);
  ASSERT_TRUE(eventually([&] { return client_x.held(XK_Shift_L); }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pair_->filter(kClient, "drop")) << "nft refused the drop rule";
    std::this_thread::sleep_for(900ms);
    ASSERT_TRUE(pair_->unfilter(kClient)) << "nft kept the drop rule";
    server_x.tap(XK_a);
    const std::string typed = pair_->typed_at_least(1, 10s);
    EXPECT_EQ(typed, "A");
    if (typed != "A") pair_->print_logs();
  }
  server_x.key(XK_Shift_L, false);
}

// Shift held through sentences that a 0.9 s outage of both directions cuts 1.2 s in, typing on
// through it: the server may replace its connection meanwhile, and the old connection's end must
// not let go of the Shift that the newer one holds. Every letter that arrives is a capital, the
// first ones after the outage too, also when the Shift sent again right before a letter left on
// the stalled connection and the letter waited for the next one.
TEST_F(HeldInput, ShiftHeldThroughASentenceThatAShortOutageCutsShiftsTheLettersAfterIt) {
  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  const std::string letters = "packmyboxwithfivedozenliquorjugs";
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    client_x.typed();
    server_x.key(XK_Shift_L, true);
    const auto began = Clock::now();
    bool dropped = false, restored = false;
    int after_outage = 0;
    for (std::size_t i = 0; Clock::now() - began < 2600ms; ++i) {
      const auto now = Clock::now() - began;
      if (!dropped && now >= 1200ms) {
        ASSERT_TRUE(pair_->filter(kClient, "drop")) << "nft refused the drop rule";
        dropped = true;
      }
      if (dropped && !restored && now >= 2100ms) {
        ASSERT_TRUE(pair_->unfilter(kClient)) << "nft kept the drop rule";
        restored = true;
      }
      if (restored) ++after_outage;
      server_x.tap(XStringToKeysym(std::string(1, letters[i % letters.size()]).c_str()));
      std::this_thread::sleep_for(20ms);
    }
    server_x.key(XK_Shift_L, false);
    server_x.tap(XK_space);  // the end of the sentence: what comes before it has come once it does
    std::string typed;
    EXPECT_TRUE(eventually([&] {
      typed += client_x.typed();
      return typed.find(' ') != std::string::npos;
    }, 10s));
    const auto lower = std::count_if(typed.begin(), typed.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
    const auto upper = std::count_if(typed.begin(), typed.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
    EXPECT_EQ(lower, 0) << typed;
    EXPECT_GE(upper, 40 + after_outage / 2) << "letters lost: " << typed;
    if (lower != 0) pair_->print_logs();
  }
}

// An arrow held 3 s gives as many presses on the client as the same hold gives on the server.
TEST_F(HeldInput, AnArrowHeldThreeSecondsRepeatsAsALocalHoldDoes) {
  test::XConnection& server_x = pair_->server_x();
  server_x.key(XK_Right, true);
  std::this_thread::sleep_for(3s);
  server_x.key(XK_Right, false);
  const int remote = presses_until_released(XK_Right);

  ASSERT_TRUE(pair_->push_back());
  server_x.key_events();
  server_x.key(XK_Right, true);
  std::this_thread::sleep_for(3s);
  server_x.key(XK_Right, false);
  int local = 0;
  const unsigned code = server_x.keycode(XK_Right);
  for (const auto& [keycode, down] : server_x.key_events())
    if (keycode == code && down) ++local;
  ASSERT_GT(local, 10);
  RecordProperty("presses on the client", remote);
  RecordProperty("presses of a local hold", local);
  EXPECT_NEAR(remote, local, local / 10.0) << "remote " << remote << ", local " << local;
}

// A key held across a return and the server killed meanwhile leaves that key without auto-repeat
// on the server's display; the restarted server puts it back before it reads the keyboard's
// settings, so the key held 3 s repeats on the client as often as before the crash.
TEST_F(HeldInput, AfterACrashWithAKeyHeldAcrossAReturnTheKeyRepeatsAsBefore) {
  // The record of such keys lives in the login session's runtime folder, as a session has one.
  test::TempDir runtime_folder;
  pair_ = std::make_unique<test::E2ePair>(
      test::E2ePairOptions{.environment = {"XDG_RUNTIME_DIR=" + runtime_folder.path().string()}});
  ASSERT_TRUE(pair_->ready()) << pair_->failure();
  ASSERT_TRUE(pair_->cross_to_stay(400));
  test::XConnection& server_x = pair_->server_x();
  test::XConnection& client_x = pair_->client_x();
  auto hold_three_seconds = [&] {
    client_x.key_events();
    server_x.key(XK_Right, true);
    std::this_thread::sleep_for(3s);
    server_x.key(XK_Right, false);
    return presses_until_released(XK_Right);
  };
  const int before = hold_three_seconds();
  ASSERT_GT(before, 10);

  server_x.key(XK_Right, true);
  ASSERT_TRUE(eventually([&] { return client_x.held(XK_Right); }));
  ASSERT_TRUE(pair_->push_back());
  ASSERT_TRUE(pair_->kill_host(kServer));
  server_x.key(XK_Right, false);
  ASSERT_TRUE(pair_->restart(kServer)) << pair_->failure();
  ASSERT_TRUE(pair_->cross_to_stay(400));
  const int after = hold_three_seconds();
  RecordProperty("presses before the crash", before);
  RecordProperty("presses after the restart", after);
  EXPECT_NEAR(after, before, before / 10.0) << "before the crash " << before << ", after " << after;
}

// Shift held through sentences: every letter that arrives is a capital, also over a link that
// loses many packets (the Shift sent again ahead of a letter is lost with it or arrives with it).
TEST_F(HeldInput, ShiftHeldThroughSentencesShiftsEveryLetter) {
  struct Case {
    const char* name;
    unsigned repeat_delay_ms;
    std::string filter;  // an nftables verdict on the client's link, or none
    unsigned lost_percent = 10;  // of the letters, at most
  };
  const Case cases[] = {{"repeat delay 660 ms", 660, ""},
                        {"repeat delay 800 ms", 800, ""},
                        {"5 % loss", 660, "numgen random mod 100 < 5 drop"},
                        {"30 % loss", 660, "numgen random mod 100 < 30 drop", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {  // a fresh pair for each (the first one is the fixture's)
      pair_ = std::make_unique<test::E2ePair>();
      ASSERT_TRUE(pair_->ready()) << pair_->failure();
    }
    expect_shifted_sentences(
        *pair_, c.repeat_delay_ms,
        [&] {
          if (!c.filter.empty()) {
            ASSERT_TRUE(pair_->filter(kClient, c.filter)) << "nft refused the loss rule";
          }
        },
        [&] {
          if (!c.filter.empty()) pair_->unfilter(kClient);
        },
        c.lost_percent);
  }
}

}  // namespace
}  // namespace velto
