// The embedded page: the request path rules and content types, decoding, a corrupt stream, the
// content security policy on every response, and the real built page served whole.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "shell/embedded_files.hpp"
#include "support/temp_dir.hpp"

namespace velto::shell {
// Declared outside the unnamed namespace below, where the same line would declare a different
// function, local to this file and without a definition.
EmbeddedFileTable fixture_files();  // tests/shell_page/fixture, through velto-embed
}

namespace velto::shell {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads the file from disk, so the expected bytes do not pass through the embedding and decoding
// under test.
std::string fixture_bytes(const std::string& name) {
  return test::read_file_bytes(std::filesystem::path(VELTO_FIXTURE_DIR) / name);
}

// The name is compared exactly, letter case included, and the first match wins. An absent header
// reads as "<missing>", so a failed comparison shows the cause and an empty value is not mistaken
// for an absent one.
std::string header(const AppResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<missing>";
}

TEST(ServeAppRequest, PathsResolveToTheirFileWithItsContentType) {
  struct Case {
    std::string request;
    std::string file;  // in the fixture folder
    std::string content_type;
  };
  // The rows cover the steps from request to table key: the scheme and host, the query and the
  // fragment are cut off, escapes are decoded ("/favicon%2Epng" finds favicon.png), a backslash
  // counts as a slash, and empty or "." segments are dropped. A path that names no file, such as
  // "/settings" or "/assets/missing.js", gets the index page with status 200, and so do climbing
  // ".." segments and escapes that are not valid UTF-8.
  const std::vector<Case> cases = {
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/index", "index.html", "text/html"},
      {"/index/", "index.html", "text/html"},
      {"/assets/index-f1x.css?v=1#x", "assets/index-f1x.css", "text/css"},
      {"/assets/index-f1x.js#top", "assets/index-f1x.js", "text/javascript"},
      {"/favicon%2Epng", "favicon.png", "image/png"},
      {"/settings", "index.html", "text/html"},
      {"/assets/missing.js", "index.html", "text/html"},
      {"/icons.svg", "icons.svg", "image/svg+xml"},
      {"/LICENSE", "LICENSE", "application/octet-stream"},
      {"velto://localhost/assets/index-f1x.js", "assets/index-f1x.js", "text/javascript"},
      {"velto://localhost", "index.html", "text/html"},
      {"velto://localhost?x=1", "index.html", "text/html"},
      {"/assets\\index-f1x.css", "assets/index-f1x.css", "text/css"},
      {"/assets/index-f1x.css?next=velto://localhost/", "assets/index-f1x.css", "text/css"},
      {"/x://localhost/icons.svg", "index.html", "image/svg+xml"},
      {"/assets//./index-f1x.css", "assets/index-f1x.css", "text/css"},
      {"/%2e%2e/%2e%2e/etc/passwd", "index.html", "text/html"},
      {"/assets/%ff%fe.js", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("request " + c.request);
    // The origin handed in must come back in Access-Control-Allow-Origin, and the decoded body
    // must equal the file on disk byte for byte.
    const AppResponse response = serve_app_request(fixture_files(), c.request, kAppOrigin);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(text_of(response.body), fixture_bytes(c.file));
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), kAppOrigin);
  }
}

