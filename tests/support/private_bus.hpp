// A session dbus-daemon of the test's own on a unix socket in a temporary folder (a path, so that
// processes in the test's network namespaces reach it too), killed by its pid when it is dropped.
#pragma once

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
  bool running() { return daemon_.running(); }

 private:
  TempDir folder_;
  Child daemon_;
  std::string address_;
};

}  // namespace velto::test
