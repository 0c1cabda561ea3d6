// The server's global shortcuts: the quick start/stop shortcut and the four screen-switch
// shortcuts, the grammar of the hotkey texts users write, which registrations are held, and what a
// press matches.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "platform/global_shortcuts.hpp"

namespace velto::shell {

// A global shortcut facility that also reports presses: through a descriptor the event loop
// watches, read on the thread that owns it.
class ShortcutBackend : public platform::GlobalShortcuts {
 public:
  virtual int connection_fd() const = 0;
  // The shortcuts pressed since the last call, in order.
  virtual std::vector<platform::Shortcut> read_presses() = 0;
  // True once its connection broke: it makes no further call, and a new backend takes its place.
  virtual bool lost() const { return false; }
};

enum class Direction { Left, Right, Up, Down };
inline constexpr std::array<Direction, 4> kDirections{Direction::Left, Direction::Right, Direction::Up,
                                                     Direction::Down};

// The shortcut text of a hotkey text ("Ctrl + Alt + Left" gives "control+alt+arrowleft"); none for
// "off", "none", "disable" and "disabled"; an error text for anything else outside the grammar or
// refused by the facility's parser.
Result<std::optional<std::string>> parse_hotkey(std::string_view text, const platform::GlobalShortcuts& facility);

// A shortcut text as `parse_hotkey` writes it, read back; fails for any other text.
Result<platform::Shortcut> parse_shortcut_text(std::string_view text);
// The key word of the hotkey grammar for a shortcut key name ("arrowleft" gives "left", "F5" "f5").
std::string hotkey_word_of_key(std::string_view key);

// What a press of a registered shortcut asks for: the quick toggle, or a screen switch.
enum class ShortcutAction { ToggleRuntime, SwitchLeft, SwitchRight, SwitchUp, SwitchDown };
std::optional<Direction> switch_direction(ShortcutAction action);

// The hotkeys of a layout as registration reads them.
struct ShortcutHotkeys {
  bool server = false;  // machineRole is "server"
  std::string toggle;   // edgeSwitchHotkey
  std::array<std::string, 4> directions;  // left, right, up, down
};

// The registrations this program holds. Each slot records a text only after the facility accepted
// it, and a text is held by one slot at most: the quick toggle takes a text over from a direction
// (a press matches the toggle first), and a direction whose text another slot holds stays
// unregistered. Registration runs are serialised; no lock is held while the facility is called.
class ShortcutRegistry {
 public:
  explicit ShortcutRegistry(platform::GlobalShortcuts& facility) : facility_(facility) {}

  // The quick start/stop shortcut; a parse or registration error is returned, and what was held
  // stays held when the hotkey cannot be parsed.
  Status register_quick_toggle(const ShortcutHotkeys& hotkeys);
  // The four screen-switch shortcuts; failures of single directions are only logged.
  void register_screen_switch(const ShortcutHotkeys& hotkeys);

  // The action of a pressed shortcut, the toggle matched first; none on a machine that is not the
  // server or for a press that matches nothing.
  std::optional<ShortcutAction> match(const platform::Shortcut& pressed, bool server) const;

  std::optional<std::string> toggle_shortcut() const { return held_.copy().toggle; }
  std::array<std::string, 4> screen_switch_shortcuts() const { return held_.copy().directions; }

 private:
  struct Held {
    std::optional<std::string> toggle;
    std::array<std::string, 4> directions;
  };

  platform::GlobalShortcuts& facility_;
  std::mutex run_mutex_;  // one registration run at a time
  Guarded<Held> held_;
};

}  // namespace velto::shell
