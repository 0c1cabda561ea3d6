/*
 * Runs the main window on GTK's loop and connects its WebKit page with the rest of the program. A
 * page message passes the sender check, then goes to a shell operation, if permitted, or to the
 * command handler; its answer returns through a responder that may be called from another thread.
 * Hiding the window destroys it with its page and showing it builds both anew, while web context,
 * style sheet and theme stay in Impl. Work from other threads reaches the window through
 * invoke_on_main. create comes first, then run, which lasts until an exit is accepted or setup
 * fails.
 */
#include "shell/gtk_shell.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; velto::Status is meant below
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "platform/autostart.hpp"
#include "platform/x11/x11_error.hpp"
#include "shell/appindicator_tray.hpp"
#include "shell/page_policy.hpp"
#include "shell/webkit_scheme.hpp"

namespace velto::shell {
namespace {

// The name under which the page's script finds the message handler. The signal detail "::velto"
// connected in GtkShell::create must change with it.
constexpr const char* kBridgeHandler = "velto";
constexpr const char* kUriListTarget = "text/uri-list";

// Defined before the page's own scripts run, on our pages only; its presence tells the page that it
// runs inside the program.
constexpr const char* kMarkerScript =
    "Object.defineProperty(window, '__VELTO_SHELL__', {value: Object.freeze({}), writable: false, "
    "configurable: false});";

// Events reach the page as a DOM event; the payload travels as JSON text, so nothing is escaped.
constexpr const char* kEmitScript =
    "window.dispatchEvent(new CustomEvent('velto:event', {detail: {name: name, payload: JSON.parse(payload)}}));";

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kLib); }

