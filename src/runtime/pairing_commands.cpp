/*
 * Runs discovery, the transport and pairing on top of AppRuntime for the front end. Commands that
 * need the network call ensure_discovery first, work on a copy of the live layout, and put the
 * peers they find into app.peers. discovery_context ties the pieces together: it lends discovery
 * the app's shared state and supplies the handlers through which datagrams, streams and pairing
 * requests come back in. stop_network undoes this in a fixed order, and reset_pairing ends with a
 * restart of the runtime.
 */
#include "runtime/pairing_commands.hpp"

#include "discovery/merge.hpp"
#include "discovery/pairing_request.hpp"
#include "discovery/pairing_server.hpp"
#include "discovery/probe_lan.hpp"
#include "discovery/responder.hpp"
#include "layout/ids.hpp"
#include "runtime/file_transfer_commands.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/drag_sharing.hpp"
#include "runtime/pair_confirm.hpp"

namespace velto::runtime {
namespace {

// Empty when no transport is set or its handle is no longer valid; callers then go on without a
// key and port to advertise.
std::optional<discovery::AdvertisedTransport> running_transport(AppRuntime& app) {
  const auto handle = app.transport.copy();
  if (!handle || !handle->valid()) return std::nullopt;
  return discovery::AdvertisedTransport{handle->transportPublicKey(), handle->port()};
}

discovery::ProbeEnvironment probe_environment(AppRuntime& app) {
  return {&discovery::system_probe_network(), app.network_settings.probes};
}

// The sharing switch is not among the arguments of local_peer_for_sending, so it is put in
// afterwards, inverted: sharing on gives sharing_stopped = false.
discovery::LanPeer sending_peer(AppRuntime& app, const layout::LayoutState& layout) {
  auto peer = discovery::local_peer_for_sending(layout, running_transport(app), discovery::system_local_facts());
  peer.sharing_stopped = !app.sharing.load();
  return peer;
}

// Recording comes first because the merge takes its peers from the table.
void record_and_merge(AppRuntime& app, const discovery::LanPeer& peer) {
  discovery::record_discovered_peer(app.peers, peer, platform::system_clock(), app.network_settings.discovery.peers);
  discovery::merge_peers_into_layout(*app.store.live(), app.peers, platform::system_clock(),
                                     app.network_settings.discovery);
}

}  // namespace

discovery::IncomingHandlers incoming_handlers(AppRuntime& app) {
  // One gate serves both datagram handlers and one dispatch serves both stream handlers. The
  // handlers hold them by shared_ptr, so they live as long as the last handler copy. The default
  // layout is read once, at this point.
  auto gate = std::make_shared<DatagramGate>(DatagramGate{app.receive_only, *app.store.live(),
                                                          default_layout_snapshot(app), app.receiver,
                                                          app.input_events, app.transport_packets, app.focus_peer,
                                                          &app.controller_links});
  // Works on a copy, so handlers added below do not end up in app.services. The order sets who
  // wins: the services' own handlers, then drag, and file transfer only if neither has filled its
  // slot.
  ContentHandlers content = app.services.content;
  if (app.services.drag) app.services.drag->add_handlers(app, content);
  add_file_transfer_handlers(app, content);
  auto dispatch = std::make_shared<StreamDispatch>(StreamDispatch{
      PairConfirmContext{*app.store.live(), app.store.file(), app.pairing_challenge, app.peers, *app.services.clock,
                         app.services.local_facts},
      app.clipboard_active, app.transport_packets, app.clipboard_packets, std::move(content)});
  return {[gate](transport::Payload payload, const transport::PeerSocketAddress& from) {
            return gate->on_input_datagram(payload, from);
          },
          [dispatch](transport::Payload payload, const transport::PeerSocketAddress& from) {
            return dispatch->dispatch_channel_stream(payload, from);
          },
          [gate](const transport::Payload& payload, const transport::PeerSocketAddress& from) {
            return gate->on_input_datagram_inline(payload, from);
          },
          [dispatch](std::span<const std::uint8_t> first_bytes) { return dispatch->judge_stream(first_bytes); }};
}

// The context refers to the app's members and its lambdas capture the app by reference, so
// AppRuntime must outlive whatever keeps them.
discovery::DiscoveryContext discovery_context(AppRuntime& app) {
  discovery::DiscoveryContext context{
      .layout = *app.store.live(),
      .layout_path = app.store.layout_path(),
      .state = app.discovery_state,
      .peers = app.peers,
      .transport = app.transport,
      .receive_only = app.receive_only,
      .upgrading = app.upgrading,
      .sharing = app.sharing,
      .transport_packets = app.transport_packets,
      .make_handlers =
          [&app] {
            // Started before the handlers exist, because a file packet can reach app.transfers as
            // soon as the transport has them. stop_network is the counterpart.
            app.transfers->start();
            return incoming_handlers(app);
          },
      .handle_pair_request =
          [&app](const layout::LayoutState& layout, const discovery::LanPeer& peer, const std::string& sender) {
            return discovery::handle_pair_request(app.pairing_challenge, layout, peer, sender,
                                                  app.services.pairing_request_opened);
          },
      .note_unproven_pair_request =
          [&app](const discovery::UnprovenPairRequest& request) { app.pairing_challenge.note_unproven(request); },
      .show_main_window = {},
  };
  context.settings = app.network_settings.discovery;
  // Copied before connection_lost is set; the other way round the assignment would overwrite the
  // callback.
  context.transport_settings = app.network_settings.transport;
  // Keys and buttons a controller held stay down when its connection ends unless released here.
  context.transport_settings.connection_lost = [&app](const transport::PeerSocketAddress& from) {
    // The answer is kept until the receiver has dealt with the loss, so the status is published
    // after both have been told.
    const bool controller = app.controller_links.lost(from.ip, from.connection, layout::now_ms());
    app.receiver.connection_lost(from, app.focus_peer);
    // A controller that quit reads offline at once, not at the page's next look. Only a connection
    // that brought accepted input tells: other hosts' connections cost the page nothing.
    if (controller) publish_runtime_status(app);
  };
  return context;
}

// Builds a fresh context on each call. Commands can call this without asking whether discovery
// runs, since a second start changes nothing.
Status ensure_discovery(AppRuntime& app) {
  auto context = discovery_context(app);
  return discovery::start_discovery(context);
}

void stop_network(AppRuntime& app) {
  discovery::stop_discovery(app.discovery_state);
  // The slot is emptied before the shutdown, so a caller that copies it meanwhile finds no
  // transport instead of one that is closing. The local copy keeps the handle usable for the
  // shutdown itself.
  const auto handle = app.transport.copy();
  app.transport.set(std::nullopt);
  if (handle) handle->shutdown();
  // A new transport numbers its connections afresh.
  app.controller_links.clear();
  // Stopped after the transport's shutdown, since the transport's handlers are what feeds it.
  app.transfers->stop();
}

discovery::LanScanResult discovery_status(AppRuntime& app, const layout::LayoutState& layout) {
  auto local = discovery::describe_local_peer(layout);
  // The key, port and version come from the running transport; without one the record keeps what
  // describe_local_peer gave it.
  if (const auto transport = running_transport(app)) {
    local.transport_public_key = transport->transport_public_key;
    local.quic_port = transport->quic_port;
    local.protocol_version = 1;
  }
  // Three conditions at once: receiving is on, this is not an unpaired client, and there is a
  // cluster id. A client that receives but was never paired therefore reads as not ready.
  local.input_ready = app.receive_only.load() && !discovery::is_unpaired_client(layout) &&
                      !layout::is_blank(layout.clusterId);
  local.sharing_stopped = !app.sharing.load();
  const auto now = layout::now_ms();
  const auto& ttl = app.network_settings.discovery.peers;
  // Must come before build_lan_scan_result: it needs local.id, and that call takes `local` by
  // move.
  auto fresh = app.peers.read([&](const std::vector<discovery::LanPeer>& entries) {
    return discovery::fresh_discovered_peers(entries, local.id, now, ttl);
  });
  return discovery::build_lan_scan_result(layout, std::move(local), std::move(fresh), app.discovery_state.running());
}

// Starts discovery, listens for answers, records those that pass the address check, prunes the
// table and answers with its fresh peers. Unlike a probe, it does not itself merge what it heard
// into the layout.
Result<layout::Json> scan_lan_peers(AppRuntime& app) {
  if (auto started = ensure_discovery(app); !started) return started.failure();
  const auto layout = app.store.live_copy();
  const auto local = sending_peer(app, layout);
  auto heard = discovery::scan_lan(local, discovery::discovery_port_for_sending(layout), probe_environment(app));
  if (!heard) return heard.failure();
  const auto& peer_settings = app.network_settings.discovery.peers;
  const auto handle = app.transport.copy();
  // Without a transport the proof is empty, and unproven_move judges each peer with that.
  const auto proven = handle ? discovery::address_proof(*handle) : discovery::AddressProof{};
  for (auto& peer : heard.value()) {
    // Anyone may answer a scan; a saved device's key from another ip waits for the responder's proof.
    if (discovery::unproven_move(layout, peer, proven)) continue;
    discovery::record_discovered_peer(app.peers, std::move(peer), platform::system_clock(), peer_settings);
  }
  // Comes after the recording, so peers that just answered count with their new time.
  discovery::prune_stale_peers(app.peers, platform::system_clock(), peer_settings);
  // Reads the layout again: the scan blocks while it listens, and the copy taken before it may be
  // out of date by now.
  return discovery::lan_scan_result_json(discovery_status(app, layout_snapshot(app)));
}

// Asks a single host. Its answer goes into the table and is merged into the layout, so a saved
// device picks up what the probe learned.
Result<layout::Json> probe_lan_peer(AppRuntime& app, const std::string& host) {
  if (auto started = ensure_discovery(app); !started) return started.failure();
  const auto layout = app.store.live_copy();
  auto peer = discovery::probe_lan_host(sending_peer(app, layout), host, discovery::discovery_port_for_sending(layout),
                                        probe_environment(app));
  if (!peer) return peer.failure();
  record_and_merge(app, *peer);
  return discovery::lan_peer_json(*peer);
}

// First half of pairing on the server's side. The challenge is kept in app.held_challenge, which
// confirm_lan_pairing hands on in turn, so a request comes before its confirmation. The client is
// recorded but not merged into the layout, as nothing is paired yet.
Result<layout::Json> request_lan_pairing(AppRuntime& app, const std::string& host) {
  if (auto started = ensure_discovery(app); !started) return started.failure();
  const auto layout = app.store.live_copy();
  auto client = discovery::request_pairing(layout, sending_peer(app, layout), host, app.held_challenge,
                                           probe_environment(app));
  if (!client) return client.failure();
  discovery::record_discovered_peer(app.peers, *client, platform::system_clock(), app.network_settings.discovery.peers);
  return discovery::lan_peer_json(*client);
}

Result<layout::Json> confirm_lan_pairing(AppRuntime& app, const std::string& host, const std::string& code) {
  if (auto started = ensure_discovery(app); !started) return started.failure();
  const auto layout = app.store.live_copy();
  const auto handle = app.transport.copy();
  // Holds its own copy of the handle, so emptying app.transport meanwhile does not pull it away.
  // With no transport the send fails with "shutdown".
  const discovery::PairConfirmSender send = [handle](const transport::TransportPeer& peer,
                                                     std::vector<std::uint8_t> payload) -> Status {
    if (!handle) return fail("shutdown");
    return transport::send_stream_payload(*handle, peer, std::move(payload));
  };
  // Gets the sender as a callback, so the pairing logic needs no transport of its own. The client
  // is recorded and merged only when this succeeds.
  auto client = discovery::confirm_pairing(layout, running_transport(app), host, code, send,
                                           discovery::system_local_facts(), app.held_challenge, probe_environment(app));
  if (!client) return client.failure();
  record_and_merge(app, *client);
  return discovery::lan_peer_json(*client);
}

// Does not start discovery: dropping a challenge needs no network.
Result<layout::Json> dismiss_pairing_request(AppRuntime& app) {
  app.pairing_challenge.clear();
  return read_runtime_status(app);
}

// Only the controller list is emptied; cluster id and secret stay. With an empty list
// authorize_controller matches no one, because its last case needs exactly one controller.
Result<layout::Json> reset_pairing(AppRuntime& app) {
  // The snapshot is taken inside the update, so the file receives just the state this change
  // produced.
  const auto emptied = app.store.live()->update([&app](layout::LayoutState& layout) {
    layout.pairedControllers.clear();
    return app.store.file().snapshot(layout);
  });
  // A failed write ends the command here: the live list is already empty, while the challenge is
  // kept and the runtime is not restarted.
  if (auto written = layout::write_layout_file(app.store.file(), emptied); !written) return written.failure();
  app.pairing_challenge.clear();
  if (auto restarted = restart_runtime(app); !restarted) return restarted.failure();
  return load_app_state(app);
}

}  // namespace velto::runtime
