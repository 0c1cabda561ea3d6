// The embedded page's scheme on a web context, and the answers to its requests. The window, its
// page tests and the bare window of the benchmark serve the page through these alike.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/embedded_files.hpp"

namespace velto::shell {

// Registers the page's scheme on the context, served by `serve`, as secure and CORS-enabled.
void register_app_scheme(WebKitWebContext* context, WebKitURISchemeRequestCallback serve, gpointer data);

// Hands a served answer to the scheme request: status, content type, headers and body.
void finish_scheme_request(WebKitURISchemeRequest* request, const AppResponse& answer);

}  // namespace velto::shell
