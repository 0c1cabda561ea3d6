/*
 * Checks two text rules of the shell: which endpoint lists count as a configured release server,
 * and where text from outside is cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/outside_text.hpp"
#include "shell/update_endpoint.hpp"

namespace velto::shell {
namespace {

TEST(UpdateEndpoint, APlaceholderHostIsNoReleaseServer) {
  struct Case {
    std::vector<std::string> endpoints;
    bool configured;
  };
  // Only the host decides: user info, port, letter case and a trailing dot do not hide a
  // placeholder. One real host is enough, even after a placeholder.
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

TEST(OutsideText, IsCutAtTwoHundredCharactersOnACharacterBoundary) {
  EXPECT_EQ(cut_outside_text("short"), "short");
  EXPECT_EQ(cut_outside_text(std::string(250, 'a')), std::string(200, 'a'));
  std::string wide;
  // Each character takes three bytes in UTF-8, so the limit counts characters: 200 of these 201
  // remain, which is 600 bytes.
  for (int i = 0; i < 201; ++i) wide += "主";
  const std::string cut = cut_outside_text(wide);
  EXPECT_EQ(cut.size(), 200u * 3);
  EXPECT_EQ(cut, wide.substr(0, 600));
}

}  // namespace
}  // namespace velto::shell
