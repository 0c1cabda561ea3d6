// The front end's files carried inside the program: a table of brotli streams made at build time
// from the built page, and the answers to the window's requests for the application's origin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::shell {

// The page is served from this scheme, registered with the web view as secure and CORS-enabled.
inline constexpr std::string_view kAppScheme = "velto";
inline constexpr std::string_view kAppOrigin = "velto://localhost";

// The origin of a URL as pages have it: "velto://localhost/index.html?x" → "velto://localhost" (the
// scheme and host lower-cased, a port kept); "null" for a URL without an authority ("about:blank",
// "data:…"). A page is ours when this equals kAppOrigin.
std::string origin_of_url(std::string_view url);

struct EmbeddedFile {
  std::string_view key;                // the path in the built page: "/index.html", "/assets/x.js"
  std::span<const std::uint8_t> data;  // the whole file as one brotli stream
  // For a page: the 'sha256-…' sources of its inline <style> blocks, blank-separated, which the
  // content security policy admits.
  std::string_view inline_style_hashes;
};

using EmbeddedFileTable = std::span<const EmbeddedFile>;

// The page's own table, generated at build time from frontend/dist (library velto_page_files).
EmbeddedFileTable page_files();

// The plain bytes of the entry with exactly this key; none when there is no such entry or its
// stream does not decode.
std::optional<std::vector<std::uint8_t>> load_embedded_file(EmbeddedFileTable table, std::string_view key);

struct AppResponse {
  int status = 200;
  std::string content_type;
  // "Access-Control-Allow-Origin" and "Content-Security-Policy", in that order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The answer to one request of the web view for the application's origin. `request_url` is the
// whole URL ("velto://localhost/index.html?x") or only its path ("/settings"); a path that names no
// file gets the index page, which decides what to show. Any thread.
AppResponse serve_app_request(EmbeddedFileTable table, std::string_view request_url,
                              std::string_view window_origin = kAppOrigin);

// The policy every served response carries: scripts, styles, images, fonts and connections from our
// origin only (plus the page's own inline styles by hash), no plugins, frames, forms or base change.
std::string content_security_policy(std::string_view inline_style_hashes);

}  // namespace velto::shell
