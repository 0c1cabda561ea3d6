// Whether a client's paired controller is online: while an open connection from the controller's
// address keeps bringing input, and else while its announcements keep coming. A connection that ends
// (the controller quit, or crashed and the idle time-out passed) takes away every announcement heard
// before it ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "layout/records.hpp"
#include "protocol/discovery_packets.hpp"

namespace velto::runtime {

class ControllerLinks {
 public:
  // Addresses followed at once; beyond, the one whose last change is oldest is forgotten.
  static constexpr std::size_t kMaxAddresses = 64;
  // Open connections followed per address; beyond, the lowest-numbered is forgotten.
  static constexpr std::size_t kMaxConnections = 16;

  struct Link {
    std::set<std::uint64_t> open;
    std::uint64_t last_heard_ms = 0;  // wall clock, of the last accepted input
    std::uint64_t last_end_ms = 0;    // wall clock; 0: no connection from the address ended
    std::uint64_t changed_ms = 0;
  };

  // Accepted input came on this connection.
  void heard(const std::string& ip, std::uint64_t connection, std::uint64_t now_ms);
  // The connection ended; whether it was open here (it had brought accepted input).
  bool lost(const std::string& ip, std::uint64_t connection, std::uint64_t now_ms);
  void clear();
  std::map<std::string, Link> snapshot() const;

 private:
  void make_room(const std::string& ip);

  mutable std::mutex mutex_;
  std::map<std::string, Link> links_;
  // Connections that ended, per address, so that input handled after the end opens nothing again.
  std::map<std::string, std::set<std::uint64_t>> ended_;
};

// An announcement this old or older means three were missed.
std::uint64_t announcement_lapse_ms(int announce_interval_ms);

// The ids of the paired controllers that are online: one with an open connection from its address
// (its saved one or the one a peer with its key announces from) that brought input within the lapse,
// or one whose announcement, heard after the last connection from that address ended, is younger
// than the lapse.
std::vector<std::string> online_controllers(const std::vector<layout::PairedController>& controllers,
                                            const std::vector<protocol::LanPeer>& fresh_peers,
                                            const std::map<std::string, ControllerLinks::Link>& links,
                                            std::uint64_t now_ms, int announce_interval_ms);

}  // namespace velto::runtime
