/*
 * Turns the names and ids a sender supplies into local file names: a cleaned name, a partial
 * file's name and a final path that looks free. sanitize_file_name has to run first, since
 * partial_file_name and choose_final_path put the name they get into the result unchanged. A free
 * path is a finding of the moment and reserves nothing, so the move that follows must itself
 * refuse an existing target.
 */
#include "file_transfer/file_names.hpp"

#include <sys/stat.h>

#include "layout/ids.hpp"

namespace velto::file_transfer {
namespace {

bool is_reserved(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
  }
}

// Encodes one code point in one to four bytes: U+00E9 gives c3 a9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Cuts dots at both ends and keeps inner ones: ".a.b." gives "a.b". A text of nothing but dots
// gives an empty one.
std::string strip_dots(std::string_view text) {
  const auto first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of('.');
  return std::string(text.substr(first, last - first + 1));
}

bool is_free(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as taken even when its target is
  // missing.
  return ::lstat(path.c_str(), &info) != 0;
}

// "report.pdf" -> {"report", ".pdf"}; "notes" -> {"notes", ""}.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::optional<std::string> sanitize_file_name(std::string_view name) {
  const std::string trimmed = layout::trim_text(name);
  std::string out;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto scalar = layout::decode_utf8(trimmed, pos);
    pos += scalar.length;
    // Replacing the slash keeps the name a single path component: "../a" becomes ".._a" here and
    // "_a" once the dots are cut.
    append_utf8(out, is_reserved(scalar.value) ? U'_' : scalar.value);
    // Tested after a whole character is added, so none is split: 179 bytes and a four-byte
    // character give 183, the longest possible.
    if (out.size() >= kFileNameByteLimit) break;
  }
  std::string result = layout::trim_text(strip_dots(layout::trim_text(out)));
  // A lone dot can survive the trimming: ". . ." loses its outer dots, then its outer spaces, and
  // "." is left.
  if (result.empty() || result == "." || result == "..") return std::nullopt;
  return result;
}

std::string sanitize_transfer_id(std::string_view transfer_id) {
  std::string out;
  for (char c : transfer_id) {
    if (out.size() == 80) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) out += c;
  }
  return out;
}

std::optional<std::string> partial_file_name(std::string_view transfer_id, const std::string& name,
                                             platform::RandomSource& random) {
  std::string id = sanitize_transfer_id(transfer_id);
  // An id such as "___" has nothing to keep. With a usable id the name depends only on the id and
  // the file name, so the same pair gives the same partial file.
  if (id.empty()) {
    auto hex = layout::random_hex(8, random);
    if (!hex) return std::nullopt;
    id = *hex;
  }
  return kPartialPrefix + id + "-" + name + kPartialSuffix;
}

bool is_partial_file_name(std::string_view name) {
  // The prefix has 7 characters and the suffix 5, so ".velto-.part" with its 12 does not count:
  // something must stand between them.
  return name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix) &&
         name.size() > std::string_view(kPartialPrefix).size() + std::string_view(kPartialSuffix).size();
}

std::string numbered_file_name(const std::string& name, int n) {
  // The last dot decides: "a.tar.gz" with 1 gives "a.tar (1).gz".
  const auto [stem, extension] = split_extension(name);
  return stem + " (" + std::to_string(n) + ")" + extension;
}

std::optional<std::filesystem::path> choose_final_path(const std::filesystem::path& folder, const std::string& name,
                                                       platform::RandomSource& random) {
  if (is_free(folder / name)) return folder / name;
  // Counting starts at 1 on each call, so a number that became free is used again.
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    auto candidate = folder / numbered_file_name(name, n);
    if (is_free(candidate)) return candidate;
  }
  auto hex = layout::random_hex(4, random);
  if (!hex) return std::nullopt;
  const auto [stem, extension] = split_extension(name);
  return folder / (stem + "-" + *hex + extension);
}

}  // namespace velto::file_transfer
