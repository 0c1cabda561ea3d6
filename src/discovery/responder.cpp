/*
 * Runs the discovery loop on one thread. Each pass announces if that is due, reads at most one
 * datagram and answers the pair requests proven so far; unless the datagram was a pairing packet,
 * it then prunes the peer table and merges it into the layout. A discovered peer has to pass the
 * admission rules, the moved-address check and the per-source limit before it enters the table. A
 * pair request skips the table and waits for a handshake to prove its key before it gets a
 * challenge. The rules that follow the class decide from a layout copy and the peer alone.
 */
#include "discovery/responder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "discovery/directed_probe.hpp"
#include "discovery/merge.hpp"
#include "discovery/local_address.hpp"
#include "discovery/name_resolver.hpp"
#include "discovery/pairing_request.hpp"
#include "discovery/targets.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {
namespace {

// Lets a log line tell whether a key or cluster id is present without printing its value.
const char* empty_or_set(const std::string& text) { return text.empty() ? "empty" : "set"; }

// The addresses of the layout's devices and controllers, whose lines each limiter keeps apart.
std::vector<std::string> layout_addresses(const layout::LayoutState& layout) {
  std::vector<std::string> addresses;
  for (const auto& device : layout.devices) {
    // The local device is left out, since only other machines send from these addresses. Texts are
    // trimmed because they are later compared exactly with a sender's ip text.
    if (device.role != "local") addresses.push_back(layout::trim_text(device.host));
  }
  for (const auto& controller : layout.pairedControllers) addresses.push_back(layout::trim_text(controller.ip));
  return addresses;
}

// Compares text only: a device saved by host name does not match its ip here, so it gets the
// stricter send limit in receive_and_answer().
bool is_layout_address(const layout::LayoutState& layout, const std::string& address) {
  const auto addresses = layout_addresses(layout);
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// Why a request was left unproven: the status's word for it and the log's text.
struct UnprovenWords {
  const char* kind;
  std::string text;
};
// The port matters only to the no_answer text. That case leaves the switch by break, so the last
// return also serves as the fallback and every path returns words.
UnprovenWords unproven_words(UnprovenReason reason, std::uint16_t quic_port) {
  switch (reason) {
    case UnprovenReason::no_key:
      return {"noKey", "it names no QUIC key and port"};
    case UnprovenReason::too_many:
      return {"tooMany", "too many pair requests to prove at once"};
    case UnprovenReason::no_answer:
      break;
  }
  return {"noAnswer",
          "no answer from its QUIC port " + std::to_string(quic_port) + ": allow it through that machine's firewall"};
}

// While pair requests wait for their handshakes, the socket is read this often.
constexpr int kProofPollMs = 10;

// A prover supplied in the shared settings wins; otherwise the handshakes run over the context's
// own transport.
std::shared_ptr<HandshakeProver> prover_for(const ResponderContext& context) {
  if (context.shared.prover) return context.shared.prover;
  return std::make_shared<TransportProver>(context.transport);
}

class Responder {
 public:
  explicit Responder(ResponderContext context)
      : context_(std::move(context)),
        shared_(context_.shared),
        clock_(shared_.clock),
        prover_(prover_for(context_)),
        proofs_(*prover_, clock_, shared_.settings.pair_proofs) {}

  void run() {
    // Ten seconds back is more than the default interval of 3000 ms, so the first pass announces
    // at once instead of waiting out an interval.
    last_announce_ = clock_.monotonic() - std::chrono::seconds(10);
    seen_flags_ = flags_now();
    while (!context_.stop->load()) pass();
  }

 private:
  AdvertisedFlags flags_now() const {
    return {shared_.receive_only.load(), shared_.upgrading.load(), shared_.sharing.load()};
  }

  LanPeer current_local_peer(const layout::LayoutState& layout) const {
    return advertised_local_peer(layout,
                                 AdvertisedTransport{context_.transport.transportPublicKey(), context_.transport.port()},
                                 flags_now(), system_local_facts(clock_));
  }

  // Announces every interval, and at once when a flag the announcement carries changed.
  void pass() {
    // One snapshot serves both the comparison and seen_flags_. A flag that flips while announce()
    // runs therefore still differs on the next pass and is announced then.
    const AdvertisedFlags flags = flags_now();
    const auto since = clock_.monotonic() - last_announce_;
    if (since >= std::chrono::milliseconds(shared_.settings.announce_interval_ms) || flags != seen_flags_) {
      announce();
      // Read again after announce(), so the time spent probing directed targets does not count
      // towards the next interval.
      last_announce_ = clock_.monotonic();
      seen_flags_ = flags;
    }
    const bool full_pass = receive_and_answer();
    // Runs on every pass, even one without a datagram, because a handshake can finish while the
    // socket is quiet.
    answer_proven_requests();
    if (!full_pass) return;
    prune_stale_peers(shared_.peers, clock_, shared_.settings.peers);
    merge();
  }

  // Reads the socket briefly while handshakes run, so that a proven request is answered at once.
  void poll_while_proving() {
    // With the defaults this is min(10, 500) = 10 ms while proofs run and 500 ms otherwise. A
    // configured time-out shorter than 10 ms is kept as it is.
    const int wanted = proofs_.busy() ? std::min(kProofPollMs, shared_.settings.read_timeout_ms)
                                      : shared_.settings.read_timeout_ms;
    if (wanted == read_timeout_ms_) return;
    // The new value is remembered only if the socket took it, so a failed change is tried again on
    // the next pass.
    if (context_.socket.set_read_timeout_ms(wanted)) read_timeout_ms_ = wanted;
  }

  void merge() {
    merge_peers_into_layout(shared_.layout, shared_.peers, clock_, shared_.settings, address_proof(context_.transport));
  }

  // Prewarms (or proves the address of) a saved device or controller, one attempt per entry at a time.
  void prewarm(const layout::LayoutState& layout, const LanPeer& peer) {
    auto target = prewarm_target(layout, peer);
    if (!target) return;
    const auto now = clock_.monotonic();
    // try_emplace leaves an existing entry alone: fresh means this id has had no attempt yet,
    // otherwise the stored time is the earliest next one. With the default 2500 ms, a peer heard
    // every 500 ms causes one attempt in about five.
    auto [slot, fresh] = next_prewarm_.try_emplace(target->id, now);
    if (!fresh && now < slot->second) return;
    slot->second = now + std::chrono::milliseconds(shared_.settings.prewarm_interval_ms);
    prewarm_peer_connection(context_.transport, peer, target->key);
  }

  // Records the peer unless it is not ours, claims a saved device with another key, carries a saved
  // device's or controller's key from another ip than its own before a connection there proved it, or
  // its source address has already recorded its share of peer ids in this announce interval.
  bool record(const layout::LayoutState& layout, LanPeer peer) {
    const auto admission = admit_discovered_peer(layout, peer);
    if (admission == PeerAdmission::refused) return false;
    // Checked before the source's share is counted, so an unproven claim uses up none of it. The
    // peer is recorded when it is heard again after the prewarmed connection has succeeded.
    if (unproven_move(layout, peer, address_proof(context_.transport))) {
      prewarm(layout, peer);  // which proves the address
      return false;
    }
    auto& ids = ids_by_source_[peer.ip];
    // An id already counted passes freely; only new ones use up the share. With the default of 4,
    // a fifth id from the same ip is refused until announce() clears the map.
    if (!ids.contains(peer.id)) {
      if (ids.size() >= shared_.settings.max_peers_per_source) return false;
      ids.insert(peer.id);
    }
    const auto keyed = keyed_entry_for(layout, peer);
    // The key alone is not enough: the entry that holds it must also have the id this peer maps
    // to.
    peer.saved = keyed && keyed->id == peer_device_id(peer);
    // Only a peer carrying the key stored for its device id may replace a different key the table
    // holds for that id.
    record_discovered_peer(shared_.peers, std::move(peer), clock_, shared_.settings.peers,
                           admission == PeerAdmission::recorded_keyed ? HeldKey::replaced : HeldKey::kept);
    return true;
  }

  void announce() {
    // Starts a new counting interval for record(). An announcement caused by a changed flag clears
    // the counts early too.
    ids_by_source_.clear();
    // The interfaces are listed anew each time, so the proofs follow a change of network.
    proofs_.set_local_addresses(list_ipv4_interfaces());
    const layout::LayoutState layout = shared_.layout.copy();
    // A static setting shared by all limiters, refreshed here because the layout's addresses can
    // change while the thread runs.
    LogLimiter::set_own_sources(layout_addresses(layout));
    const LanPeer local = current_local_peer(layout);
    // Names are looked up elsewhere; this pass probes those already answered.
    const auto directed = resolver_.literal_targets(directed_targets(layout, context_.desired_port));
    for (const auto& target : context_.broadcast_targets) {
      (void)send_discovery_packet(context_.socket, "announce", local, target, clock_);
    }
    // Runs on this thread, so the main socket is not read until the probing returns. It is handed
    // the stop flag as well.
    auto answers = probe_directed_targets(local, directed, shared_.settings, clock_, context_.stop.get());
    for (const auto& peer : answers) {
      // When record() refuses an unproven move it has already prewarmed the peer itself, so
      // nothing more is needed here.
      if (record(layout, peer)) prewarm(layout, peer);
    }
    // One merge covers all the answers, instead of one for each peer.
    if (!answers.empty()) merge();
  }

  // Handles one datagram; false when the pass ends without pruning and merging.
  bool receive_and_answer() {
    poll_while_proving();
    auto datagram = context_.socket.receive(buffer_);
    // No datagram still counts as a full pass, so stale peers are pruned on a silent network too.
    if (!datagram) return true;
    // Counted before decoding, so datagrams that turn out to be unreadable are included.
    shared_.transport_packets.fetch_add(1);
    auto packet = decode_discovery_packet(std::span(buffer_.data(), datagram->size));
    if (!packet) return true;
    // One copy serves the whole datagram, so admission, authorization and the reply all judge the
    // same layout.
    const layout::LayoutState layout = shared_.layout.copy();
    const LanPeer local = current_local_peer(layout);
    const std::string sender_ip = datagram->sender.ip_text();
    auto received = stamp_received_peer(std::move(*packet), sender_ip, local.id, clock_);
    if (!received) return true;
    if (received->kind == "pair-request") {
      answer_pair_request(layout, local, received->peer, datagram->sender);
      return false;
    }
    if (received->kind == "pair-confirm") return false;
    // Told before record(), so announcements from peers that the table refuses reach the proofs as
    // well.
    if (received->kind == "announce") proofs_.heard_announcement(received->peer);
    if (record(layout, received->peer)) {
      merge();
      // Uses the copy taken before merge(). A peer that has just moved is therefore still compared
      // with its old address and is prewarmed even if it takes no input.
      prewarm(layout, received->peer);
    }
    if (received->kind == "probe" || received->kind == "announce") {
      // Independent of record(): a client without paired controllers replies to a server of
      // another cluster that it does not record.
      const bool reply = is_peer_authorized(layout, received->peer);
      if (const auto pass = lines_.admit(sender_ip, received->kind, clock_.monotonic(), spdlog::level::debug))
        log::get(log::kLib)->debug("discovery {} from {} id={} key={} cluster={} pairing_required={} -> reply={}{}",
                                   received->kind, datagram->sender.text(), escaped_text(received->peer.id),
                                   empty_or_set(received->peer.transport_public_key),
                                   empty_or_set(received->peer.cluster_id), received->peer.pairing_required, reply,
                                   pass->suffix());
      // Anyone may claim a source nobody holds, whose replies would wait there for seconds, holding
      // the send buffer: other sources are answered while it is under half full, the layout's
      // devices while under three quarters, so that announcements and challenges never wait.
      if (reply && context_.socket.send_queue_under(is_layout_address(layout, sender_ip) ? 0.75 : 0.5))
        (void)send_discovery_packet(context_.socket, "reply", local, datagram->sender, clock_);
    }
    return true;
  }

  // A request is taken only once its key is proven at its address (pair_request_proofs.hpp).
  void answer_pair_request(const layout::LayoutState& layout, const LanPeer& local, const LanPeer& peer,
                           const SocketAddress& sender) {
    (void)local;
    // Without a handler, or when the request is not one to consider, it is dropped with neither a
    // log line nor a status note.
    if (!shared_.handle_pair_request || !considers_pair_request(layout, peer)) return;
    const std::string source = sender.ip_text();
    if (is_foreign_pair_request(layout, peer)) {
      if (const auto pass = lines_.admit(source, "foreign pair request", clock_.monotonic()))
        log::get(log::kLib)->info("pair request from {} ignored: id={} name={} is not this machine's controller{}",
                                  source, escaped_text(peer.id), escaped_text(peer.name), pass->suffix());
    }
    // A request whose proof is already there is answered at once. Any other waits in proofs_ and
    // is picked up by answer_proven_requests() on a later pass.
    if (proofs_.offer(PairRequestToProve{peer, sender}) == ProofOffer::proven)
      answer_proven(PairRequestToProve{peer, sender});
    report_unproven();
  }

  void answer_proven_requests() {
    for (auto& request : proofs_.take_proven()) answer_proven(request);
    report_unproven();
  }

  // Each request left unproven is logged (through the limiter) and told to the pairing status.
  void report_unproven() {
    for (const auto& unproven : proofs_.take_unproven()) {
      const auto& peer = unproven.request.peer;
      const std::string source = unproven.request.sender.ip_text();
      const auto words = unproven_words(unproven.reason, peer.quic_port);
      if (const auto pass = lines_.admit(source, "unproven pair request", clock_.monotonic()))
        log::get(log::kLib)->info("pair request from {} name={} not proven: {}{}", source, escaped_text(peer.name),
                                  words.text, pass->suffix());
      // Called for each request, outside the limiter's check, so the pairing status hears of those
      // whose log line was suppressed.
      if (shared_.note_unproven) shared_.note_unproven({source, peer.name, words.kind, peer.quic_port});
    }
  }

  void answer_proven(const PairRequestToProve& request) {
    // Copied afresh because the request may have waited for its handshake while the layout
    // changed.
    const layout::LayoutState layout = shared_.layout.copy();
    // The handler has the last word: on false no window is shown and no challenge is sent.
    if (!shared_.handle_pair_request(layout, request.peer, request.sender.ip_text())) return;
    if (shared_.show_main_window) shared_.show_main_window();
    (void)send_discovery_packet(context_.socket, "pair-challenge", current_local_peer(layout), request.sender, clock_);
  }

  // Must stay the first member: shared_ refers into it, and clock_, prover_ and proofs_ are
  // initialized from it in declaration order.
  ResponderContext context_;
  ResponderShared& shared_;
  const platform::Clock& clock_;
  std::shared_ptr<HandshakeProver> prover_;
  // Its initializer dereferences prover_, so it has to be declared after it.
  PairRequestProofs proofs_;
  LogLimiter lines_;  // the lines that probes, announcements and pair requests cause
  // No real time-out equals -1, so the first pass sets the socket's time-out.
  int read_timeout_ms_ = -1;
  std::array<std::uint8_t, 4096> buffer_{};
  platform::Clock::Monotonic last_announce_{};
  AdvertisedFlags seen_flags_;
  NameResolver resolver_;
  // Keys come from layout entries, not from ids that peers send, so strangers cannot make it grow.
  std::map<std::string, platform::Clock::Monotonic> next_prewarm_;  // by saved device or controller id
  std::map<std::string, std::set<std::string>> ids_by_source_;      // this announce interval's
};

}  // namespace

void run_discovery_responder(ResponderContext context) { Responder(std::move(context)).run(); }

bool is_peer_recorded(const layout::LayoutState& layout, const LanPeer& peer) {
  // A peer asking to be paired is judged by this machine's role alone; its cluster id is not
  // looked at.
  if (peer.pairing_required) return layout.machineRole == "server";
  const std::string cluster = layout::trim_text(layout.clusterId);
  // Two machines without a cluster both have an empty id, so an empty one must match nobody.
  return !cluster.empty() && cluster == peer.cluster_id;
}

namespace {

// A peer that claims a paired controller's identity: it names the controller's id, or its name makes
// the controller's id.
bool claims_controller(const layout::PairedController& controller, const LanPeer& peer) {
  // The blank check stops a peer without an id from matching a controller whose id is blank too.
  return (!layout::is_blank(peer.id) && peer.id == controller.id) || controller.id == peer_device_id(peer);
}

// The controller's stored key is what proves it: a peer that claims a controller with another key
// is that controller's impostor.
bool claims_controller_with_another_key(const layout::LayoutState& layout, const LanPeer& peer) {
  return std::any_of(layout.pairedControllers.begin(), layout.pairedControllers.end(),
                     [&](const layout::PairedController& controller) {
                       // A controller without a stored key has nothing to contradict, so it never
                       // marks a peer as an impostor.
                       return !layout::is_blank(controller.transportPublicKey) && claims_controller(controller, peer) &&
                              peer.transport_public_key != controller.transportPublicKey;
                     });
}

}  // namespace

// The order matters. A server answers a peer that asks for pairing before any other test, and a
// client turns away a controller's impostor before a matching cluster id could let it through.
// Beyond those, a shared cluster suffices; failing that, only a client goes on to look at
// controllers.
bool is_peer_authorized(const layout::LayoutState& layout, const LanPeer& peer) {
  if (peer.pairing_required && layout.machineRole == "server") return true;
  if (layout.machineRole == "client" && claims_controller_with_another_key(layout, peer)) return false;
  if (!peer.pairing_required) {
    const std::string cluster = layout::trim_text(layout.clusterId);
    if (!cluster.empty() && cluster == peer.cluster_id) return true;
  }
  if (layout.machineRole != "client") return false;
  // A client with no controller yet answers any server, so the two can find each other before
  // pairing.
  if (layout.pairedControllers.empty()) return peer.machine_role == "server";
  for (const auto& controller : layout.pairedControllers) {
    if (controller_matches_peer(controller, peer)) return true;
  }
  return false;
}

// The first saved device with the peer's id and a stored key decides. If device "a" holds key K1,
// a peer "a" with K1 is recorded_keyed and one with K2 is refused; if "a" has no key stored, the
// peer is just recorded.
PeerAdmission admit_discovered_peer(const layout::LayoutState& layout, const LanPeer& peer) {
  if (!is_peer_recorded(layout, peer)) return PeerAdmission::refused;
  const std::string id = peer_device_id(peer);
  for (const auto& device : layout.devices) {
    if (device.role == "local" || device.id != id || layout::is_blank(device.transportPublicKey)) continue;
    return device.transportPublicKey == peer.transport_public_key ? PeerAdmission::recorded_keyed
                                                                  : PeerAdmission::refused;
  }
  return PeerAdmission::recorded;
}

std::optional<KeyedEntry> keyed_entry_for(const layout::LayoutState& layout, const LanPeer& peer) {
  // Without this, a peer that sends no key would match the first device that has none stored.
  if (layout::is_blank(peer.transport_public_key)) return std::nullopt;
  for (const auto& device : layout.devices) {
    // Matches by key alone, whatever id the peer gives. Devices are searched before controllers,
    // so a key held by both yields the device.
    if (device.role == "local" || device.transportPublicKey != peer.transport_public_key) continue;
    return KeyedEntry{device.id, device.transportPublicKey, at_device_address(device, peer),
                      layout::trim_text(device.host) == peer.ip};
  }
  for (const auto& controller : layout.pairedControllers) {
    if (controller.transportPublicKey != peer.transport_public_key) continue;
    const bool from_stored_ip = layout::trim_text(controller.ip) == peer.ip;
    // A controller is compared by ip only, so both flags carry the same answer.
    return KeyedEntry{controller.id, controller.transportPublicKey, from_stored_ip, from_stored_ip};
  }
  return std::nullopt;
}

bool unproven_move(const layout::LayoutState& layout, const LanPeer& peer, const AddressProof& proven) {
  const auto entry = keyed_entry_for(layout, peer);
  // A key that no entry holds is no move and gives false. An empty proof function counts as no
  // proof.
  return entry && !entry->from_stored_ip && !(proven && proven(peer, entry->key));
}

std::optional<KeyedEntry> prewarm_target(const layout::LayoutState& layout, const LanPeer& peer) {
  if (peer.quic_port == 0 || peer.protocol_version != 1) return std::nullopt;
  auto entry = keyed_entry_for(layout, peer);
  // A peer that takes no input is worth a connection only while its announced address differs from
  // the stored one; one that takes input always qualifies.
  if (!entry || (!peer.input_ready && entry->at_stored_address)) return std::nullopt;
  return entry;
}

namespace {

// Prewarming and the proof check both build the peer here, so the check asks about the very
// connection the prewarm opened.
transport::TransportPeer announced_transport_peer(const LanPeer& peer, const std::string& key) {
  return transport::TransportPeer{peer.ip + ":" + std::to_string(peer.quic_port), key, peer.protocol_version};
}

}  // namespace

void prewarm_peer_connection(const transport::QuicTransportHandle& handle, const LanPeer& peer, const std::string& key) {
  if (layout::is_blank(key) || peer.quic_port == 0) return;
  (void)transport::send_datagram_payload(handle, announced_transport_peer(peer, key), {});
}

bool peer_address_proven(const transport::QuicTransportHandle& handle, const LanPeer& peer, const std::string& key) {
  return !layout::is_blank(key) && peer.quic_port != 0 &&
         transport::has_open_connection(handle, announced_transport_peer(peer, key));
}

AddressProof address_proof(const transport::QuicTransportHandle& handle) {
  // Captures the handle by value, so the function does not depend on the caller's reference
  // staying alive.
  return [handle](const LanPeer& peer, const std::string& key) { return peer_address_proven(handle, peer, key); };
}

}  // namespace velto::discovery
