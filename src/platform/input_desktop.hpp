// The input desktop probe: the name of the desktop that receives input now. "default" is the
// normal user desktop; any other name means something else holds the input (a screen saver, a
// locked session).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::platform {

inline constexpr const char* kDefaultInputDesktop = "default";

class InputDesktop {
 public:
  virtual ~InputDesktop() = default;
  // The current input desktop's name; none when it cannot be found out. Safe from any thread.
  virtual std::optional<std::string> input_desktop_name() = 0;
  // Calls `listener` (on any thread, quickly) whenever the name may have changed, for as long as
  // the answer lives. None: this probe cannot tell, and is asked again and again.
  virtual std::shared_ptr<void> on_change(std::function<void()> listener) {
    (void)listener;
    return nullptr;
  }
};

}  // namespace velto::platform
