// The system-wide keyboard shortcut facility: shortcut texts such as "alt+shift+K" or
// "control+arrowleft" are registered, unregistered and parsed into the value a press reports.
#pragma once

#include <string>

#include "common/result.hpp"

namespace velto::platform {

// A shortcut's modifiers and its key name ("K", "5", "F12", "space", "arrowleft", ...).
struct Shortcut {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the system refuses it, for instance because another program holds the shortcut.
  virtual Status register_shortcut(const std::string& text) = 0;
  virtual Status unregister_shortcut(const std::string& text) = 0;
  // The same value that a press of this shortcut reports.
  virtual Result<Shortcut> parse_shortcut(const std::string& text) const = 0;
};

}  // namespace velto::platform
