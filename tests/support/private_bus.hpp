// A session dbus-daemon of the test's own on a unix socket in a temporary folder (a path, so that
// processes in the test's network namespaces reach it too), killed by its pid when it is dropped;
// and the same bus with the test's StatusNotifierWatcher on it, a tray host that clicks the items
// of the tray that registers with it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

class PrivateBus {
 public:
  // Returns once the daemon has said its address (it listens by then), or after a few seconds.
  PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Its address for DBUS_SESSION_BUS_ADDRESS and sd_bus_set_address; "" when it did not start.
  const std::string& address() const { return address_; }
  bool running() { return daemon_ && daemon_->running(); }
  // Kills the daemon now (SIGTERM), as the end of a session or a crash of the bus does, and reaps it.
  void end() { daemon_.reset(); }

 private:
  TempDir folder_;
  std::optional<Child> daemon_;
  std::string address_;
};

// A private bus, with a tray host on it when given the watcher's script (status_notifier_watcher.py).
class SessionBus {
 public:
  explicit SessionBus(const std::string& watcher_script = "");
  // Whether the bus runs, and the watcher owns its name when there is one.
  bool ready();
  // "DBUS_SESSION_BUS_ADDRESS=<address>", for a program's environment.
  std::string variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(); }
  // Waits up to `limit` until a tray item registers with the watcher.
  bool item_registered(std::chrono::milliseconds limit);
  // Clicks the menu item of that label in the item that registered last; whether the watcher did.
  bool click(const std::string& label);
  PrivateBus& bus() { return bus_; }

 private:
  PrivateBus bus_;
  std::unique_ptr<Child> watcher_;
};

}  // namespace velto::test
