/*
 * Turns version text into its parts and orders two such values. The parser cuts the text from the
 * right end inwards: build metadata, then the pre-release, then the three numbers; the first part
 * that breaks a rule ends it with an error. Because it refuses leading zeros in numeric
 * pre-release identifiers, the comparison can order those as digit strings of any length, without
 * converting them.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

#include "common/outside_text.hpp"

namespace velto::updater {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and empty text gives one empty part, so the
// callers' checks refuse stray dots. The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers of any length: without leading zeros, the longer one is the larger.
int compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return fail("invalid version \"" + cut_outside_text(text) + "\": " + why);
  };
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  SemVer version;
  // The "+" is cut first because build metadata may hold a dash: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto part : split_dots(build)) {
      if (!valid_identifier(part)) return invalid("bad build metadata");
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates: "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      if (!valid_identifier(part)) return invalid("bad pre-release identifier");
      if (all_digits(part) && part.size() > 1 && part.front() == '0') {
        return invalid("numeric pre-release identifier with a leading zero");
      }
      version.prerelease.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return invalid("expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view part = core[i];
    if (!all_digits(part)) return invalid("version numbers must be digits");
    if (part.size() > 1 && part.front() == '0') return invalid("version number with a leading zero");
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    // from_chars reports a value past 64 bits, such as 18446744073709551616, as an error instead
    // of wrapping it.
    if (error != std::errc{} || end != part.data() + part.size()) return invalid("version number too large");
  }
  return version;
}

// Zero does not imply operator==: "1.0.0+a" and "1.0.0+b" compare as 0 here but differ in their
// build field.
int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool x_numeric = all_digits(x);
    bool y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      if (int order = compare_numeric(x, y); order != 0) return order;
      continue;
    }
    if (x_numeric != y_numeric) return x_numeric ? -1 : 1;  // numbers order before words
    if (int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
  }
  // The shared identifiers are all equal here, so the shorter list is the lower: "1.0.0-beta"
  // comes before "1.0.0-beta.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace velto::updater
