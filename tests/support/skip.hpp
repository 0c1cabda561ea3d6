// Skipping a test that cannot run here, so that ctest shows it as skipped rather than passed.
//
// A required fixture (network namespaces, a private Xvfb, the interop peer, root) is part of every
// CI machine: when the environment variable CI is set, its absence fails the test instead. An
// optional facility that a kernel may lack (uinput, netem) stays a skip everywhere, named as such.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace velto::test {

// Whether CI is set to something other than "", "0" or "false".
bool fixtures_required();

}  // namespace velto::test

// In a test body, SetUp or SetUpTestSuite: skip (or, under CI, fail) for a missing fixture.
#define VELTO_SKIP_WITHOUT_FIXTURE(why)                                                        \
  do {                                                                                         \
    if (::velto::test::fixtures_required()) {                                                  \
      GTEST_FAIL() << "required test fixture missing on a CI run: " << why;                    \
    } else {                                                                                   \
      GTEST_SKIP() << "required test fixture missing: " << why;                                \
    }                                                                                          \
  } while (false)

// For an optional facility: a skip on every run.
#define VELTO_SKIP_WITHOUT_OPTIONAL_FACILITY(why) GTEST_SKIP() << "optional facility missing here: " << why
