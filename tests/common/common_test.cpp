/*
 * Checks the helpers that the rest of the program leans on: results that carry a value or a
 * message, logging and its escaping, a mutex-guarded value, the limiter that thins out repeated
 * log lines, large buffers, and the running of pieces on threads. Most limiter tests pass their
 * own instants to `admit`, so a ten-second period goes by without waiting; one test runs on the
 * real clock. Log sinks and the limiter's own sources outlive a single logger or limiter, so the
 * tests that add a sink to the file or name own sources take them back at their end. `ASSERT_`
 * guards stand where later lines would otherwise dereference an empty result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/build_flavour.hpp"
#include "common/guarded.hpp"
#include "common/large_buffer.hpp"
#include "common/log.hpp"
#include "common/log_limiter.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "common/work_threads.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

// Shows both ways into a `Result`: a plain value and what `fail` returns each convert to it. Zero
// counts as a failure, since only values above it pass.
Result<int> parse_positive(int v) {
  if (v <= 0) return fail("parse failed: not positive");
  return v;
}

TEST(Result, CarriesValueOrMessage) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "parse failed: not positive");
  // `failure()` lets an error move on into a result of another type, here from `Result<int>` to
  // `Status`, with its message unchanged.
  Status handed_on = bad.failure();
  EXPECT_EQ(handed_on.error(), "parse failed: not positive");
}

TEST(Log, LinesReachSinksAddedAfterTheLoggerWasMade) {
  auto logger = log::get("velto_lib::common_test");
  // The logger is fetched before the capture exists, and that order is the point of the test: a
  // logger that fixed its sinks when made would never reach this one.
  test::LogCapture capture;
  logger->warn("something {}", 42);
  ASSERT_TRUE(capture.contains("something 42"));
  // `back()` below needs at least one line, which the assertion above has established. The target
  // it reports is the name the logger was fetched by.
  auto lines = capture.lines();
  EXPECT_EQ(lines.back().target, "velto_lib::common_test");
  EXPECT_EQ(lines.back().level, "warn");
}

TEST(Log, StandardOutputAndTheFileCarryInfoUnlessTheVariableAsksForMore) {
  using spdlog::level::level_enum;
  // Only the exact lowercase words "debug" and "trace" change the level. Another case, a trailing
  // space, or a quieter level such as "warn" or "off" all give info, so the variable can add lines
  // but cannot silence any. The null entry stands for an unset variable.
  const std::vector<std::pair<const char*, level_enum>> cases = {
      {nullptr, level_enum::info},  {"", level_enum::info},          {"debug", level_enum::debug},
      {"trace", level_enum::trace}, {"DEBUG", level_enum::info},     {"warn", level_enum::info},
      {"off", level_enum::info},    {"debug ", level_enum::info},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(velto::log::log_level(value), level) << (value ? value : "(unset)");
  }
}

TEST(Log, TheFileTakesDebugLinesOnlyWhenAsked) {
  auto logger = log::get("velto_lib::common_test");
  for (const auto level : {spdlog::level::info, spdlog::level::debug}) {
    // A fresh directory each round keeps the info round's lines out of the file that the debug
    // round reads.
    test::TempDir dir;
    auto file = log::open_log_file(dir.path().string(), level);
    ASSERT_TRUE(file) << file.error();
    log::add_sink(*file);
    logger->debug("a debug line");
    logger->info("an info line");
    // Flushed before the file is read back, since lines still in a buffer would look like lines
    // never written.
    logger->flush();
    // Sinks are shared by the loggers, so one left in place would go on receiving lines from the
    // next round and from later tests.
    log::remove_sink(*file);
    const std::string written = test::read_file_bytes(dir.path() / "velto.log");
    EXPECT_NE(written.find("an info line"), std::string::npos);
    // The debug line has to be there in the debug round and absent in the info round; one
    // comparison covers both directions.
    EXPECT_EQ(written.find("a debug line") != std::string::npos, level == spdlog::level::debug) << written;
  }
}

TEST(EscapedText, NoChosenTextStartsALineOfItsOwn) {
  struct Case {
    std::string text;
    std::string plain;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"desk-1", "desk-1", "\"desk-1\""},
      {"a\nb\r\tc", "a\\u{a}b\\u{d}\\u{9}c", "\"a\\u{a}b\\u{d}\\u{9}c\""},
      {"x\x1b[31my\x7f", "x\\u{1b}[31my\\u{7f}", "\"x\\u{1b}[31my\\u{7f}\""},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u{85} ls\\u{2028} ps\\u{2029}",
       "\"nel\\u{85} ls\\u{2028} ps\\u{2029}\""},
      {"say \"\\u{a}\"", "say \"\\\\u{a}\"", "\"say \\\"\\\\u{a}\\\"\""},
      {"bad \xff\n", "bad \xEF\xBF\xBD\\u{a}", "\"bad \xEF\xBF\xBD\\u{a}\""},
      {"Zoë 电脑 \xC2\xA0", "Zoë 电脑 \xC2\xA0", "\"Zoë 电脑 \xC2\xA0\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped_text(c.text), c.plain) << c.text;
    EXPECT_EQ(escaped_text(c.text, true), c.quoted) << c.text;
  }
}

TEST(Guarded, UpdateReturnsWhatTheFunctionReturns) {
  Guarded<std::vector<int>> values;
  // This function returns nothing and the next one returns a size, so `update` has to cope with
  // both.
  values.update([](auto& v) { v.push_back(1); });
  EXPECT_EQ(values.update([](auto& v) { return v.size(); }), 1u);
  EXPECT_EQ(values.copy(), std::vector<int>{1});
}

TEST(LogLimiter, OneLinePerKindAcrossSourcesInAPeriodWithTheCountsLeftOut) {
  using namespace std::chrono_literals;
  LogLimiter limiter(LogLimiter::Settings{10s, 256});
  // Instants are handed in, so the steps below can sit exactly on the edges of a period.
  const LogLimiter::Instant t0{};
  struct Step {
    std::chrono::milliseconds at;
    const char* source;
    const char* kind;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> written_with_left_out;  // lines, sources; none: left out
  };
  // Traced for "mismatch": the line at 0 ms is written, those at 1, 3 and 9,999 ms are left out,
  // and the one at 10,000 ms opens a new period and carries 3 lines from 3 sources (.66, .67,
  // .68). The one at 10,001 ms is left out again and is reported at 30,000 ms as 1 from 1.
  // "oversized" has a period of its own. A period therefore ends at exactly ten seconds, not just
  // after.
  const std::vector<Step> steps = {
      {0ms, "192.0.2.66", "mismatch", std::pair{0, 0}},   {1ms, "192.0.2.66", "mismatch", std::nullopt},
      {2ms, "192.0.2.66", "oversized", std::pair{0, 0}},  {3ms, "192.0.2.67", "mismatch", std::nullopt},
      {9'999ms, "192.0.2.68", "mismatch", std::nullopt},  {10'000ms, "192.0.2.69", "mismatch", std::pair{3, 3}},
      {10'001ms, "192.0.2.66", "mismatch", std::nullopt}, {30'000ms, "192.0.2.66", "mismatch", std::pair{1, 1}},
  };
  for (const auto& step : steps) {
    const auto pass = limiter.admit(step.source, step.kind, t0 + step.at);
    ASSERT_EQ(pass.has_value(), step.written_with_left_out.has_value()) << step.at.count();
    if (pass) {
      EXPECT_EQ(pass->left_out, step.written_with_left_out->first) << step.at.count();
      EXPECT_EQ(pass->sources, step.written_with_left_out->second) << step.at.count();
    }
  }
  // A source count of zero drops the "from" part, and no lines left out gives no suffix at all.
  EXPECT_EQ((LogLimiter::Pass{2, 0}).suffix(), " (2 more like it left out)");
  EXPECT_EQ((LogLimiter::Pass{57, 12}).suffix(), " (57 more like it from 12 sources left out)");
  EXPECT_EQ((LogLimiter::Pass{0, 0}).suffix(), "");
}

// A flood from a thousand sources gets one line per kind, while a device of the layout keeps lines
// of its own; its lines and sources are counted, the sources up to a bound.
TEST(LogLimiter, ADeviceOfTheLayoutKeepsItsOwnLinesThroughAFloodFromOtherSources) {
  using namespace std::chrono_literals;
  // Own sources are set for the whole class, not for one limiter, so they must be cleared again
  // before other tests count on sources sharing an entry.
  LogLimiter::set_own_sources({"192.0.2.10", ""});
  LogLimiter limiter(LogLimiter::Settings{10s, 256});
  const LogLimiter::Instant t0{};
  std::size_t written = 0;
  for (int host = 0; host < 2'000; ++host) {
    if (limiter.admit("198.51." + std::to_string(host / 250) + "." + std::to_string(host % 250), "mismatch", t0))
      ++written;
  }
  EXPECT_EQ(written, 1u);
  // Written although the flood has already used up this kind's line for the period: an own source
  // has an entry apart from the shared one.
  const auto own = limiter.admit("192.0.2.10", "mismatch", t0 + 1ms);
  ASSERT_TRUE(own);
  EXPECT_FALSE(limiter.admit("192.0.2.10", "mismatch", t0 + 2ms));
  // The own entry's period runs from its own first line at 1 ms, hence the extra millisecond here.
  const auto again = limiter.admit("192.0.2.10", "mismatch", t0 + 10s + 1ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->suffix(), " (1 more like it left out)");
  const auto flood = limiter.admit("198.51.0.1", "mismatch", t0 + 10s);
  ASSERT_TRUE(flood);
  // 2,000 lines less the one written. The sources are capped at `kSourcesCounted`, while the lines
  // are counted in full.
  EXPECT_EQ(flood->left_out, 1'999u);
  EXPECT_EQ(flood->sources, LogLimiter::kSourcesCounted);
  LogLimiter::set_own_sources({});
  // With the list emptied, the address falls back to the shared entry, whose new period began 2 ms
  // earlier with the flood's line, so it is left out.
  EXPECT_FALSE(limiter.admit("192.0.2.10", "mismatch", t0 + 10s + 2ms)) << "no longer a device of the layout";
}

// The kinds are the callers' texts: past the table's bound they share one entry, and so do own
// sources past it.
TEST(LogLimiter, TheTableStaysBoundedInKindsAndSources) {
  using namespace std::chrono_literals;
  std::vector<std::string> own;
  for (int host = 0; host < 100; ++host) own.push_back("192.0.2." + std::to_string(host));
  LogLimiter::set_own_sources(own);
  LogLimiter limiter(LogLimiter::Settings{10s, 4});
  const LogLimiter::Instant t0{};
  std::size_t written = 0;
  // With room for four entries, they go to shared "kind 0", the first own source, "kind 1" and the
  // second own source, each writing once. "kind 2" opens the common overflow entry and writes the
  // fifth line; everything after that lands in an entry that has already written at this instant.
  for (int kind = 0; kind < 1'000; ++kind) {
    if (limiter.admit("198.51.100.1", "kind " + std::to_string(kind), t0)) ++written;
    if (limiter.admit(own[static_cast<std::size_t>(kind % 100)], "kind 0", t0)) ++written;
  }
  EXPECT_LE(limiter.entries(), 5u);
  EXPECT_EQ(written, 4u + 1u);  // four entries of their own, one for the kinds beyond
  LogLimiter::set_own_sources({});
}

TEST(LogLimiter, APeriodThatEndsWithLinesLeftOutGivesTheirCountEvenWhenTheSourceWentQuiet) {
  using namespace std::chrono_literals;
  LogLimiter::set_own_sources({"192.0.2.70"});
  LogLimiter limiter(LogLimiter::Settings{10s, 16});
  const LogLimiter::Instant t0{};
  // One of these three lines is written and two are left out; with one each from .67 and .68 that
  // makes 4 lines from 3 sources. The single "oversized" line is written and leaves nothing to
  // report, so only two counts come back below.
  for (int i = 0; i < 3; ++i) (void)limiter.admit("192.0.2.66", "mismatch", t0 + i * 1ms);
  (void)limiter.admit("192.0.2.67", "mismatch", t0);
  (void)limiter.admit("192.0.2.68", "mismatch", t0);
  (void)limiter.admit("192.0.2.69", "oversized", t0);
  // An own source is counted by itself: one line written, two left out, and its address leads the
  // reported line in place of a number of sources.
  for (int i = 0; i < 3; ++i) (void)limiter.admit("192.0.2.70", "mismatch", t0 + i * 1ms);
  // Read after the `admit` calls, so `now + 10s` is at least a full period after they were made.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(limiter.take_left_out(now).empty()) << "the period has not ended";
  const auto left_out = limiter.take_left_out(now + 10s);
  ASSERT_EQ(left_out.size(), 2u);
  EXPECT_EQ(left_out[0].line(10s), "4 more like \"mismatch\" from 3 sources left out in the last 10 s");
  EXPECT_EQ(left_out[1].line(10s), "192.0.2.70: 2 more like \"mismatch\" left out in the last 10 s");
  EXPECT_TRUE(limiter.take_left_out(now + 20s).empty()) << "each count is given once";
  // The counts given, the next line of the kind is written at once and carries nothing.
  const auto next = limiter.admit("192.0.2.66", "mismatch", t0 + 3ms);
  // At 3 ms this would still fall in the first period by the instants given to `admit`; it passes
  // because taking the counts also ended that period.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->suffix(), "");
  // A debug line's count is written at debug, so that only a log that takes debug lines gets it.
  LogLimiter probes(LogLimiter::Settings{10s, 16});
  // The first line is written and the second left out, and the level passed here travels with the
  // count. Calls that name no level get info, as checked below.
  for (int i = 0; i < 2; ++i) (void)probes.admit("192.0.2.66", "announce", t0, spdlog::level::debug);
  const auto debug = probes.take_left_out(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, spdlog::level::debug);
  EXPECT_EQ(left_out[0].level, spdlog::level::info);
  // The count of the line of a source given as text of its own cannot break the line.
  EXPECT_EQ((LogLimiter::LeftOut{"a\nb", "bad\rkind", 4, 0}).line(1500ms),
            "a\\u{a}b: 4 more like \"bad\\u{d}kind\" left out in the last 1.5 s");
  LogLimiter::set_own_sources({});
}

TEST(LogLimiter, TheCountOfAQuietSourceIsWrittenAtTheEndOfItsPeriod) {
  using namespace std::chrono_literals;
  // Declared before the limiter and so destroyed after it, which keeps the capture in place for as
  // long as the limiter exists.
  test::LogCapture capture;
  LogLimiter limiter(LogLimiter::Settings{200ms, 16, "velto_lib::common_test", spdlog::level::warn});
  // One line passes and four are left out. Nothing calls `take_left_out` afterwards, so the
  // limiter has to write the count by itself.
  for (int i = 0; i < 5; ++i) (void)limiter.admit("192.0.2.70", "mismatch", std::chrono::steady_clock::now());
  const std::string line = "4 more like \"mismatch\" from 1 source left out in the last 0.2 s";
  // An upper limit far beyond the 200 ms period, so a slow machine does not fail the test; the
  // loop stops as soon as the line shows up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!capture.contains(line) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(capture.contains(line));
  const auto lines = capture.lines();
  const auto written = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == line; });
  EXPECT_EQ(written->target, "velto_lib::common_test");
  EXPECT_EQ(written->level, "warn");
}

// A buffer made room for keeps what it held, small or large, vector or string, whether its pages
// come in as written or up front.
TEST(LargeBuffer, ReservingKeepsTheContents) {
  for (Pages pages : {Pages::as_written, Pages::up_front}) {
    // Covers an empty buffer, a small one, and one just past the large-buffer size.
    for (std::size_t held : {std::size_t{0}, std::size_t{100}, kLargeBufferBytes + 3}) {
      std::vector<std::uint8_t> bytes(held);
      // A pattern that varies from byte to byte shows contents that were shifted or cut short,
      // where a constant fill would hide it; it wraps at 256, so index 20 holds 260 - 256 = 4.
      for (std::size_t i = 0; i < held; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
      const auto before = bytes;
      // The same vector goes through all three in turn: a request below its size, which must not
      // shorten it, a slight growth, and a growth well into large sizes.
      for (std::size_t capacity : {held / 2, held + 10, 2 * kLargeBufferBytes + held}) {
        reserve_large(bytes, capacity, pages);
        EXPECT_GE(bytes.capacity(), capacity);
        EXPECT_EQ(bytes, before) << held << " " << capacity;
      }
      std::string text(held, 'x');
      reserve_large(text, 3 * kLargeBufferBytes, pages);
      EXPECT_EQ(text, std::string(held, 'x'));
    }
  }
  const auto made = make_large<std::string>(kLargeBufferBytes + 1, '=');
  EXPECT_EQ(made, std::string(kLargeBufferBytes + 1, '='));
}

TEST(WorkThreads, EveryPieceRunsOnceOnAtMostTheThreadsAsked) {
  EXPECT_GE(work_threads(), 1u);
  EXPECT_LE(work_threads(), 8u);
  for (std::size_t count : {0, 1, 5, 64}) {
    for (std::size_t threads : {1, 3, 100}) {
      std::vector<int> runs(count, 0);
      std::mutex mutex;
      std::set<std::thread::id> ran_on;
      // Pieces that last a moment, so that every thread started gets some.
      run_on_threads(count, threads, [&](std::size_t i) {
        {
          // Guards both `runs` and `ran_on`. The inner scope releases it before the sleep, so
          // pieces can overlap instead of queueing for the lock.
          std::lock_guard lock(mutex);
          ++runs[i];
          ran_on.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
      // Read without the lock, since all threads are joined by the time `run_on_threads` returns.
      EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; })) << count << " " << threads;
      // Five pieces with 100 threads asked for may use five threads at most, and no pieces must
      // use none.
      EXPECT_LE(ran_on.size(), std::min(count, threads)) << count << " " << threads;
      if (threads == 1 && count > 0) {
        // With a single thread the work stays on the caller's own.
        EXPECT_TRUE(ran_on.count(std::this_thread::get_id())) << count;
      }
    }
  }
}

// A piece that throws, on the caller's thread or on a started one, reaches the caller after every
// thread is joined, and no piece starts after it.
TEST(WorkThreads, APieceThatThrowsReachesTheCallerAfterEveryThreadIsJoined) {
  {
    std::vector<int> runs(64, 0);
    EXPECT_THROW(run_on_threads(runs.size(), 1,
                                [&](std::size_t i) {
                                  ++runs[i];
                                  // Thrown after the count goes up, so piece 3 counts as run:
                                  // pieces 0 to 3 make the four expected below, and the other 60
                                  // must stay at zero.
                                  if (i == 3) throw std::runtime_error("piece 3 failed");
                                }),
                 std::runtime_error);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 4);
    EXPECT_TRUE(std::all_of(runs.begin() + 4, runs.end(), [](int n) { return n == 0; }));
  }
  {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    // Pieces currently inside the function. Back at zero after the call, it shows that the
    // exception did not overtake a piece still at work.
    std::atomic<int> running{0};
    // The caller's piece waits until the other thread's piece has thrown.
    auto piece = [&](std::size_t) {
      ++running;
      if (std::this_thread::get_id() != caller) {
        --running;
        // Set before the throw, because the caller's piece waits for it and nothing after the
        // throw would run.
        thrown = true;
        throw std::length_error("a started thread's piece failed");
      }
      // The wait is bounded at 5,000 sleeps of a millisecond or more, so a run in which no other
      // thread throws fails instead of hanging.
      for (int waited = 0; !thrown && waited < 5000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    };
    // A different exception type from the first block, so the check also shows that the type
    // survives the passage from one thread to another.
    EXPECT_THROW(run_on_threads(2, 2, piece), std::length_error);
    EXPECT_TRUE(thrown.load());
    EXPECT_EQ(running.load(), 0);
  }
}

}  // namespace
}  // namespace velto

TEST(BuildFlavour, TestProgramsAreTestBuilds) { EXPECT_TRUE(velto::is_test_build()); }
