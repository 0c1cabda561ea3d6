// The built page in a real WebKit view, served from our scheme through serve_app_request: it loads
// and renders under its content security policy with no violation, and the policy blocks what an
// injected script would try (an inline script, eval, a foreign image, a subframe).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/embedded_files.hpp"
#include "shell/webkit_scheme.hpp"
#include "support/skip.hpp"
#include "support/xvfb.hpp"

namespace velto::shell {
namespace {

using namespace std::chrono_literals;

// WebKit calls this for each request under the registered scheme, so the document, its script and
// its style sheet are all answered from the same embedded files.
void serve(WebKitURISchemeRequest* request, gpointer) {
  finish_scheme_request(request, serve_app_request(page_files(), webkit_uri_scheme_request_get_uri(request), kAppOrigin));
}

// Filled by on_evaluated and polled by evaluate. Both run on the thread that iterates the main
// loop, so a plain bool is enough; done is set last, when json holds parseable text.
struct Evaluation {
  bool done = false;
  std::string json;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* evaluation = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    char* json = jsc_value_to_json(value, 0);
    // A value without a JSON form, such as undefined, gives a null pointer here; the text "null"
    // keeps the parse in evaluate from throwing.
    evaluation->json = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
  } else {
    // Building the object with the library escapes quotes in the message, so the text stays valid
    // JSON.
    evaluation->json = nlohmann::json{{"error", error != nullptr ? error->message : "?"}}.dump();
    g_clear_error(&error);
  }
  evaluation->done = true;
}

// The script's value as JSON, pumping the main loop; an {"error"} object after 10 s.
nlohmann::json evaluate(WebKitWebView* view, const std::string& script) {
  Evaluation evaluation;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated, &evaluation);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!evaluation.done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  return evaluation.done ? nlohmann::json::parse(evaluation.json) : nlohmann::json{{"error", "no answer"}};
}

// Records every policy violation in the page, before any of its own scripts run.
constexpr const char* kRecordViolations =
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation', e => window.__violations.push(e.violatedDirective));";

// The steps share window.__violations, which keeps growing: the list must be checked as empty
// before the blocked content is added, since that fills it.
TEST(PagePolicy, TheBuiltPageRendersUnderItsPolicyAndInjectedContentIsBlocked) {
  test::Xvfb xvfb(1280, 800);
  if (!xvfb.running()) VELTO_SKIP_WITHOUT_FIXTURE("Xvfb");
  // GTK opens its display in gtk_init_check, so the environment has to be set before that call.
  xvfb.export_display();
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  register_app_scheme(context, serve, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* recorder = webkit_user_script_new(kRecordViolations, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, recorder);
  webkit_user_script_unref(recorder);
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", content, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 760);
  // The container takes over the view's floating reference. Destroying the window at the end
  // releases the view, which is why it has no unref of its own.
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/index.html").c_str());

  // The application renders (its script and style sheet came through the policy).
  nlohmann::json page;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Loading is asynchronous, so early rounds may meet a document without a body or root. A script
  // error gives an {"error"} object, whose rendered count defaults to 0, and the loop tries again.
  while (std::chrono::steady_clock::now() < deadline) {
    page = evaluate(view,
                    "JSON.stringify({origin: location.origin, secure: isSecureContext,"
                    " rendered: (document.getElementById('root') || {childElementCount: 0}).childElementCount,"
                    " background: getComputedStyle(document.body).backgroundColor,"
                    " sheets: document.styleSheets.length, violations: window.__violations || null})");
    // The script returns a string that is itself JSON, and on_evaluated encodes it once more:
    // {"rendered":1} arrives as "{\"rendered\":1}". The parse in evaluate yields the string, this
    // one the object.
    if (page.is_string()) page = nlohmann::json::parse(page.get<std::string>());
    if (page.value("rendered", 0) > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(page.value("origin", ""), kAppOrigin) << page;
  EXPECT_EQ(page.value("secure", false), true) << page;
  EXPECT_GT(page.value("rendered", 0), 0) << page;
  // The inline <style> of index.html is admitted by its hash.
  EXPECT_EQ(page.value("background", ""), "rgb(24, 24, 27)") << page;
  // Without the recorder the script reports null, which does not equal an empty array, so a
  // missing listener fails here instead of passing as no violation.
  EXPECT_EQ(page["violations"], nlohmann::json::array()) << page;

  // What an injected script would try.
  nlohmann::json blocked = evaluate(view,
                                    "(() => {"
                                    " const s = document.createElement('script');"
                                    " s.textContent = 'window.__inline = 1'; document.head.appendChild(s);"
                                    " let evaluated = false; try { evaluated = eval('true'); } catch (e) {}"
                                    " const img = document.createElement('img');"
                                    " img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw='; document.body.appendChild(img);"
                                    " const frame = document.createElement('iframe');"
                                    " frame.src = 'velto://localhost/index.html'; document.body.appendChild(frame);"
                                    " return JSON.stringify({inline: window.__inline === 1, evaluated}); })()");
  if (blocked.is_string()) blocked = nlohmann::json::parse(blocked.get<std::string>());
  // An admitted inline script would run during appendChild and set window.__inline before the
  // return; a refused eval throws, leaving evaluated at false.
  EXPECT_EQ(blocked, (nlohmann::json{{"inline", false}, {"evaluated", false}}));
  nlohmann::json violations;
  const auto settle = std::chrono::steady_clock::now() + 10s;
  // Violation events can arrive after the script has returned, so the list is polled. Four are
  // awaited, for the inline script, eval, image and frame. Running out of time is no failure by
  // itself; the checks below decide.
  while (std::chrono::steady_clock::now() < settle) {
    violations = evaluate(view, "JSON.stringify(window.__violations)");
    if (violations.is_string()) violations = nlohmann::json::parse(violations.get<std::string>());
    if (violations.size() >= 4) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string seen = violations.dump();
  // The substring search also accepts the finer names a browser may report, such as
  // script-src-elem for script-src.
  for (const std::string directive : {"script-src", "img-src", "frame-src"}) {
    EXPECT_NE(seen.find(directive), std::string::npos) << directive << " not reported in " << seen;
  }

  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
}

}  // namespace
}  // namespace velto::shell
