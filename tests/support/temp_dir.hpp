// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace velto::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole contents of a file ("" when it cannot be read).
std::string read_file_bytes(const std::filesystem::path& path);
// How many lines of a text file contain `text` (0 when it cannot be read).
int lines_with(const std::filesystem::path& file, const std::string& text);
// The names of the entries in a folder (none when it cannot be read).
std::set<std::string> file_names_in(const std::filesystem::path& folder);

}  // namespace velto::test