// Runs a task once on the main loop.
void invoke_on_main(std::function<void()> task) {
  // The task moves to the heap because it outlives this call. GLib frees it through the destroy
  // function once the source is removed. Even on the main thread the task waits for the loop and
  // does not run inside this call, which destroy_window and on_drag_leave build on.
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// JavaScriptCore starts threads that unblock every signal. A caller that blocks SIGINT and SIGTERM
// to read them from a descriptor on the main thread would otherwise be ended by one landing on such
// a thread: there the handler hands it on to the main thread, which has it blocked and pending.
std::atomic<pid_t> stop_signal_reader{0};

// Must run on the thread that reads the signals and after that thread has blocked them, since both
// its id and its mask are taken here.
void forward_blocked_stop_signals() {
  sigset_t blocked;
  // With no new set given, this only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  // Stored before the handlers are installed, as a signal may arrive right after that and the
  // handler needs the target thread.
  stop_signal_reader = static_cast<pid_t>(syscall(SYS_gettid));
  for (const int number : {SIGINT, SIGTERM}) {
    // A signal the caller has not blocked keeps the handling it had.
    if (sigismember(&blocked, number) != 1) continue;
    struct sigaction action {};
    action.sa_handler = [](int signal_number) {
      syscall(SYS_tgkill, getpid(), stop_signal_reader.load(), signal_number);
    };
    sigemptyset(&action.sa_mask);
    // Lets a system call interrupted on one of the foreign threads resume where the system
    // supports it, instead of failing there because of a signal meant for the main thread.
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
  }
}

// JSON text for the page; text that is not UTF-8 (a name from a LAN packet, say) is replaced rather
// than failing the whole answer.
std::string page_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// True while this thread is running the default loop. Before run starts the loop, it is normally
// false even on the main thread, and an answer is then posted.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// One page call waiting for its answer. Answered once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCValue* message = nullptr;  // keeps the context the answer is built in
  std::atomic<bool> answered{false};

  // Takes references of its own, because the signal only lends both objects for the length of its
  // handler and an answer may come much later.
  PendingReply(WebKitScriptMessageReply* r, JSCValue* m)
      : reply(webkit_script_message_reply_ref(r)), message(JSC_VALUE(g_object_ref(m))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(message);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Success resolves the page's call with a script value built from JSON. A failure sends a string
  // as it is, without JSON quotes, and other values as JSON text.
  void answer(bool ok, const nlohmann::ordered_json& value) {
    if (ok) {
      const std::string text = page_json(value);
      JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(message), text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
    } else {
      const std::string text = value.is_string() ? value.get<std::string>() : page_json(value);
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};

Responder responder_for(const std::shared_ptr<PendingReply>& pending) {
  return [pending](bool ok, nlohmann::ordered_json value) {
    // The exchange lets the first call through even if two threads answer at once. Later calls are
    // dropped, so a command may fail safely after it has answered.
    if (pending->answered.exchange(true)) return;
    // On the main thread the answer goes out at once: a command that hides the window must have
    // answered before its page is destroyed.
    if (on_main_thread()) {
      pending->answer(ok, value);
      return;
    }
    invoke_on_main([pending, ok, value = std::move(value)] { pending->answer(ok, value); });
  };
}

}  // namespace

struct GtkShell::Impl {
  GtkShellOptions options;
  ShellHandlers handlers;
  // Null until run creates it, which request_exit has to allow for.
  GMainLoop* loop = nullptr;
  int exit_code = 0;

  // Impl owns a reference to each of these objects, and they outlive single windows. The
  // destructor gives them up after the last window is gone.
  WebKitWebsiteDataManager* data_manager = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* css = nullptr;
  // GTK's own setting as read at start, before a palette overwrites it. It is what a window theme
  // of null goes back to.
  gboolean system_prefers_dark = FALSE;

  // Both are null while no window exists, which is also the hidden state. They are set and cleared
  // together.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // palette is the colouring last applied, window_theme the theme the page chose. Setting one does
  // not change the other, though both write GTK's dark preference.
  WindowPalette palette = window_palette("dark");
  std::optional<std::string> window_theme;
  bool iconified = false;

  // The newest button press in the view, with root window coordinates. start_window_drag needs it
  // because the window manager is told which press began the move.
  struct LastPress {
    int button = 1;
    int x_root = 0, y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
    bool known = false;
  } last_press;

  // A drag of files from another program over the view.
  struct FileDrag {
    // Null when no file drag is being followed. The handlers compare it with their own context to
    // leave other drags alone.
    GdkDragContext* context = nullptr;
    // Grows with every reset, so that a task posted for one drag can tell that another state has
    // taken its place.
    std::uint64_t generation = 0;
    // Tells "no paths yet" from "the data came and held no local file", which an empty paths alone
    // cannot.
    bool have_data = false;
    bool dropped = false;
    int x = 0, y = 0;  // logical pixels of the view
    std::vector<std::string> paths;
  } drag;

  // The GLib source id of each watched descriptor, needed to remove the watch.
  std::map<int, guint> fd_watches;
  std::unique_ptr<AppIndicatorTray> tray;

  const WindowConfig& config() const { return options.app->main_window; }

  // Window -----------------------------------------------------------------------------------------

  void create_window() {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config().title.c_str());
    gtk_window_set_default_size(window, config().width, config().height);
    GdkGeometry hints{};
    hints.min_width = config().min_width;
    hints.min_height = config().min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config().resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, config().decorations ? TRUE : FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
    gtk_style_context_add_class(style, "velto-main");
    // The provider is shared by successive windows, so a new one starts with the palette applied
    // last.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    iconified = false;
    // A press remembered from an earlier window must not start a drag of this one.
    last_press = {};

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
    // The context, the content manager and the automation flag can only be given at construction,
    // so the view is made with g_object_new and not with a plain constructor followed by setters.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the settings.
    g_object_unref(settings);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create_view), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    // Before WebKit's own handlers, which it connects after: files dragged in from other programs
    // are ours to forward, everything else stays WebKit's.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Only the view is shown here. The window stays hidden until one of the show methods is
    // called, though its page begins to load at once.
    gtk_widget_show(GTK_WIDGET(view));
    // Comes after the signal connections, so that the very first navigation already passes
    // on_decide_policy.
    webkit_web_view_load_uri(view, app_start_uri().c_str());
  }

  void destroy_window() {
    if (!window) return;
    GtkWindow* dying = window;
    // Cleared before the widget is gone: from here on the shell counts as having no window, and a
    // show that comes before the posted task builds a new one. Late signals of the dying window
    // are told apart by comparing pointers.
    window = nullptr;
    view = nullptr;
    // Raises the generation as well, so a leave still waiting in the loop finds its drag gone.
    reset_drag();
    gtk_widget_hide(GTK_WIDGET(dying));
    // Destroyed from the loop, so that a page call that asked for it has had its answer first.
    invoke_on_main([dying] { gtk_widget_destroy(GTK_WIDGET(dying)); });
  }

  void apply_palette(const WindowPalette& chosen) {
    palette = chosen;
    const std::string sheet = window_palette_css(chosen);
    // Reloading the shared provider restyles an existing window at once. The -1 stands for text
    // that ends in a null byte.
    gtk_css_provider_load_from_data(css, sheet.c_str(), -1, nullptr);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", chosen.dark ? TRUE : FALSE,
                 nullptr);
  }

  std::string page_uri() const {
    if (!view) return {};
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
  }

  // Page -------------------------------------------------------------------------------------------

  void send_event(const std::string& name, const std::string& payload) {
    // Events are not queued: without a view, or while it shows a foreign address, the event is
    // dropped.
    if (!view || !is_app_uri(page_uri())) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
    // Both values become arguments of the script function, named as kEmitScript uses them.
    // GVariant strings must be valid UTF-8, which page_json ensures for payloads that pass through
    // it.
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(view, kEmitScript, -1, g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  void handle_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, message);
    Responder respond = responder_for(pending);
    const std::string label(kMainWindowLabel);
    // The sender is judged before its message is read, by the address the view shows now.
    if (auto sender = check_bridge_sender(label, page_uri()); !sender) {
      logger()->warn("bridge message refused: {}", sender.error());
      respond(false, sender.error());
      return;
    }
    char* text = jsc_value_to_json(message, 0);
    // Exceptions are switched off, so malformed text gives a discarded value, which
    // read_bridge_message then has to judge like any other input.
    const nlohmann::json parsed = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    auto read = read_bridge_message(parsed);
    if (!read) {
      respond(false, read.error());
      return;
    }
    if (is_shell_operation(read->command)) {
      // Shell operations need a permission for this window and address. Other commands skip this
      // check and go to the handler below.
      if (auto granted = check_shell_operation(options.app->permissions, label, page_uri(), read->command); !granted) {
        respond(false, granted.error());
        return;
      }
      run_shell_operation(read->command, read->args, respond);
      return;
    }
    CommandCall call{read->command, std::move(read->args), label};
    // A false result means that the handler does not know the command. If it has answered all the
    // same, the responder ignores this second answer.
    if (!handlers.invoke || !handlers.invoke(call, respond)) {
      respond(false, "Command " + call.name + " not found");
    }
  }

  void run_shell_operation(const std::string& operation, const nlohmann::json& args, const Responder& respond) {
    if (operation == "shell:window_theme") {
      respond(true, window_theme ? nlohmann::ordered_json(*window_theme) : nlohmann::ordered_json(nullptr));
    } else if (operation == "shell:set_window_theme") {
      // A missing theme and a null theme both mean "follow the system" and leave chosen empty. Any
      // other value that is not a string is refused before the state changes.
      const auto theme = args.find("theme");
      std::optional<std::string> chosen;
      if (theme != args.end() && theme->is_string()) {
        const auto& name = theme->get_ref<const std::string&>();
        if (name != "dark" && name != "light") {
          respond(false, "unknown window theme: " + name);
          return;
        }
        chosen = name;
      } else if (theme != args.end() && !theme->is_null()) {
        respond(false, "window theme must be \"dark\", \"light\" or null");
        return;
      }
      const bool changed = chosen != window_theme;
      window_theme = chosen;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   chosen ? (*chosen == "dark" ? TRUE : FALSE) : system_prefers_dark, nullptr);
      respond(true, nullptr);
      // Sent after the answer and only on a real change, so setting "dark" twice gives one event.
      // The payload is the quoted name or null.
      if (changed) send_event("window-theme-changed", (chosen ? nlohmann::json(*chosen) : nlohmann::json()).dump());
    } else if (operation == "shell:update_check") {
      if (options.update_check) {
        options.update_check(respond);
      } else {
        // Without an update hook the check answers null, while an install fails, as there is
        // nothing it could do.
        respond(true, nullptr);
      }
    } else if (operation == "shell:update_configured") {
      respond(true, options.updates_configured);
    } else if (operation == "shell:update_install") {
      if (options.update_install) {
        options.update_install(respond);
      } else {
        respond(false, "no update is available");
      }
    } else if (operation == "shell:relaunch") {
      respond(true, nullptr);
      // The exit is only posted here, so the answer above has been handed over before the loop can
      // stop.
      request_exit(kRestartExitCode);
    }
  }

  void request_exit(std::optional<int> code) {
    // Callable from any thread, as handler and fields are touched inside the task. A handler that
    // returns false cancels the exit and leaves everything running.
    invoke_on_main([this, code] {
      const bool go = handlers.on_exit_requested ? handlers.on_exit_requested(ExitRequest{code}) : true;
      if (!go) return;
      // The handler has seen whether a code was given; for the process a missing code means 0.
      exit_code = code.value_or(0);
      if (loop) g_main_loop_quit(loop);
    });
  }

  // File drops -------------------------------------------------------------------------------------

  void forward_drag(const char* kind, int x, int y, const std::vector<std::string>* paths) {
    // GTK reports logical pixels; the page expects the view's physical pixels.
    const int scale = view ? gtk_widget_get_scale_factor(GTK_WIDGET(view)) : 1;
    // At a scale factor of 2 the point (10, 20) is sent as (20, 40).
    nlohmann::ordered_json notice = {{"kind", kind}, {"x", x * scale}, {"y", y * scale}};
    if (paths) notice["paths"] = *paths;
    send_event("file-drag", page_json(notice));
  }

  static bool offers_uri_list(GdkDragContext* dc) {
    const GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
    for (GList* target = gdk_drag_context_list_targets(dc); target; target = target->next) {
      // Atoms are interned, so equal names have equal atoms and comparing the pointers is enough.
      if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
    }
    return false;
  }

  bool is_external_file_drag(GdkDragContext* dc) const {
    // GTK knows the source widget only for drags that began in this program, so null means the
    // drag comes from outside. A drag within the page is left to WebKit.
    return gtk_drag_get_source_widget(dc) == nullptr && offers_uri_list(dc);
  }

  void reset_drag(GdkDragContext* dc = nullptr) {
    // The counter is carried over the wipe: generation 4 becomes 5 whether the new state follows a
    // drag or none.
    const std::uint64_t next = drag.generation + 1;
    drag = FileDrag{};
    drag.context = dc;
    drag.generation = next;
  }

  void finish_drop(guint time) {
    // The drop succeeds when it brought at least one local path. The second flag is FALSE so that
    // the source is not asked to delete its files.
    gtk_drag_finish(drag.context, drag.paths.empty() ? FALSE : TRUE, FALSE, time);
    forward_drag("drop", drag.x, drag.y, &drag.paths);
    // Last, because both calls above still read the drag's fields.
    reset_drag();
  }

  // Signal handlers --------------------------------------------------------------------------------

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->handlers.on_window_event) {
      impl->handlers.on_window_event({std::string(kMainWindowLabel), WindowEventKind::CloseRequested});
    }
    return TRUE;  // the window is never closed by the toolkit; the handler hides it
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->handlers.on_window_event) {
      impl->handlers.on_window_event({std::string(kMainWindowLabel), WindowEventKind::FocusGained});
    }
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->handlers.on_window_event) {
      impl->handlers.on_window_event({std::string(kMainWindowLabel), WindowEventKind::FocusLost});
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // A window on its way to destruction can still send state changes, which must not overwrite
    // the flag of its successor.
    if (GTK_WINDOW(widget) == impl->window) {
      impl->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Subframes are refused when their response arrives; here only the address counts.
        if (navigation_allowed(uri ? uri : "", true)) {
          webkit_policy_decision_use(decision);
        } else {
          logger()->warn("navigation to {} refused", uri ? uri : "");
          webkit_policy_decision_ignore(decision);
        }
        // TRUE in both cases, as the decision has been made and WebKit's default must not make
        // another.
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Links and scripts that ask for a new window get none.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        // Here the frame is known, so an address can be allowed as a page and still be refused in
        // a subframe.
        const bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE;
        if (navigation_allowed(uri ? uri : "", main_frame)) {
          webkit_policy_decision_use(decision);
        } else {
          logger()->warn("{} {} refused", main_frame ? "page" : "frame", uri ? uri : "");
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  // Returning no view refuses window.open calls.
  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // GDK sends extra events for double and triple clicks; only the plain press is remembered.
    if (event->type == GDK_BUTTON_PRESS) {
      impl->last_press = {static_cast<int>(event->button), static_cast<int>(event->x_root),
                          static_cast<int>(event->y_root), event->time, true};
    }
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    logger()->warn("the page's web process ended ({})",
                   reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
  }

  static void on_view_close(WebKitWebView* view, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The page asked to close itself, which is treated like hiding. The comparison ignores a view
    // whose window is already being destroyed.
    if (view == impl->view) impl->destroy_window();
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, guint time,
                                 gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // FALSE passes the motion on to WebKit's handler.
    if (!impl->is_external_file_drag(dc)) return FALSE;
    FileDrag& drag = impl->drag;
    // The first motion of a new drag. The paths are requested now rather than at the drop, so that
    // a drag without local files can be refused while it is still moving.
    if (drag.context != dc) {
      impl->reset_drag(dc);
      gtk_drag_get_data(widget, dc, gdk_atom_intern_static_string(kUriListTarget), time);
      impl->forward_drag("enter", x, y, nullptr);
    }
    drag.x = x;
    drag.y = y;
    // Until the data arrives the drag is accepted on trust. Once it is known to hold no local
    // file, action 0 shows the source that a drop is not possible.
    if (drag.have_data && drag.paths.empty()) {
      gdk_drag_status(dc, static_cast<GdkDragAction>(0), time);
    } else {
      const GdkDragAction offered = gdk_drag_context_get_actions(dc);
      // Copying is preferred when the source offers it, since the files are only read by path and
      // stay where they are.
      gdk_drag_status(dc, (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY
                                                           : gdk_drag_context_get_suggested_action(dc),
                      time);
    }
    impl->forward_drag("over", x, y, nullptr);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext* dc, gint, gint, GtkSelectionData* data, guint,
                                    guint time, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    FileDrag& drag = impl->drag;
    // Also drops a second delivery after finish_drop has reset the context, which can happen when
    // both the motion and the drop asked for the data.
    if (dc != drag.context) return;
    if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string(kUriListTarget)) return;
    // The data may arrive twice for one drag; without this the paths would be doubled.
    drag.paths.clear();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** uri = uris; *uri; ++uri) {
        // Null for an address that is not a local file, such as one of a web page; it is skipped
        // and the rest are kept.
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
          drag.paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    drag.have_data = true;
    // The drop came before its data and has been waiting for it.
    if (drag.dropped) impl->finish_drop(time);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, guint time,
                               gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    FileDrag& drag = impl->drag;
    if (dc != drag.context) return FALSE;
    drag.dropped = true;
    drag.x = x;
    drag.y = y;
    // With the data at hand the drop ends here. Otherwise it is requested again, and
    // on_drag_data_received finishes the drop because dropped is set.
    if (drag.have_data) {
      impl->finish_drop(time);
    } else {
      gtk_drag_get_data(widget, dc, gdk_atom_intern_static_string(kUriListTarget), time);
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* dc, guint, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (dc != impl->drag.context) return;
    // GTK sends a leave right before every drop: only a leave that no drop follows goes on.
    const std::uint64_t generation = impl->drag.generation;
    invoke_on_main([impl, generation] {
      const FileDrag& current = impl->drag;
      // Suppose the leave belongs to generation 4. A finished drop has made it 5, and a drop still
      // waiting for data has set dropped; in both cases the page gets no "leave".
      if (current.generation != generation || current.dropped) return;
      impl->forward_drag("leave", current.x, current.y, nullptr);
      impl->reset_drag();
    });
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    static_cast<Impl*>(self)->handle_bridge_message(message, reply);
    // TRUE tells WebKit that the reply is taken care of, even if it is sent later.
    return TRUE;
  }

  static void on_app_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The scheme alone is not enough: another host under it gets an error and not a file.
    if (!uri || !is_app_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the application");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    finish_scheme_request(request, serve_app_request(impl->options.app->files, uri, kAppOrigin));
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velto");
    webkit_application_info_set_version(info, 0, 9, 13);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Under automation run makes no window, so the first request for a view creates it. Later
    // requests get the same view while the window exists.
    if (!impl->window) {
      impl->create_window();
      gtk_window_set_decorated(impl->window, FALSE);
    }
    gtk_widget_show_all(GTK_WIDGET(impl->window));
    gtk_window_present(impl->window);
    return impl->view;
  }
};

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  if (!options.app) return fail("failed to start the window: no application configuration");
  gdk_set_program_class(platform::kWindowClass);
  hold_session_bus();  // before GTK loads the accessibility bridge
  // The checking form returns FALSE without a display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to start GTK: cannot open the display");
  // GTK put its own X error handlers in place when it opened its display; ours go back in front and
  // hand GDK's protocol errors on to GDK. The loss of GDK's connection is the program's to handle.
  platform::x11::install_error_handler();
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display))
    platform::x11::adopt_toolkit_display(gdk_x11_display_get_xdisplay(display));

  // Before the web context exists, and so before the threads that could receive the signals are
  // started for it.
  forward_blocked_stop_signals();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // An empty theme in the configuration means that none was chosen, which the page sees as null.
  impl->window_theme = impl->config().theme.empty() ? std::nullopt : std::optional(impl->config().theme);
  impl->palette = window_palette(impl->config().theme);
  // Must come before apply_palette below, which overwrites this very setting.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &impl->system_prefers_dark, nullptr);
  // A null directory leaves the choice to WebKit.
  impl->data_manager = webkit_website_data_manager_new(
      "base-data-directory", impl->options.data_dir.empty() ? nullptr : impl->options.data_dir.c_str(),
      "base-cache-directory", impl->options.cache_dir.empty() ? nullptr : impl->options.cache_dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(impl->data_manager);
  // The raw pointer stays good when impl is later moved into the shell, since the move hands over
  // the pointer and not the object.
  register_app_scheme(impl->context, Impl::on_app_request, impl.get());
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(Impl::on_automation_started), impl.get());
  }

  impl->content = webkit_user_content_manager_new();
  const std::string allowed = std::string(kAppOrigin) + "/*";  // the marker goes on our pages only
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* marker = webkit_user_script_new(kMarkerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl->content, marker);
  webkit_user_script_unref(marker);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kBridgeHandler, nullptr);
  g_signal_connect(impl->content, "script-message-with-reply-received::velto", G_CALLBACK(Impl::on_script_message),
                   impl.get());

  impl->css = gtk_css_provider_new();
  impl->apply_palette(impl->palette);
  // From here the shell owns Impl, and the signals connected above keep pointing at it.
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  // The watches go first, so that no callback runs into a half-dismantled shell.
  for (const auto& [fd, source] : impl_->fd_watches) g_source_remove(source);
  impl_->tray.reset();
  // Destroyed directly and not through the loop, which is no longer running, and before the web
  // objects the view uses are released.
  if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  g_clear_object(&impl_->content);
  g_clear_object(&impl_->context);
  g_clear_object(&impl_->data_manager);
  g_clear_object(&impl_->css);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

