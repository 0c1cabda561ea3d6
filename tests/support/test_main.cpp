#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/skip.hpp"

namespace velto::test {

bool fixtures_required() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace velto::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // velto_test() has ctest mark the program skipped on this line; it is printed only when nothing
  // failed, so a failure is never hidden behind a skip.
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0) {
    std::printf("velto-test: %d test(s) skipped\n", run.skipped_test_count());
  }
  return status;
}
