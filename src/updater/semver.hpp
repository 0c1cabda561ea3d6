// Semantic versions as releases are numbered ("0.9.13", "0.9.13-beta.99", "1.0.0+build.5"), and
// their order: pre-release identifiers compared one by one, numeric ones as numbers, a version
// with a pre-release below the same version without one; build metadata does not count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velto::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
  std::string build;                    // after "+", ignored by the order
  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]"; a leading "v" is allowed. Fails with
// "invalid version \"{text}\": {why}".
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a orders before, with or after b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace velto::updater