int GtkShell::run(ShellHandlers handlers) {
  impl_->handlers = std::move(handlers);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // The configuration's window: declared hidden, with its frame, before setup runs.
  if (!impl_->window && !impl_->options.automation) impl_->create_window();
  // Setup runs as a task of the loop, so it can answer and quit like later code. A quit before
  // g_main_loop_run would have no effect, as run marks the loop as running when it starts.
  invoke_on_main([impl = impl_.get()] {
    if (!impl->handlers.setup) return;
    if (auto setup = impl->handlers.setup(); !setup) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", setup.error().c_str());
      impl->exit_code = 101;
      g_main_loop_quit(impl->loop);
    }
  });
  g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

void GtkShell::post_to_main(std::function<void()> task) { invoke_on_main(std::move(task)); }

void GtkShell::request_exit(std::optional<int> code) { impl_->request_exit(code); }

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The payload becomes text on the calling thread, so the task depends on nothing that belongs to
  // the caller.
  invoke_on_main([impl = impl_.get(), name = std::string(event), text = page_json(payload)] { impl->send_event(name, text); });
}

void GtkShell::watch_fd(int fd, std::function<void()> on_readable) {
  // A descriptor has one watch at most, and a second call replaces the first.
  unwatch_fd(fd);
  auto* heap = new std::shared_ptr<std::function<void()>>(std::make_shared<std::function<void()>>(std::move(on_readable)));
  // Hang-up and error count as readable, so the callback also learns of a broken connection. It
  // has to read what is there or remove the watch, or the loop will call it again at once.
  impl_->fd_watches[fd] = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        const auto task = *static_cast<std::shared_ptr<std::function<void()>>*>(data);  // survives an unwatch inside
        (*task)();
        return G_SOURCE_CONTINUE;
      },
      heap, [](gpointer data) { delete static_cast<std::shared_ptr<std::function<void()>>*>(data); });
}

