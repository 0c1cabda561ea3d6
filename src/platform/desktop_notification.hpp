// A desktop notification through the session bus (org.freedesktop.Notifications), for what the user
// must see while no window of this program is shown.
#pragma once

#include <string>

#include "common/result.hpp"

namespace velto::platform {

// Shows summary and body as one notification; why not when no notification service answers.
Status show_desktop_notification(const std::string& summary, const std::string& body);

}  // namespace velto::platform
