#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "file_transfer/file_names.hpp"
#include "platform/fake/random.hpp"
#include "support/temp_dir.hpp"

namespace velto::file_transfer {
namespace {

struct NameCase {
  std::string name;
  std::optional<std::string> safe;
};

TEST(SanitizeFileName, MakesNamesSafeOrRefusesThem) {
  const std::string a200(200, 'a');
  const std::string a179(179, 'a');
  const NameCase cases[] = {
      {"report.pdf", "report.pdf"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>|*\"", "_____"},
      {"../x", "_x"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b", "a_b"},
      {"..\\..\\boot.ini", "_.._boot.ini"},
      {"tab\there", "tab_here"},
      {"x\x01y\x7fz", "x_y_z"},
      {"a\xc2\x85" "b", "a_b"},           // U+0085, a C1 control
      {"\xff" "name", "\xef\xbf\xbd" "name"},  // an invalid byte becomes U+FFFD
      {"  notes.txt  ", "notes.txt"},
      {" .. notes .. ", "notes"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {". . .", std::nullopt},
      {"...", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xe6\x96\x87\xe4\xbb\xb6.txt", "\xe6\x96\x87\xe4\xbb\xb6.txt"},
      {a200, std::string(180, 'a')},
      {a179 + "\xe2\x82\xac\xe2\x82\xac", a179 + "\xe2\x82\xac"},  // cut after the character that passes 180
      {a179 + " ...x", a179},                                       // the cut leaves a blank, trimmed
  };
  for (const auto& c : cases) {
    const auto safe = sanitize_file_name(c.name);
    EXPECT_EQ(safe, c.safe) << "name: " << c.name;
    if (safe) {
      EXPECT_EQ(sanitize_file_name(*safe), safe) << "not stable: " << c.name;
    }
  }
}

TEST(SanitizeTransferId, KeepsTheFirst80LettersDigitsAndHyphens) {
  EXPECT_EQ(sanitize_transfer_id("file-1700000000000-0123456789abcdef"), "file-1700000000000-0123456789abcdef");
  EXPECT_EQ(sanitize_transfer_id("../\xc3\xa9/x_y"), "xy");
  EXPECT_EQ(sanitize_transfer_id(std::string(100, 'z')), std::string(80, 'z'));
  EXPECT_EQ(sanitize_transfer_id("/../"), "");
}

TEST(PartialFileName, UsesTheIdPartOrRandomDigits) {
  platform::fake::FakeRandom random;
  EXPECT_EQ(partial_file_name("file-1-ab", "a.txt", random), ".velto-file-1-ab-a.txt.part");
  EXPECT_EQ(partial_file_name("///", "a.txt", random), ".velto-0123456789abcdef-a.txt.part");
  random.fail_with("no entropy");
  EXPECT_EQ(partial_file_name("///", "a.txt", random), std::nullopt);
  EXPECT_TRUE(is_partial_file_name(".velto-x-a.part"));
  EXPECT_FALSE(is_partial_file_name("a.part"));
  EXPECT_FALSE(is_partial_file_name(".velto-a.txt"));
}

TEST(FinalName, TakesTheFirstFreeNumberedNameThenRandomDigits) {
  EXPECT_EQ(numbered_file_name("report.pdf", 3), "report (3).pdf");
  EXPECT_EQ(numbered_file_name("notes", 1), "notes (1)");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");

  test::TempDir dir;
  platform::fake::FakeRandom random({0x9f, 0x03, 0xc2, 0xaa});
  auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
  EXPECT_EQ(choose_final_path(dir.path(), "report.pdf", random), dir.path() / "report.pdf");
  touch("report.pdf");
  EXPECT_EQ(choose_final_path(dir.path(), "report.pdf", random), dir.path() / "report (1).pdf");
  touch("report (1).pdf");
  EXPECT_EQ(choose_final_path(dir.path(), "report.pdf", random), dir.path() / "report (2).pdf");

  touch("notes");
  for (int n = 1; n <= kMaxNumberedNames; ++n) touch(numbered_file_name("notes", n));
  EXPECT_EQ(choose_final_path(dir.path(), "notes", random), dir.path() / "notes-9f03c2aa");
}

}  // namespace
}  // namespace velto::file_transfer