void GtkShell::unwatch_fd(int fd) {
  const auto found = impl_->fd_watches.find(fd);
  // An unknown descriptor is ignored, which lets watch_fd call this without checking.
  if (found == impl_->fd_watches.end()) return;
  g_source_remove(found->second);
  impl_->fd_watches.erase(found);
}

bool GtkShell::main_window_exists() const { return impl_->window != nullptr; }

Result<void> GtkShell::ensure_main_window() {
  if (impl_->window) return success();
  impl_->create_window();
  // A window built here loses its frame whatever the configuration says; the one made by run keeps
  // it until disable_main_window_decorations.
  gtk_window_set_decorated(impl_->window, FALSE);
  return sync_window_chrome(kMainWindowLabel, "dark");
}

Result<void> GtkShell::show_main_window() {
  if (auto created = ensure_main_window(); !created) return created;
  gtk_widget_show_all(GTK_WIDGET(impl_->window));
  gtk_window_deiconify(impl_->window);
  gtk_window_present(impl_->window);
  logger()->info("main window shown");
  return success();
}

Result<void> GtkShell::hide_main_window() {
  // Logged only if there was a window, as hiding twice is no error. The page's state goes with the
  // window, and the next show loads it afresh.
  if (impl_->window) logger()->info("main window hidden to the tray");
  impl_->destroy_window();
  return success();
}

