// Hands a served answer of the embedded page to the web view's scheme request: status, content
// type, headers and body. The window, its page tests and the bare window of the benchmark serve the
// page through it alike.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/embedded_files.hpp"

namespace velto::shell {

void finish_scheme_request(WebKitURISchemeRequest* request, const AppResponse& answer);

}  // namespace velto::shell
