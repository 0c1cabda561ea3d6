// Bringing discovery up: the discovery socket, the QUIC transport when none runs, the local
// device's ports and key in the live layout, and the responder thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "discovery/peer_table.hpp"
#include "discovery/responder.hpp"
#include "discovery/settings.hpp"
#include "layout/records.hpp"
#include "platform/clock.hpp"
#include "platform/firewall.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::discovery {

inline constexpr const char* kFirewallRuleName = "Velto (UDP-In)";

// The stop flag of the running responder and its thread; empty while discovery does not run.
class DiscoveryState {
 public:
  DiscoveryState() = default;
  ~DiscoveryState();  // stops the responder and waits for it
  DiscoveryState(const DiscoveryState&) = delete;
  DiscoveryState& operator=(const DiscoveryState&) = delete;

  bool running() const;

 private:
  friend Status start_discovery(struct DiscoveryContext& context);
  friend void stop_discovery(DiscoveryState& state);
  mutable std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread responder_;
};

using TransportSlot = Guarded<std::optional<transport::QuicTransportHandle>>;

// The two handlers of incoming traffic that the transport is started with.
struct IncomingHandlers {
  transport::DatagramHandler datagram;
  transport::StreamHandler stream;
  // Offered each datagram first, on the network thread; empty: every datagram goes to `datagram`.
  transport::DatagramFastPath datagram_fast_path = {};
  // Judges each stream message by its first bytes as they arrive; empty: every message is read whole.
  transport::StreamJudge stream_judge = {};
};
// Drops every datagram and answers every stream message "reject".
IncomingHandlers rejecting_handlers();

// The process-wide flag of the one firewall step.
std::atomic<bool>& process_firewall_flag();

// The parts of the running program that discovery works with.
struct DiscoveryContext {
  Guarded<layout::LayoutState>& layout;
  std::filesystem::path layout_path;  // its folder holds the transport identity
  DiscoveryState& state;
  PeerTable& peers;
  TransportSlot& transport;
  std::atomic<bool>& receive_only;
  std::atomic<bool>& upgrading;
  std::atomic<bool>& sharing;  // the runtime is started
  std::atomic<std::uint64_t>& transport_packets;
  std::function<IncomingHandlers()> make_handlers = {};  // empty: rejecting_handlers
  PairRequestHandler handle_pair_request = {};           // empty: pair requests get no answer
  std::function<void(const UnprovenPairRequest&)> note_unproven_pair_request = {};
  std::function<void()> show_main_window = {};
  platform::FirewallRule& firewall = platform::system_firewall_rule();
  std::atomic<bool>& firewall_checked = process_firewall_flag();
  const platform::Clock& clock = platform::system_clock();
  DiscoverySettings settings = {};
  transport::TransportSettings transport_settings = {};
};

// Ensures discovery runs (a call while it runs changes nothing). Errors: the port search's, the
// transport's, "failed to enable UDP broadcast: {}", "failed to set discovery read timeout: {}".
Status start_discovery(DiscoveryContext& context);

// Empties the slot, sets the stop flag and waits for the responder (its socket is closed after).
void stop_discovery(DiscoveryState& state);

}  // namespace velto::discovery
