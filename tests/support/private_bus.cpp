/*
 * Starts a private dbus-daemon and, if asked, a watcher script as child processes, and learns
 * their state from the lines they print. The address line comes first, since the watcher is given
 * it through its environment. ready, item_registered and click all read the same watcher output,
 * so call ready first: each line read is gone for the others.
 */
#include "support/private_bus.hpp"

namespace velto::test {

using namespace std::chrono_literals;

PrivateBus::PrivateBus() {
  daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=unix:path=" + (folder_.path() / "bus").string(),
                                           "--print-address=1"},
                  Child::Piped{});
  // "--print-address=1" writes to standard output, the pipe read here; silence leaves the address
  // empty.
  if (auto said = daemon_->read_line(10s); said && !said->empty()) address_ = *said;
}

SessionBus::SessionBus(const std::string& watcher_script) {
  if (watcher_script.empty() || bus_.address().empty()) return;
  watcher_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/env", variable(), "/usr/bin/python3", watcher_script}, Child::Piped{});
}

bool SessionBus::ready() {
  if (bus_.address().empty() || !bus_.running()) return false;
  if (!watcher_) return true;
  const auto said = watcher_->read_line(20s);
  return said && said->find("\"watching\"") != std::string::npos;
}

bool SessionBus::item_registered(std::chrono::milliseconds limit) {
  if (!watcher_) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Other lines are skipped, and all of them share one deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto said = watcher_->read_line(left);
    if (!said) return false;
    if (said->find("\"registered\"") != std::string::npos) return true;
  }
  return false;
}

bool SessionBus::click(const std::string& label) {
  if (!watcher_ || !watcher_->send("click " + label)) return false;
  const auto said = watcher_->read_line(10s);
  return said && said->find("\"clicked\"") != std::string::npos;
}

}  // namespace velto::test
