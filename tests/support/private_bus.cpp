#include "support/private_bus.hpp"

#include <chrono>

namespace velto::test {

using namespace std::chrono_literals;

PrivateBus::PrivateBus()
    : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--address=unix:path=" + (folder_.path() / "bus").string(), "--print-address=1"},
              Child::Piped{}) {
  if (auto said = daemon_.read_line(10s); said && !said->empty()) address_ = *said;
}

}  // namespace velto::test
