/*
 * Answers the web view's requests from a table of compressed files. serve_app_request reduces the
 * URL to a path, tries up to four keys, and takes the first whose stream load_embedded_file can
 * decode. The content type then comes from the path asked for and the decoded bytes, the policy
 * from the hashes kept with the entry. origin_of_url stands apart from this path and reduces a URL
 * to the text that origins are compared by. Nothing is kept here between calls, so they do not
 * depend on each other.
 */
#include "shell/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <brotli/decode.h>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace velto::shell {

namespace {

// The size of one input slice and of the output array on the stack. A file may be larger in either
// form, as the decode loop repeats.
constexpr std::size_t kWorkBuffer = 4096;

// -1 marks a character that is no hex digit. percent_decode tests both digits for it before
// combining them, so "%4G" is kept, while "%4a" becomes 4 * 16 + 10 = 74, the letter "J".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a '%' without two hex digits stays as it is. Invalid UTF-8 in the result
// becomes U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test makes sure that both digits exist: in "a%4" the '%' is at index 1, 1 + 2 < 3
    // fails, and it is copied like any other character.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Applied to the whole result, since a character of several bytes comes as several groups, as in
  // "%C3%A9", and a single byte of it would not be valid UTF-8.
  return lossy_utf8(bytes);
}

// "/" followed by the parts of the path ('/' and '\' both separate them; empty and "." parts go).
std::string table_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // "a//b/./c/" gives "/a/b/c": after the last '/' start equals the size, and one more round sees
  // an empty part and drops it. A ".." is an ordinary part and is not resolved.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// A linear search, so the first entry wins if a key occurs twice. The pointer leads into the
// caller's table and is valid as long as its storage.
const EmbeddedFile* find_entry(EmbeddedFileTable table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedFile& f) { return f.key == key; });
  return it == table.end() ? nullptr : &*it;
}

bool starts_with_html_tag(std::span<const std::uint8_t> body) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};
  std::size_t at = 0;
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' ||
                              body[at] == '\r' || body[at] == '\f')) {
    ++at;
  }
  for (const std::string_view tag : kTags) {
    // The extra 1 keeps the byte after the tag inside the body. That byte must be a blank or '>',
    // so "<b" does not match the start of "<base>".
    if (body.size() < at + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      same = std::tolower(body[at + i]) == static_cast<unsigned char>(tag[i]);
    }
    const std::uint8_t next = body[at + tag.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

// The path is the one asked for, but the body may be the index page served in its place, so the
// bytes are looked at before ".js" and ".css". A request for "/assets/x.js" that fell back to an
// HTML page is sent as text/html, not as a script.
std::string content_type_of(std::string_view requested_path, std::span<const std::uint8_t> body) {
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (requested_path.ends_with(".svg")) return "image/svg+xml";
  if (body.size() >= kPng.size() && std::equal(kPng.begin(), kPng.end(), body.begin())) return "image/png";
  if (starts_with_html_tag(body)) return "text/html";
  // Only the last part of the path is searched for a dot, so "/v1.2/data" has no extension.
  const std::size_t slash = requested_path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? requested_path : requested_path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = name.substr(dot);
  if (extension == ".js") return "text/javascript";
  if (extension == ".css") return "text/css";
  return "text/html";
}

}  // namespace

std::string origin_of_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "null";
  const std::string_view scheme = url.substr(0, scheme_end);
  const bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // Credentials before an '@' are not part of the origin.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!scheme_ok || authority.empty()) return "null";
  std::string origin = std::string(scheme) + "://" + std::string(authority);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

std::optional<std::vector<std::uint8_t>> load_embedded_file(EmbeddedFileTable table, std::string_view key) {
  const EmbeddedFile* entry = find_entry(table, key);
  if (entry == nullptr) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> plain;
  plain.reserve(entry->data.size());
  std::array<std::uint8_t, kWorkBuffer> output{};
  std::size_t offset = 0;
  // A stream of 10000 bytes goes in as 4096, 4096 and 1808 bytes if each slice is used up. The
  // next slice starts at the first byte the decoder left over.
  for (;;) {
    // Input goes through in slices of the work buffer's size, output comes out in them.
    std::size_t available_in = std::min(kWorkBuffer, entry->data.size() - offset);
    const std::uint8_t* next_in = entry->data.data() + offset;
    const std::size_t given = available_in;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // One slice can expand to more than the output array holds, so the decoder is called with an
    // emptied array until it wants input, ends or fails. The starting value of result only gets
    // this loop entered.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t available_out = output.size();
      std::uint8_t* next_out = output.data();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                             nullptr);
      plain.insert(plain.end(), output.data(), next_out);
    }
    offset += given - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean it is not one whole stream.
      if (offset != entry->data.size()) return std::nullopt;
      return plain;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input.
    if (offset >= entry->data.size()) return std::nullopt;
  }
}

std::string content_security_policy(std::string_view inline_style_hashes) {
  std::string style = "style-src 'self'";
  if (!inline_style_hashes.empty()) {
    style += ' ';
    style += inline_style_hashes;
  }
  return "default-src 'none'; script-src 'self'; " + style +
         "; img-src 'self'; font-src 'self'; connect-src 'self'; manifest-src 'self'; media-src 'self'; "
         "object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; frame-ancestors 'none'; "
         "base-uri 'none'; form-action 'none'";
}

AppResponse serve_app_request(EmbeddedFileTable table, std::string_view request_url, std::string_view window_origin) {
  // 1. The part after the origin ("scheme://host"), cut at the query or the fragment.
  std::string_view rest = request_url;
  if (const std::size_t scheme = rest.find("://");
      scheme != std::string_view::npos && rest.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const std::size_t path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  // 2. One trailing "/" goes.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // 3, 4.
  std::string path = percent_decode(rest);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  auto logger = log::get(log::kLib);
  // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html", in that order of preference.
  const std::string candidates[] = {table_key(path), table_key(path + ".html"), table_key(path + "/index.html"),
                                    table_key("index.html")};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const EmbeddedFile* entry = find_entry(table, candidates[i]);
    // An entry whose stream does not decode counts as missing, and the search goes on with the
    // next key.
    std::optional<std::vector<std::uint8_t>> body = entry ? load_embedded_file(table, candidates[i]) : std::nullopt;
    if (!body) {
      if (i + 1 < std::size(candidates)) {
        logger->debug("asset {} not found; fallback to {}", path, candidates[i + 1]);
      }
      continue;
    }
    AppResponse response;
    response.content_type = content_type_of("/" + path, *body);
    response.headers = {{"Access-Control-Allow-Origin", std::string(window_origin)},
                        {"Content-Security-Policy", content_security_policy(entry->inline_style_hashes)}};
    response.body = std::move(*body);
    return response;
  }

  // Reached when even the index page cannot be had. The policy carries no style hashes, as there
  // is no entry to take them from.
  AppResponse missing;
  missing.status = 500;
  missing.content_type = "text/plain";
  missing.headers = {{"Access-Control-Allow-Origin", std::string(window_origin)},
                     {"Content-Security-Policy", content_security_policy({})}};
  const std::string text = "asset not found: " + path;
  missing.body.assign(text.begin(), text.end());
  return missing;
}

}  // namespace velto::shell
