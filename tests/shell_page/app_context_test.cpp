// The compiled-in application configuration: what the shell builds the window, the updater and
// the tray from, the permission table's decisions, and semantic versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sodium.h>

#include "shell/app_context.hpp"

namespace velto::shell {
namespace {

// The entry has no data: the test below looks only at the number of files and the key.
const EmbeddedFile kOneFile[] = {{"/index.html", {}, ""}};

TEST(ApplicationContext, CarriesTheWindowIdentityIconAndFiles) {
  const ApplicationContext context = run_context_thread(kOneFile);
  EXPECT_EQ(context.product_name, "velto");
  EXPECT_EQ(context.version, "0.9.13-beta.99");
  EXPECT_EQ(context.identifier, "com.qorin.velto");
  EXPECT_EQ(context.package.name, "velto");
  // The version text 0.9.13-beta.99 becomes three numbers and a prerelease split at its dot, so
  // "beta" and "99" are separate parts.
  EXPECT_EQ(context.package.version, (updater::SemVer{0, 9, 13, {"beta", "99"}, ""}));

  const WindowConfig& window = context.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Velto");
  // Comparing the four sizes as one vector prints them all when one differs.
  EXPECT_EQ(std::vector<int>({window.width, window.height, window.min_width, window.min_height}),
            std::vector<int>({1480, 960, 1200, 760}));
  EXPECT_FALSE(window.visible);
  EXPECT_TRUE(window.decorations);
  EXPECT_EQ(window.theme, "dark");
  EXPECT_TRUE(window.file_drop);
  EXPECT_FALSE(window.zoom_hotkeys);
  EXPECT_FALSE(context.dev_url);

  EXPECT_EQ(context.default_icon.width, 32u);
  EXPECT_EQ(context.default_icon.height, 32u);
  // 32 x 32 pixels at four bytes each make 4096 bytes.
  EXPECT_EQ(context.default_icon.rgba.size(), 4096u);
  EXPECT_FALSE(context.default_icon_png.empty());
  ASSERT_EQ(context.files.size(), 1u);
  EXPECT_EQ(context.files[0].key, "/index.html");
}

TEST(ApplicationContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  const ApplicationContext context = generated_context({});
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
  // The key is held twice, in the settings and as its own field, and both must be the same text.
  EXPECT_EQ(context.updater.settings.at("pubkey"), context.updater.public_key);

  const std::string& key = context.updater.public_key;
  ASSERT_EQ(key.size(), 152u);
  std::string file(key.size(), '\0');
  // Base64 shrinks when decoded: 152 characters give at most 114 bytes, so a buffer as long as the
  // text is large enough. The resize below drops the unused tail.
  size_t size = 0;
  // With no characters to ignore and no end pointer, the decoder fails unless the whole text is
  // base64, so even a line break in the key fails here.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(), key.size(),
                              nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(size);
  // A comment line naming the key id, then "Ed" + 8-byte key id + 32-byte key in base64, each ended by \n.
  const auto newline = file.find('\n');
  // Must stop here if there is no newline: npos + 1 wraps to 0, and the whole file would be taken
  // for the key line.
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  const std::string key_line = file.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with('\n'));
  unsigned char blob[64];
  size_t blob_size = 0;
  // The last character is left out because the decoder would reject the newline. The check above
  // also proves the line is not empty, so size() - 1 cannot wrap.
  ASSERT_EQ(sodium_base642bin(blob, sizeof blob, key_line.data(), key_line.size() - 1, nullptr, &blob_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // 2 bytes of "Ed", 8 of key id and 32 of key make 42.
  EXPECT_EQ(blob_size, 42u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob), 2), "Ed");
}

TEST(PermissionTable, GrantsTheShellOperationsToOurPageInTheMainWindowOnly) {
  // Binding the reference to a member keeps a returned temporary alive until the test ends.
  const PermissionTable& table = generated_context({}).permissions;
  struct Case {
    std::string operation, window, origin;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"shell:window_theme", "main", "velto://localhost", true},
      {"shell:set_window_theme", "main", "velto://localhost", true},
      {"shell:update_check", "main", "velto://localhost", true},
      {"shell:update_install", "main", "velto://localhost", true},
      {"shell:relaunch", "main", "velto://localhost", true},
      {"shell:window_theme", "other", "velto://localhost", false},
      {"shell:window_theme", "main2", "velto://localhost", false},
      {"shell:window_theme", "", "velto://localhost", false},
      {"shell:window_theme", "main", "https://example.com", false},
      {"shell:window_theme", "main", "velto://localhost.example.com", false},
      {"shell:window_theme", "main", "null", false},
      {"shell:window_theme", "main", "", false},
      // Window changes and launch at login go through the program's commands, never the shell itself.
      {"shell:minimize", "main", "velto://localhost", false},
      {"shell:set_title", "main", "velto://localhost", false},
      {"shell:autostart_enable", "main", "velto://localhost", false},
      {"load_app_state", "main", "velto://localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.permits(c.operation, c.window, c.origin), c.granted)
        << c.operation << " from " << c.origin << " in " << c.window;
  }
  // A star at the end of a window pattern stands for any rest, so "settings-*" takes "settings-1"
  // but not "main".
  const PermissionTable wildcard{{{"shell:relaunch", {"settings-*"}}}};
  EXPECT_TRUE(wildcard.permits("shell:relaunch", "settings-1", "velto://localhost"));
  EXPECT_FALSE(wildcard.permits("shell:relaunch", "main", "velto://localhost"));
}

}  // namespace
}  // namespace velto::shell
