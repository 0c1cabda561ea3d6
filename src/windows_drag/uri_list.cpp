/*
 * Converts between local paths and the text of a uri-list in both directions. Writing encodes each
 * path byte by byte and ends each line with CRLF. Reading splits at line feeds, trims each line,
 * reduces a file URI to its path and decodes it, and an entry that fails at any step is dropped
 * without affecting the others.
 */
#include "windows_drag/uri_list.hpp"

#include <optional>

namespace velto::windows_drag {
namespace {

// Compares plain ASCII ranges, so the result does not depend on the locale. "/" is included to
// keep path separators readable.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked after decoding, so it catches a raw NUL as well as "%00". A C file API would cut the
  // path at that byte.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> local_path_of(std::string_view uri) {
  if (!starts_with_ignoring_case(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // The length test is needed because the prefix test alone would also accept a longer host that
    // merely begins with "localhost".
    if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;
  // A query or fragment is no part of a file's name ("#" in a name is encoded).
  rest = rest.substr(0, rest.find_first_of("?#"));
  return percent_decode(rest);
}

}  // namespace

std::string file_uri_of(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path) {
    // A plain char may be negative, and shifting it would index outside kHex. As unsigned, byte
    // 0xC3 gives digits 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xf]);
    }
  }
  return uri;
}

std::string uri_list_of(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& path : paths) list += file_uri_of(path) + "\r\n";
  return list;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The size test leaves out a bare "/", which names the root and not a file.
    if (auto path = local_path_of(line); path && path->size() > 1) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace velto::windows_drag
