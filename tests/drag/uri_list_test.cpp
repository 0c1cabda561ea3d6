#include <gtest/gtest.h>

#include "windows_drag/uri_list.hpp"

namespace velto::windows_drag {
namespace {

TEST(UriList, EncodesEveryByteButTheUnreservedOnesAndDecodesBack) {
  const std::vector<std::string> paths{"/tmp/a b/report 1.pdf", "/tmp/数据/#50%+?.txt", "/tmp/plain-name_1.~x"};
  const std::string list = uri_list_of(paths);
  EXPECT_EQ(list,
            "file:///tmp/a%20b/report%201.pdf\r\n"
            "file:///tmp/%E6%95%B0%E6%8D%AE/%2350%25%2B%3F.txt\r\n"
            "file:///tmp/plain-name_1.~x\r\n");
  EXPECT_EQ(parse_uri_list(list), paths);
}

TEST(UriList, KeepsOnlyLocalFileUris) {
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases{
      {"file:///a/b\nfile:///c\n", {"/a/b", "/c"}},                       // bare LF
      {"# comment\r\nfile:///x\r\n\r\n", {"/x"}},                          // comments and blank lines
      {"FILE://localhost/srv/x%41\r\n", {"/srv/xA"}},                      // scheme case, localhost
      {"file:/short/form\r\n", {"/short/form"}},                           // no authority
      {"file://otherhost/x\r\nhttp://h/x\r\nfile:relative\r\n", {}},       // remote, other scheme, relative
      {"file:///bad%2\r\nfile:///bad%zz\r\nfile:///nul%00x\r\n", {}},      // broken escapes, NUL
      {"file:///x?query#frag\r\n", {"/x"}},                                // query and fragment dropped
      {"file:///\r\n", {}},                                                // the root alone is no file
      {"  file:///trimmed  \r\n", {"/trimmed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uri_list(c.text), c.paths) << c.text;
}

}  // namespace
}  // namespace velto::windows_drag
