// The text/uri-list that a drop target or another program hands the drag source. Every path read
// is absolute and holds no NUL, and the list written from the paths reads back to the same paths.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "windows_drag/uri_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::windows_drag;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto paths = parse_uri_list(text);
  for (const auto& path : paths) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      std::fprintf(stderr, "a path that is not a local absolute path: %s\n", path.c_str());
      std::abort();
    }
  }
  if (parse_uri_list(uri_list_of(paths)) != paths) {
    std::fprintf(stderr, "the written list does not read back to the same paths\n");
    std::abort();
  }
  return 0;
}
