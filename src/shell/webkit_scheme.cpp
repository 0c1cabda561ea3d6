/*
 * Ties the page's custom URI scheme to WebKitGTK: one function registers the callback that
 * receives the requests, the other turns a prepared answer into the WebKit response that ends a
 * request.
 */
#include "shell/webkit_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

namespace velto::shell {

void register_app_scheme(WebKitWebContext* context, WebKitURISchemeRequestCallback serve, gpointer data) {
  const std::string scheme(kAppScheme);
  // No destroy function is given, so `data` is not freed with the registration and must stay valid
  // while requests can arrive.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void finish_scheme_request(WebKitURISchemeRequest* request, const AppResponse& answer) {
  // Copies the body, because WebKit may read the stream after this function has returned and
  // `answer` is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's own references; WebKit holds its own while it still reads.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace velto::shell
