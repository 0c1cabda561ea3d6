/*
 * Shows a tray icon with a menu through the Ayatana AppIndicator library, and offers two
 * session-bus helpers beside it. Creation stores the icon image as a file, builds the GTK menu and
 * then activates the indicator. From there GTK calls back: a clicked item reaches the caller's
 * handler with its id, and a connection change updates the registered flag. Both callbacks use raw
 * pointers into the tray's state, so that state must stay at one address and outlive the signal
 * connections.
 */
#include "shell/appindicator_tray.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "common/log.hpp"
#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "shell/single_instance.hpp"

namespace velto::shell {

// Not copyable, because signal handlers hold its address and its destructor releases the GTK
// objects.
struct AppIndicatorTray::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  std::function<void(const std::string&)> on_item;
  // Written by the connection signal; stays false until the library reports a connection.
  bool registered = false;
  // What each item's "activate" handler gets: the state and the item's id.
  struct Activation {
    State* state;
    std::string id;
  };
  // Each record is allocated on its own, so the pointer given to GTK stays valid when this vector
  // grows.
  std::vector<std::unique_ptr<Activation>> activations;
};

namespace {

void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<AppIndicatorTray::State::Activation*>(data);
  // A copy: the handler may rebuild what holds it.
  const auto on_item = activation->state->on_item;
  if (on_item) on_item(activation->id);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<AppIndicatorTray::State*>(data)->registered = connected != FALSE;
}

// Writes the image unless the file already holds exactly these bytes.
Status write_icon(const std::filesystem::path& file, std::span<const std::uint8_t> png) {
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  // A file that cannot be read counts as different and is written anew.
  if (const auto present = platform::read_whole_file(file); present && *present == bytes) return success();
  return platform::replace_file(file, bytes, 0600);
}

}  // namespace

std::filesystem::path tray_icon_dir() { return system_instance_dir(); }

AppIndicatorTray::AppIndicatorTray(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Also runs for a half-built state when creation fails, hence the null checks. The menu is
// destroyed here in the body, before the activation records its items point to are freed with the
// members.
AppIndicatorTray::State::~State() {
  if (indicator != nullptr) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    // Someone else may still hold a reference to the indicator, so unref alone might not end it; a
    // later signal would then reach a freed state.
    g_signal_handlers_disconnect_by_data(indicator, this);
    g_object_unref(indicator);
  }
  if (menu != nullptr) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
}

// Defined here because deleting the state needs its complete type.
AppIndicatorTray::~AppIndicatorTray() = default;

Result<std::unique_ptr<AppIndicatorTray>> AppIndicatorTray::create(TrayMenu menu, std::span<const std::uint8_t> icon_png,
                                                                   const std::filesystem::path& icon_dir) {
  // The id names both the image file and the indicator: "main" gives tray-main.png and velto-main.
  if (menu.icon_id.empty()) return fail("build tray icon failed: the icon has no id");
  // The image goes by its file's path, never by a theme path: given one, the library's fallback to
  // an XEmbed tray (where no StatusNotifierWatcher runs) reads past the end of GTK's search path.
  const std::filesystem::path icon_file = icon_dir / ("tray-" + menu.icon_id + ".png");
  if (!icon_png.empty()) {
    Status written = prepare_instance_dir(icon_dir);
    if (written) written = write_icon(icon_file, icon_png);
    if (!written) {
      // The tray still offers its menu, with the host's stand-in for a missing icon.
      log::get(log::kLib)->warn("tray icon image not written, the tray shows no image: {}", written.error());
      // Clearing the span makes the indicator below start without an image path.
      icon_png = {};
    }
  }

  // On the heap from the start, so the address given to the handlers survives the move into the
  // tray object.
  auto state = std::make_unique<State>();
  state->on_item = std::move(menu.on_item);
  state->menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes it ours, matched by the unref in the
  // destructor.
  g_object_ref_sink(state->menu);
  for (const auto& item : menu.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    auto activation = std::make_unique<State::Activation>(State::Activation{state.get(), item.id});
    // The raw pointer stays good after the move below, which changes the owner and not the record.
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), activation.get());
    state->activations.push_back(std::move(activation));
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), widget);
    gtk_widget_show(widget);
    state->items.emplace_back(item.id, widget);
  }

  const std::string indicator_id = "velto-" + menu.icon_id;
  state->indicator = app_indicator_new(indicator_id.c_str(), icon_png.empty() ? "" : icon_file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (state->indicator == nullptr) return fail("build tray icon failed: the indicator was not created");
  // Connected before the indicator becomes active, so connection changes that follow activation
  // reach the flag.
  g_signal_connect(state->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                   state.get());
  app_indicator_set_title(state->indicator, menu.tooltip.c_str());
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<AppIndicatorTray>(new AppIndicatorTray(std::move(state)));
}

Result<void> AppIndicatorTray::set_item_text(std::string_view item_id, std::string_view text) {
  // With duplicate ids only the first item's label changes.
  for (const auto& [id, widget] : state_->items) {
    if (id == item_id) {
      // The copy supplies the terminating zero that a string_view need not have.
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), std::string(text).c_str());
      return success();
    }
  }
  return fail("set tray item text failed: no item " + std::string(item_id));
}

Result<void> AppIndicatorTray::set_tooltip(std::string_view text) {
  // The text is set as the indicator's title, as it was at creation.
  app_indicator_set_title(state_->indicator, std::string(text).c_str());
  return success();
}

bool AppIndicatorTray::registered_with_host() const { return state_->registered; }

namespace {

void on_session_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer) {
  log::get(log::kLib)->warn("the session bus is gone ({}): the tray icon is gone with it until velto starts again",
                            error != nullptr ? error->message : "closed");
}

}  // namespace

// GIO shares one session connection while someone holds it, so keeping this reference makes the
// settings below apply to later users too. After a failure the pointer stays null and the next
// call tries again.
void hold_session_bus() {
  static GDBusConnection* held = nullptr;  // never released: a new connection would exit on close
  if (held != nullptr) return;
  GError* error = nullptr;
  held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (held == nullptr) {
    g_clear_error(&error);
    return;
  }
  // GIO's shared bus connections end the process on close by default; this turns that off.
  g_dbus_connection_set_exit_on_close(held, FALSE);
  g_signal_connect(held, "closed", G_CALLBACK(on_session_bus_closed), nullptr);
}

// Asks the bus whether the watcher's name has an owner. No bus, an error or no answer within 1000
// ms all count as absent, and the caller is blocked meanwhile.
bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  // The call is synchronous, so the connection is no longer needed once it returns, whether or not
  // there is a reply.
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace velto::shell
