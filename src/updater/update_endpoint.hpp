// Whether a build has a release server: an endpoint whose host ends in ".invalid" (the reserved
// name the configuration uses as a placeholder) is no server, and is never asked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::updater {

// The host of an address "scheme://[user@]host[:port][/path]", lower case, without a final dot.
std::string endpoint_host(std::string_view url);
// Whether any endpoint names a host that is not a placeholder.
bool updates_configured(const std::vector<std::string>& endpoints);

}  // namespace velto::updater
