// Global shortcuts on X11: each shortcut is a passive key grab on the root window, made for every
// combination of Caps Lock and Num Lock so that those do not hide a press. A grab another client
// holds is refused (BadAccess). Presses are read by the thread that owns this object; a key held
// down reports one press until it is released.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/x11/x11_error.hpp"
#include "shell/global_shortcuts.hpp"

namespace velto::shell {

class X11Shortcuts final : public ShortcutBackend {
 public:
  static Result<std::unique_ptr<X11Shortcuts>> open(const std::string& display_name);
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  Status register_shortcut(const std::string& text) override;
  Status unregister_shortcut(const std::string& text) override;
  Result<platform::Shortcut> parse_shortcut(const std::string& text) const override;

  // The connection's descriptor, to wait on for presses.
  int connection_fd() const override;
  // The shortcuts pressed since the last call, in order.
  std::vector<platform::Shortcut> read_presses() override;
  bool lost() const override;

 private:
  struct Grab {
    unsigned keycode = 0;
    unsigned modifiers = 0;
    platform::Shortcut shortcut;
  };
  explicit X11Shortcuts(platform::x11::DisplayHandle display);
  void ungrab(const Grab& grab);

  platform::x11::DisplayHandle display_holder_;
  _XDisplay* display_;
  std::uint64_t error_listener_ = 0;
  int last_error_ = 0;
  std::string last_error_text_;
  std::map<std::string, Grab> grabs_;
  std::set<unsigned> held_keys_;
};

}  // namespace velto::shell
