// The text/uri-list of a file drag: local paths as percent-encoded file:// URIs, one per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::windows_drag {

// "file://" + the absolute path with every byte but the unreserved ones and "/" percent-encoded.
std::string file_uri_of(std::string_view path);
// Each path's URI followed by "\r\n".
std::string uri_list_of(const std::vector<std::string>& paths);
// The local files of a uri-list in order: "file:" URIs with an empty or "localhost" host and an
// absolute path, percent-decoded. Comments, other schemes and hosts, and paths holding a NUL or a
// broken escape are left out.
std::vector<std::string> parse_uri_list(std::string_view text);

}  // namespace velto::windows_drag
