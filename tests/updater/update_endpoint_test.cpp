/*
 * Checks that updates_configured turns down a list without a usable host, an empty list or an
 * empty string included, and accepts one as soon as a single endpoint lies outside the .invalid
 * domain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/update_endpoint.hpp"

namespace velto::updater {
namespace {

TEST(UpdateEndpoint, APlaceholderHostIsNoReleaseServer) {
  struct Case {
    std::vector<std::string> endpoints;
    bool configured;
  };
  // What counts is the last label of the host, whatever its case, a trailing dot, a user or a
  // port.
  const std::vector<Case> cases = {
      {{"https://releases.velto.invalid/velto/latest.json"}, false},
      {{"https://RELEASES.VELTO.INVALID./latest.json"}, false},
      {{"https://user@updates.invalid:8443/latest.json"}, false},
      {{"https://invalid/latest.json"}, false},
      {{}, false},
      {{""}, false},
      {{"https://releases.example.org/latest.json"}, true},
      {{"https://invalid.example.org/latest.json"}, true},
      {{"https://host.invalid/latest.json", "https://[2001:db8::1]:443/latest.json"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updates_configured(c.endpoints), c.configured) << (c.endpoints.empty() ? "" : c.endpoints.front());
  }
}

}  // namespace
}  // namespace velto::updater