TEST(ServeAppRequest, EveryResponseCarriesAStrictPolicyAdmittingThePagesInlineStyleByHash) {
  // The fixture page's one inline style block, hashed as a policy source.
  const std::string html = fixture_bytes("index.html");
  // Adding 7, the length of the opening tag, leaves the text strictly between the tags. A policy
  // hash covers exactly that text, so one space more or less would give another hash.
  const auto open = html.find("<style>") + 7;
  const std::string style = html.substr(open, html.find("</style>") - open);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(style.data()), style.size());
  // The encoded length counts the closing zero: 32 digest bytes become 44 characters plus one,
  // which lets the buffer be read as a C string below.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  const std::string style_source = "'sha256-" + std::string(b64) + "'";

  // "/settings" names no file, so this also shows that the index page served as a fallback carries
  // the style hash.
  const std::string page_policy = header(serve_app_request(fixture_files(), "/settings"), "Content-Security-Policy");
  // The closing semicolon pins the end of the directive: no further style source may follow the
  // hash.
  EXPECT_NE(page_policy.find("style-src 'self' " + style_source + ";"), std::string::npos) << page_policy;
  for (const std::string request : {"/assets/index-f1x.js", "/favicon.png", "/icons.svg"}) {
    SCOPED_TRACE(request);
    const std::string policy = header(serve_app_request(fixture_files(), request), "Content-Security-Policy");
    // Where a directive is written with its semicolon, as script-src is, its source list must end
    // there. The others are only looked for as a beginning.
    for (const std::string directive : {"default-src 'none'", "script-src 'self';", "connect-src 'self'",
                                        "img-src 'self'", "frame-src 'none'", "frame-ancestors 'none'",
                                        "object-src 'none'", "base-uri 'none'", "form-action 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    }
    // Rules out sources such as 'unsafe-inline' and 'unsafe-eval'. A missing header would pass
    // this check, but the directives above would already have failed.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(policy.find('*'), std::string::npos) << policy;
  }
}

TEST(LoadEmbeddedFile, DecodesExactKeysOnly) {
  // The icon is larger than the decoder's 4 KiB working buffers, in and out.
  ASSERT_GT(fixture_bytes("favicon.png").size(), 8192u);
  // Keys are compared as they stand: the leading slash, the letter case and the end must all
  // match. Tidying up a path is left to serve_app_request.
  EXPECT_EQ(text_of(*load_embedded_file(fixture_files(), "/favicon.png")), fixture_bytes("favicon.png"));
  EXPECT_FALSE(load_embedded_file(fixture_files(), "favicon.png"));
  EXPECT_FALSE(load_embedded_file(fixture_files(), "/FAVICON.PNG"));
  EXPECT_FALSE(load_embedded_file(fixture_files(), "/favicon.png/"));
}

// The fixture table with the stream of one entry replaced.
std::vector<EmbeddedFile> with_stream(const std::string& key, std::span<const std::uint8_t> stream) {
  // Copies the entries, so the shared fixture table stays unchanged for the other tests. A key
  // that is not in the table leaves the copy as it was.
  std::vector<EmbeddedFile> table(fixture_files().begin(), fixture_files().end());
  for (auto& file : table) {
    // The entry refers to the stream without copying it, so the caller must keep those bytes alive
    // for as long as the table is used.
    if (file.key == key) file.data = stream;
  }
  return table;
}

TEST(LoadEmbeddedFile, ACorruptStreamIsAMissingFile) {
  const EmbeddedFile* icon = nullptr;
  for (const auto& file : fixture_files()) {
    if (file.key == "/favicon.png") icon = &file;
  }
  ASSERT_NE(icon, nullptr);
  // A stream without checksums decodes any changed payload byte; a changed header does not.
  std::vector<std::uint8_t> flipped(icon->data.begin(), icon->data.end());
  // Inverts all bits of the first byte, where the header starts. The check for an empty stream is
  // needed because front() on an empty vector is undefined.
  if (!flipped.empty()) flipped.front() ^= 0xff;
  // Needs a stream of at least ten bytes; with fewer, the end iterator would move before the
  // beginning.
  std::vector<std::uint8_t> truncated(icon->data.begin(), icon->data.end() - 10);
  std::vector<std::uint8_t> trailing(icon->data.begin(), icon->data.end());
  // The stream before this byte is complete, so the loader must also refuse input that goes on
  // after the end of the stream.
  trailing.push_back(0);
  const std::vector<std::uint8_t> empty;
  // Pointers avoid copying the streams, and the vectors they point to outlive each table built in
  // the loop.
  const std::vector<const std::vector<std::uint8_t>*> streams = {&flipped, &truncated, &trailing, &empty};
  for (const auto* stream : streams) {
    const auto table = with_stream("/favicon.png", *stream);
    EXPECT_FALSE(load_embedded_file(table, "/favicon.png"));
    // The request falls back to the page, as for any path that names no file.
    const AppResponse response = serve_app_request(table, "/favicon.png");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_EQ(text_of(response.body), fixture_bytes("index.html"));
  }
}

// With the index page itself broken there is nothing left to fall back to, so any path that names
// no file ends in the error.
TEST(ServeAppRequest, ACorruptIndexPageAnswers500WithThePath) {
  const std::vector<std::uint8_t> garbage = {0x1b, 0x2f, 0x00, 0xff, 0xff, 0x7f};
  const auto table = with_stream("/index.html", garbage);
  // The message names the path after tidying: the query and outer slashes are gone, "%20" is a
  // space, and an empty request counts as "index.html".
  for (const auto& [request, path] : std::vector<std::pair<std::string, std::string>>{
           {"/settings?a=b", "settings"}, {"", "index.html"}, {"/a%20b/", "a b"}}) {
    const AppResponse response = serve_app_request(table, request, "velto://localhost");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(text_of(response.body), "asset not found: " + path);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "velto://localhost");
    // An error response carries the policy and the origin header just as a page does.
    EXPECT_NE(header(response, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  }
}

TEST(OriginOfUrl, NamesOnlyOurOwnPagesAsOurs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"velto://localhost/index.html", "velto://localhost"},
      {"velto://localhost", "velto://localhost"},
      {"VELTO://LocalHost/settings?x#y", "velto://localhost"},
      {"velto://localhost.example.com/index.html", "velto://localhost.example.com"},
      {"velto://localhost:8080/", "velto://localhost:8080"},
      {"velto://evil@localhost/", "velto://localhost"},
      {"velto://localhost@evil.example/", "velto://evil.example"},
      {"https://localhost/", "https://localhost"},
      {"about:blank", "null"},
      {"data:text/html,<b>x</b>", "null"},
      {"velto:///index.html", "null"},
      {"", "null"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of_url(url), origin) << url;
}

// The page the program carries: every script and style sheet the index page names is in the table
// under that name with its type, the page has no inline script (the policy would block it), and its
// inline styles are admitted by the policy.
TEST(PageFiles, TheBuiltPageLoadsWholeUnderItsPolicy) {
  const AppResponse index = serve_app_request(page_files(), "/");
  ASSERT_EQ(index.status, 200);
  ASSERT_EQ(index.content_type, "text/html");
  const std::string html = text_of(index.body);

  const std::regex reference(R"re(<(script|link)\b([^>]*)>)re", std::regex::icase);
  // An optional "./" or "/" is left out of the captured name, so "./assets/a.js" and
  // "/assets/a.js" both become the key "/assets/a.js" below. A full URL to another host would
  // become a key the table lacks and fail.
  const std::regex target(R"re(\b(src|href)="\.?/?([^"]+)")re");
  std::set<std::string> loaded;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string attributes = (*it)[2];
    std::smatch where;
    // An inline script has no src and is reported here. The loop goes on, so one run lists every
    // such element.
    if (!std::regex_search(attributes, where, target)) {
      ADD_FAILURE() << "an element without a file: " << it->str();
      continue;
    }
    loaded.insert("/" + where[2].str());
  }
  // If the pattern matched nothing, the loop below would pass without checking a single file.
  ASSERT_FALSE(loaded.empty()) << html;
  for (const auto& key : loaded) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(load_embedded_file(page_files(), key));
    const AppResponse file = serve_app_request(page_files(), key);
    // The status cannot tell a missing file, since the fallback page also answers 200; its
    // text/html type gives it away.
    EXPECT_NE(file.content_type, "text/html") << "the page names a file it does not carry";
  }
  if (html.find("<style") != std::string::npos) {
    // Only the presence of a hash is checked here; the fixture test above compares the hash with
    // the style text.
    EXPECT_NE(header(index, "Content-Security-Policy").find("'sha256-"), std::string::npos);
  }
}

}  // namespace
}  // namespace velto::shell
