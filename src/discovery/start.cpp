/*
 * Starts and stops discovery. A start tries the firewall rule, binds the UDP port, gets a QUIC
 * transport, writes the actual ports and key into the layout and hands the socket to the responder
 * thread. The state's mutex guards the thread and its stop flag, and a set flag pointer is what
 * counts as running. Stopping ends the thread but leaves the transport in the context for the next
 * start.
 */
#include "discovery/start.hpp"

#include <system_error>

#include "common/log.hpp"
#include "discovery/merge.hpp"
#include "discovery/ports.hpp"
#include "discovery/targets.hpp"

namespace velto::discovery {
namespace {

void firewall_step(DiscoveryContext& context) {
  // The exchange marks the check as done before trying, so a refusal or failure is not repeated on
  // later starts.
  if (context.firewall_checked.exchange(true)) return;
  auto logger = log::get(log::kLib);
  auto elevated = context.firewall.is_process_elevated();
  // A failed query is treated like missing rights.
  if (!elevated || !elevated.value()) {
    logger->warn("skipping Windows Defender Firewall rule setup without administrator rights; if LAN peers cannot "
                 "find this device, allow Velto through the firewall for all networks or relaunch Velto as "
                 "administrator");
    return;
  }
  auto program = context.firewall.executable_path();
  if (!program) return;
  switch (context.firewall.replace_inbound_udp_rule(kFirewallRuleName, *program)) {
    case platform::FirewallOutcome::added:
      logger->info("ensured Windows Defender Firewall inbound UDP rule for Velto");
      break;
    case platform::FirewallOutcome::failed:
      logger->warn("could not add Windows Defender Firewall rule (administrator rights required); if LAN peers "
                   "cannot find this device, allow Velto through the firewall for all networks or relaunch Velto "
                   "as administrator");
      break;
    case platform::FirewallOutcome::left_to_user:
      break;
  }
}

std::filesystem::path identity_dir(const std::filesystem::path& layout_path) {
  auto parent = layout_path.parent_path();
  // A bare file name such as "layout.json" has an empty parent, which becomes the current
  // directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<transport::QuicTransportHandle> ensure_transport(DiscoveryContext& context, std::uint16_t quic_port) {
  // A transport that already runs keeps its port and key, and quic_port is then ignored.
  if (auto running = context.transport.copy()) return *running;
  IncomingHandlers handlers = context.make_handlers ? context.make_handlers() : rejecting_handlers();
  transport::TransportSettings settings = context.transport_settings;
  // Handlers override the settings only where they are set. The settings are a copy, so the
  // context's own stay unchanged.
  if (handlers.datagram_fast_path) settings.datagram_fast_path = std::move(handlers.datagram_fast_path);
  if (handlers.stream_judge) settings.stream_judge = std::move(handlers.stream_judge);
  auto started = transport::start_quic_transport(quic_port, identity_dir(context.layout_path),
                                                 std::move(handlers.datagram), std::move(handlers.stream), settings);
  if (!started) return started.failure();
  context.transport.set(started.value());
  return started;
}

}  // namespace

IncomingHandlers rejecting_handlers() {
  return IncomingHandlers{[](transport::Payload, const transport::PeerSocketAddress&) { return false; },
                          [](transport::Payload, const transport::PeerSocketAddress&) { return false; }};
}

std::atomic<bool>& process_firewall_flag() {
  // A function-local static: all callers share one flag for the life of the process.
  static std::atomic<bool> checked{false};
  return checked;
}

DiscoveryState::~DiscoveryState() { stop_discovery(*this); }

bool DiscoveryState::running() const {
  std::lock_guard lock(mutex_);
  return stop_ != nullptr;
}

// Takes the flag and thread out under the lock but joins outside it, so running() need not wait
// for the last pass. A repeated call finds nothing to join. It must not run on the responder
// thread, which cannot join itself.
void stop_discovery(DiscoveryState& state) {
  std::thread responder;
  {
    std::lock_guard lock(state.mutex_);
    if (state.stop_) state.stop_->store(true);
    state.stop_.reset();
    responder = std::move(state.responder_);
  }
  if (responder.joinable()) responder.join();
}

// Holds the lock throughout, so of two concurrent starts the second waits and then finds discovery
// running.
Status start_discovery(DiscoveryContext& context) {
  std::lock_guard lock(context.state.mutex_);
  if (context.state.stop_) return success();
  firewall_step(context);

  const layout::LayoutState copy = context.layout.copy();
  const std::uint16_t desired_port = copy.transportPortMode == "auto" ? kDefaultDiscoveryPort : copy.transportPort;
  auto bound = bind_transport_port(desired_port);
  if (!bound) return bound.failure();
  const std::uint16_t actual_port = bound->port;
  // Asks for the port after the UDP one: 5000 gives 5001. 65535 stays, as 65536 would become 0 in
  // the 16-bit cast. The port actually in use is read back from the transport.
  std::uint32_t quic_port = actual_port == 65535 ? 65535u : actual_port + 1u;
  quic_port = std::max<std::uint32_t>(quic_port, kLowestUsablePort);

  auto transport = ensure_transport(context, static_cast<std::uint16_t>(quic_port));
  if (!transport) return transport.failure();
  const std::string key = transport->transportPublicKey();
  const std::uint16_t transport_port = transport->port();

  // Changes the live layout rather than writing the copy back, which would undo edits made since
  // it was taken.
  context.layout.update([&](layout::LayoutState& live) {
    for (auto& device : live.devices) {
      if (device.role != "local") continue;
      device.transportPort = actual_port;
      device.quicPort = transport_port;
      device.transportPublicKey = key;
      device.protocolVersion = 1;
    }
  });

  auto stop = std::make_shared<std::atomic<bool>>(false);

  UdpSocket socket = std::move(bound->socket);
  if (auto on = socket.enable_broadcast(); !on) return fail_with("failed to enable UDP broadcast: ", on.error());
  if (auto timeout = socket.set_read_timeout_ms(context.settings.read_timeout_ms); !timeout) {
    return fail_with("failed to set discovery read timeout: ", timeout.error());
  }

  auto broadcast = context.settings.broadcast_targets ? *context.settings.broadcast_targets
                                                      : broadcast_targets(desired_port);
  // Only counted for the log line; the responder works out its targets anew at each announcement.
  const auto directed = directed_targets(copy, desired_port);
  log::get(log::kLib)->info(
      "discovery started desired_port={} actual_port={} quic_port={} broadcast_targets={} directed_targets={}",
      desired_port, actual_port, transport_port, broadcast.size(), directed.size());

  merge_peers_into_layout(context.layout, context.peers, context.clock, context.settings);

  // ResponderShared holds references, so what they refer to must outlive the thread, until
  // stop_discovery() has joined it.
  ResponderContext responder{
      std::move(socket),
      std::move(broadcast),
      *transport,
      desired_port,
      stop,
      ResponderShared{context.layout, context.peers, context.receive_only, context.upgrading,
                      context.sharing, context.transport_packets, context.handle_pair_request, context.show_main_window,
                      context.clock, context.settings},
  };
  responder.shared.note_unproven = context.note_unproven_pair_request;
  try {
    context.state.responder_ = std::thread(run_discovery_responder, std::move(responder));
  } catch (const std::system_error& error) {
    return fail_with("failed to start discovery responder: ", error.what());
  }
  // Set only once the thread exists, so after a failed start running() stays false and another
  // start can try again.
  context.state.stop_ = std::move(stop);
  return success();
}

}  // namespace velto::discovery
