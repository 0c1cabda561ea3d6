/*
 * Reduces an address to its bare host name and decides from the host whether an endpoint counts as
 * a server.
 */
#include "updater/update_endpoint.hpp"

#include <algorithm>
#include <cctype>

namespace velto::updater {

std::string endpoint_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path goes first, so that an "@" or ":" in it is not taken for a user or port.
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
  if (url.starts_with('[')) {
    // Keeps the colons of an IPv6 address: "[::1]:8080" gives "[::1]".
    url = url.substr(0, url.find(']') + 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  std::string host(url);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.ends_with('.')) host.pop_back();
  return host;
}

bool updates_configured(const std::vector<std::string>& endpoints) {
  return std::any_of(endpoints.begin(), endpoints.end(), [](const std::string& endpoint) {
    const std::string host = endpoint_host(endpoint);
    return !host.empty() && host != "invalid" && !host.ends_with(".invalid");
  });
}

}  // namespace velto::updater
