/*
 * Checks how the user's Downloads and Desktop folders are found from environment variables, a
 * user-dirs.dirs file and the home folder, and how the receive folder is built on the result. The
 * tests work in a temporary folder of their own and give XdgUserFolders a lookup function instead
 * of the process environment, so the settings of the machine running them play no part. Files and
 * folders are put in place before the lookup is asked.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "file_transfer/receiver.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/user_folders.hpp"
#include "platform/user_folders.hpp"
#include "support/temp_dir.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// The table fills the fields by position, so a field added in the middle would shift the values of
// every row.
struct FolderCase {
  const char* what;
  std::map<std::string, std::string> environment;  // "$ROOT" stands for the test's folder
  std::optional<std::string> user_dirs;            // written to $ROOT/home/.config/user-dirs.dirs
  bool make_downloads = false;                     // $ROOT/home/Downloads exists
  std::optional<std::string> downloads;            // expected, "$ROOT" expanded
};

// The search restarts at the beginning after each replacement, so it only ends if `root` does not
// itself contain "$ROOT". With root "/tmp/x", "$ROOT/home" becomes "/tmp/x/home".
std::string expand(std::string text, const std::string& root) {
  for (auto at = text.find("$ROOT"); at != std::string::npos; at = text.find("$ROOT")) text.replace(at, 5, root);
  return text;
}

TEST(XdgUserFolders, ChoosesTheDownloadsFolderFromTheEnvironmentTheFileOrHome) {
  const FolderCase cases[] = {
      {"environment wins", {{"HOME", "$ROOT/home"}, {"XDG_DOWNLOAD_DIR", "/srv/dl"}},
       "XDG_DOWNLOAD_DIR=\"$HOME/Stuff\"\n", true, "/srv/dl"},
      {"user-dirs.dirs with $HOME", {{"HOME", "$ROOT/home"}}, "# c\nXDG_DOWNLOAD_DIR=\"$HOME/Stuff\"\n", true,
       "$ROOT/home/Stuff"},
      {"user-dirs.dirs with an absolute path and escapes", {{"HOME", "$ROOT/home"}},
       "XDG_DOWNLOAD_DIR=\"/data/my \\\"dl\\\"\"\n", false, "/data/my \"dl\""},
      {"a relative value counts as unset", {{"HOME", "$ROOT/home"}, {"XDG_DOWNLOAD_DIR", "dl"}}, std::nullopt, true,
       "$ROOT/home/Downloads"},
      {"home itself counts as unset", {{"HOME", "$ROOT/home"}}, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", true,
       "$ROOT/home/Downloads"},
      {"no Downloads folder", {{"HOME", "$ROOT/home"}}, std::nullopt, false, std::nullopt},
      {"XDG_CONFIG_HOME holds the file", {{"HOME", "$ROOT/home"}, {"XDG_CONFIG_HOME", "$ROOT/cfg"}}, std::nullopt,
       false, "$ROOT/cfg-dl"},
      {"no HOME", {}, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that no user-dirs.dirs or Downloads left by one row can decide
    // the next.
    test::TempDir dir;
    const std::string root = dir.path().string();
    fs::create_directories(dir.path() / "home" / ".config");
    fs::create_directories(dir.path() / "cfg");
    // Written for every row, though only one row sets XDG_CONFIG_HOME. Were it read in another
    // row, the result would be $ROOT/cfg-dl and the comparison would fail.
    std::ofstream(dir.path() / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << root << "/cfg-dl\"\n";
    // The text goes out unexpanded: resolving $HOME is the job of the code under test.
    if (c.user_dirs) std::ofstream(dir.path() / "home" / ".config" / "user-dirs.dirs") << *c.user_dirs;
    if (c.make_downloads) fs::create_directories(dir.path() / "home" / "Downloads");
    std::map<std::string, std::string> environment;
    for (const auto& [key, value] : c.environment) environment[key] = expand(value, root);
    XdgUserFolders folders([&](const std::string& name) -> std::optional<std::string> {
      const auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    });
    const auto expected = c.downloads ? std::optional<fs::path>(expand(*c.downloads, root)) : std::nullopt;
    EXPECT_EQ(folders.downloads_dir(), expected) << c.what;
  }
}

TEST(XdgUserFolders, FindsTheDesktopTheSameWay) {
  test::TempDir dir;
  fs::create_directories(dir.path() / ".config");
  // HOME is the temporary folder itself here. Schreibtisch is never created, so a folder named in
  // the file is reported without having to exist.
  std::ofstream(dir.path() / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  XdgUserFolders folders([&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return dir.path().string();
    return std::nullopt;
  });
  EXPECT_EQ(folders.desktop_dir(), dir.path() / "Schreibtisch");
  // The file names no download folder and there is no Downloads under HOME, so nothing is left to
  // choose.
  EXPECT_EQ(folders.downloads_dir(), std::nullopt);
}

TEST(ReceiveFolder, IsInDownloadsElseInTheDataFolder) {
  test::TempDir dir;
  fake::FakeAppDirs app(dir.path());
  EXPECT_EQ(file_transfer::resolve_receive_folder(fake::FakeUserFolders(dir.path() / "dl", std::nullopt), app),
            dir.path() / "dl" / "Velto Transfers");
  EXPECT_EQ(file_transfer::resolve_receive_folder(fake::FakeUserFolders(std::nullopt, std::nullopt), app),
            *app.data_dir() / "Velto Transfers");
}

}  // namespace
}  // namespace velto::platform