Result<void> GtkShell::disable_main_window_decorations() {
  if (impl_->window) gtk_window_set_decorated(impl_->window, FALSE);
  return success();
}

Result<void> GtkShell::show_main_window_minimized() {
  if (auto created = ensure_main_window(); !created) return created;
  // Iconified before it is mapped, so that it never shows itself first.
  gtk_window_iconify(impl_->window);
  gtk_widget_show_all(GTK_WIDGET(impl_->window));
  logger()->info("main window started minimised");
  return success();
}

Result<void> GtkShell::minimize_main_window() {
  if (!impl_->window) return fail("main window is not available");
  gtk_window_iconify(impl_->window);
  return success();
}

Result<void> GtkShell::toggle_maximize_main_window() {
  if (!impl_->window) return fail("main window is not available");
  if (gtk_window_is_maximized(impl_->window)) {
    gtk_window_unmaximize(impl_->window);
  } else {
    gtk_window_maximize(impl_->window);
  }
  return success();
}

Result<void> GtkShell::start_window_drag() {
  if (!impl_->window) return fail("main window is not available");
  auto press = impl_->last_press;
  // Without a remembered press the pointer's present place is used, with button 1 and the current
  // time from the defaults.
  if (!press.known) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(impl_->window)));
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &press.x_root, &press.y_root);
  }
  gtk_window_begin_move_drag(impl_->window, press.button, press.x_root, press.y_root, press.time);
  return success();
}

