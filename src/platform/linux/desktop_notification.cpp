/*
 * Shows a desktop notification with one blocking Notify call on the user's session bus, over a
 * connection opened for that call and closed afterwards.
 */
#include "platform/desktop_notification.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace velto::platform {
namespace {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

constexpr std::int32_t kExpireMs = 60'000;

}  // namespace

Status show_desktop_notification(const std::string& summary, const std::string& body) {
  sd_bus* raw = nullptr;
  if (const int opened = sd_bus_open_user(&raw); opened < 0)
    return fail(std::string("failed to open the session bus: ") + std::strerror(-opened));
  std::unique_ptr<sd_bus, BusCloser> bus(raw);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  // Both zeros after the body are element counts: the actions and hints arrays go out empty and
  // take no further arguments.
  sd_bus_message* reply = nullptr;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  const int called = sd_bus_call_method(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                        "velto", 0u, "", summary.c_str(), body.c_str(), 0, 0, kExpireMs);
  // The reason is copied out here because the message belongs to error, which is freed next; the
  // bus error's own text is preferred to the errno text.
  std::string why = called < 0 ? (error.message ? error.message : std::strerror(-called)) : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (called < 0) return fail("failed to show a desktop notification: " + why);
  return success();
}

}  // namespace velto::platform
