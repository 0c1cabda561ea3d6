// The pure rules behind the window: the frame palette and what the page may reach.
#include <gtest/gtest.h>

#include "shell/page_policy.hpp"
#include "shell/window_chrome.hpp"

namespace velto::shell {
namespace {

// Checks the shell's decision functions by calling them directly with literal themes, URIs and
// JSON, so no window, page or process has to run. Palettes are compared as whole values once their
// colours are pinned. URIs run through one table that feeds both the origin test and the
// navigation rule. The permission and message checks return either success or an error text, and
// several tests compare that text exactly, so rewording a message breaks them.
TEST(WindowPalette, DarkOnlyForDarkInAnyCase) {
  const WindowPalette dark = window_palette("dark");
  EXPECT_TRUE(dark.dark);
  EXPECT_EQ(css_colour(dark.caption), "#18181b");
  EXPECT_EQ(css_colour(dark.text), "#f4f4f5");
  EXPECT_EQ(css_colour(dark.border), "#3f3f46");
  const WindowPalette light = window_palette("light");
  EXPECT_FALSE(light.dark);
  EXPECT_EQ(css_colour(light.caption), "#fbfbfc");
  EXPECT_EQ(css_colour(light.text), "#18171f");
  EXPECT_EQ(css_colour(light.border), "#d4d4d8");

  for (const char* theme : {"Dark", "DARK", "dArK"}) EXPECT_EQ(window_palette(theme), dark) << theme;
  // Near misses fall back to the light palette: a longer word, a leading space or a trailing
  // newline does not count as "dark", so the name is neither trimmed nor matched by prefix.
  for (const char* theme : {"Light", "system", "", "darker", " dark", "dark\n"}) {
    EXPECT_EQ(window_palette(theme), light) << '"' << theme << '"';
  }
  EXPECT_NE(window_palette_css(dark).find("#18181b"), std::string::npos);
}

TEST(PagePolicy, OnlyOurOriginIsOurs) {
  struct Case {
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {"velto://localhost", true},
      {"velto://localhost/", true},
      {"velto://localhost/index.html", true},
      {"velto://localhost/assets/index.js?v=1#x", true},
      {"velto://localhost?x", true},
      {"velto://user@localhost/", true},
      {"velto://localhost.example/index.html", false},
      {"velto://localhost@192.0.2.1/", false},
      {"VELTO://LOCALHOST/index.html", true},
      {"velto://localhost:8080/", false},
      {"velto://other/", false},
      {"https://192.0.2.1/", false},
      {"http://app/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>1</script>", false},
      {"blob:velto://localhost/123", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
    // The second argument marks the main frame: there the answer equals is_app_uri, and with false
    // even our own pages are refused.
    EXPECT_EQ(navigation_allowed(c.uri, true), c.ours) << c.uri;
    EXPECT_FALSE(navigation_allowed(c.uri, false)) << "a subframe of " << c.uri;
  }
}

TEST(PagePolicy, ShellOperationsAreGrantedToTheMainWindowsOwnPagesOnly) {
  const PermissionTable permissions = generated_context({}).permissions;
  for (const char* operation :
       {"shell:window_theme", "shell:set_window_theme", "shell:update_check", "shell:update_configured",
        "shell:update_install", "shell:relaunch"}) {
    // The three calls change one input at a time, so a refusal can be traced to the window label
    // or to the page's address alone.
    EXPECT_TRUE(check_shell_operation(permissions, "main", "velto://localhost/index.html", operation)) << operation;
    EXPECT_FALSE(check_shell_operation(permissions, "settings", "velto://localhost/index.html", operation)) << operation;
    EXPECT_FALSE(check_shell_operation(permissions, "main", "https://192.0.2.1/", operation)) << operation;
  }
  const auto refused = check_shell_operation(permissions, "main", "velto://localhost/index.html", "shell:set_title");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "shell:set_title not allowed on window main");
  // The refusal quotes the origin only: the path /x is dropped from the text.
  const auto foreign = check_bridge_sender("main", "https://192.0.2.1/x");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "messages from https://192.0.2.1 are refused");
  EXPECT_TRUE(check_bridge_sender("main", "velto://localhost/index.html"));
  EXPECT_TRUE(is_shell_operation("shell:relaunch"));
  EXPECT_FALSE(is_shell_operation("load_app_state"));
}

TEST(PagePolicy, BridgeMessagesAreReadStrictly) {
  auto read = read_bridge_message(nlohmann::json::parse(R"({"command":"save_layout","args":{"layout":{}}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->command, "save_layout");
  EXPECT_EQ(read->args, nlohmann::json::parse(R"({"layout":{}})"));

  auto bare = read_bridge_message(nlohmann::json::parse(R"({"command":"load_app_state"})"));
  ASSERT_TRUE(bare);
  // Absent arguments become an empty object, not null, so a handler can look up keys either way.
  EXPECT_EQ(bare->args, nlohmann::json::object());

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {R"("load_app_state")", "bridge message must be an object"},
      {R"({})", "bridge message has no command"},
      {R"({"command":""})", "bridge message has no command"},
      {R"({"command":7})", "bridge message has no command"},
      {R"({"command":"save_layout","args":[1]})", "arguments of save_layout must be an object"},
  };
  // The last entry's error names save_layout, so the command has to be read before its arguments
  // are judged.
  for (const Bad& b : bad) {
    auto failed = read_bridge_message(nlohmann::json::parse(b.text));
    ASSERT_FALSE(failed) << b.text;
    EXPECT_EQ(failed.error(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace velto::shell