Result<void> GtkShell::sync_window_chrome(std::string_view window_label, std::string_view theme) {
  if (window_label != kMainWindowLabel || !impl_->window) {
    return fail("failed to resolve native window handle: no window labelled " + std::string(window_label));
  }
  impl_->apply_palette(window_palette(theme));
  return success();
}

// An icon needs both a tray made here and a desktop service that displays it.
bool GtkShell::tray_host_present() { return impl_->tray && status_notifier_watcher_present(); }

Result<void> GtkShell::create_tray(TrayMenu menu) {
  if (!impl_->options.tray) return fail("tray is not available");
  auto tray = AppIndicatorTray::create(std::move(menu), impl_->options.app->default_icon_png, tray_icon_dir());
  if (!tray) return tray.failure();
  // Assigned only after the new tray was made, so a failure keeps the old one.
  impl_->tray = std::move(*tray);
  return success();
}

Result<void> GtkShell::set_tray_item_text(std::string_view item_id, std::string_view text) {
  if (!impl_->tray) return fail("tray is not available");
  return impl_->tray->set_item_text(item_id, text);
}

Result<void> GtkShell::set_tray_tooltip(std::string_view text) {
  if (!impl_->tray) return fail("tray is not available");
  return impl_->tray->set_tooltip(text);
}

MainWindowState GtkShell::main_window_state() const {
  MainWindowState state;
  state.palette = impl_->palette;
  state.window_theme = impl_->window_theme;
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  state.prefer_dark = prefer_dark != FALSE;
  // Without a window the palette, theme and dark preference are still reported, and the other
  // fields keep their defaults.
  if (!impl_->window) return state;
  GtkWindow* window = impl_->window;
  state.exists = true;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  state.maximized = gtk_window_is_maximized(window) != FALSE;
  // Taken from the last state event, so it changes only after the window system has reported it,
  // not when minimising is requested.
  state.iconified = impl_->iconified;
  state.decorated = gtk_window_get_decorated(window) != FALSE;
  gtk_window_get_size(window, &state.width, &state.height);
  // The view has no GDK window until it is realised, and the position then keeps its default.
  if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(impl_->view))) gdk_window_get_origin(shown, &state.x, &state.y);
  state.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
  state.page_uri = impl_->page_uri();
  return state;
}

}  // namespace velto::shell
