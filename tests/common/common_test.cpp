#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/build_flavour.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "support/log_capture.hpp"

namespace velto {
namespace {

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
  Status handed_on = bad.failure();
  EXPECT_EQ(handed_on.error(), "parse failed: not positive");
}

TEST(Log, LinesReachSinksAddedAfterTheLoggerWasMade) {
  auto logger = log::get("velto_lib::common_test");
  test::LogCapture capture;
  logger->warn("something {}", 42);
  ASSERT_TRUE(capture.contains("something 42"));
  auto lines = capture.lines();
  EXPECT_EQ(lines.back().target, "velto_lib::common_test");
  EXPECT_EQ(lines.back().level, "warn");
}

TEST(Log, StandardOutputCarriesInfoUnlessTheVariableAsksForMore) {
  using spdlog::level::level_enum;
  const std::vector<std::pair<const char*, level_enum>> cases = {
      {nullptr, level_enum::info},  {"", level_enum::info},          {"debug", level_enum::debug},
      {"trace", level_enum::trace}, {"DEBUG", level_enum::info},     {"warn", level_enum::info},
      {"off", level_enum::info},    {"debug ", level_enum::info},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(velto::log::stdout_level(value), level) << (value ? value : "(unset)");
  }
}

TEST(Guarded, UpdateReturnsWhatTheFunctionReturns) {
  Guarded<std::vector<int>> values;
  values.update([](auto& v) { v.push_back(1); });
  EXPECT_EQ(values.update([](auto& v) { return v.size(); }), 1u);
  EXPECT_EQ(values.copy(), std::vector<int>{1});
}

}  // namespace
}  // namespace velto

TEST(BuildFlavour, TestProgramsAreTestBuilds) { EXPECT_TRUE(velto::is_test_build()); }
