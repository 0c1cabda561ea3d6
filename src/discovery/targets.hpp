// Where announcements and probes go: broadcast targets and the hosts of saved devices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/local_address.hpp"
#include "layout/records.hpp"

namespace velto::discovery {

// "255.255.255.255:p" and "a.b.c.255:p" for each usable address, on each candidate port of port;
// sorted as texts, without duplicates.
std::vector<std::string> broadcast_targets(std::uint16_t port, const std::vector<Ipv4>& addresses);
std::vector<std::string> broadcast_targets(std::uint16_t port);

// Appends "host:p" for each port, or only "host:own" for a candidate that names its own port.
void add_host_targets(std::vector<std::string>& targets, std::string_view host_text,
                      const std::vector<std::uint16_t>& ports);

// The hosts of saved devices (candidate ports and the device's own port) and of paired
// controllers (ip, then host, on the candidate ports); sorted, without duplicates.
std::vector<std::string> directed_targets(const layout::LayoutState& layout, std::uint16_t port);

// Sorts as texts and drops duplicates.
void sort_targets(std::vector<std::string>& targets);

}  // namespace velto::discovery
