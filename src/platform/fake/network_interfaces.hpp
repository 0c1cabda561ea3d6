// Interface addresses and a route source that the test sets.
#pragma once

#include <mutex>

#include "platform/network_interfaces.hpp"

namespace velto::platform::fake {

// One mutex guards the answers and the read counters, so a test can change addresses while another
// thread queries them.
class FakeNetworkInterfaces final : public NetworkInterfaces {
 public:
  void set_interface_addresses(std::vector<Ipv4> addresses) {
    std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
  }
  // None makes the route query answer that there is no source address; the interface list is
  // unaffected.
  void set_route_source(std::optional<Ipv4> address) {
    std::lock_guard lock(mutex_);
    route_ = address;
  }
  std::vector<Ipv4> interface_addresses() const override {
    std::lock_guard lock(mutex_);
    ++interface_reads_;
    return addresses_;
  }
  std::optional<Ipv4> route_source_address() const override {
    std::lock_guard lock(mutex_);
    ++route_reads_;
    return route_;
  }
  int route_reads() const {
    std::lock_guard lock(mutex_);
    return route_reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Ipv4> addresses_;
  std::optional<Ipv4> route_;
  // The counters are mutable because the const queries advance them, under the same lock that
  // covers the answer.
  mutable int interface_reads_ = 0;
  mutable int route_reads_ = 0;
};

}  // namespace velto::platform::fake
