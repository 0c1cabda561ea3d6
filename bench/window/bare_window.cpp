// The baseline of the window benchmark: a bare WebKitGTK window loading the same embedded page from
// the same scheme, with only what the page needs to start (the marker and a message handler that
// answers its first calls from the state file), and WebKit's default settings. Prints "answered
// load_app_state" once it answered the first one, and ends on "quit" from standard input.
//
//   bare_window STATE_FILE
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/embedded_files.hpp"
#include "shell/webkit_scheme.hpp"

namespace {

using namespace velto::shell;

nlohmann::json snapshot;
bool answered = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
  finish_scheme_request(request, serve_app_request(page_files(), webkit_uri_scheme_request_get_uri(request), kAppOrigin));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_json(message, 0);
  const nlohmann::json call = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  const std::string command = call.is_object() ? call.value("command", "") : "";
  nlohmann::json value = nullptr;
  if (command == "load_app_state") value = snapshot;
  else if (command == "read_runtime_status") value = snapshot["runtime"];
  else if (command == "is_portable_mode" || command == "is_autostart_enabled") value = false;
  JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(message), value.dump().c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  if (command == "load_app_state" && !answered) {
    answered = true;
    std::cout << "answered load_app_state" << std::endl;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  snapshot = nlohmann::json::parse(text.str(), nullptr, false);
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  register_app_scheme(context, serve, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* marker = webkit_user_script_new("window.__VELTO_SHELL__ = {};", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, marker);
  webkit_user_script_unref(marker);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velto", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velto", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1480, 960);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kAppOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), [](gint, GIOCondition, gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
