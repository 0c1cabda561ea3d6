#include "quic_transport/service.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <map>
#include <optional>
#include <tuple>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "common/log.hpp"
#include "quic_transport/endpoint.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/net_address.hpp"
#include "quic_transport/pending_datagrams.hpp"

namespace velto::transport {
namespace {

// After a stream message at least this long, freed memory goes back to the system.
constexpr std::size_t kTrimAfterMessageBytes = 1u << 20;

void name_thread(const char* name) {
  // Linux allows 15 characters and refuses longer names rather than cutting them.
  std::string cut = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kQuicTransport); }

constexpr auto kLinkWatchPeriod = std::chrono::milliseconds(250);
constexpr auto kLinkKept = std::chrono::seconds(60);  // a peer's record once nothing is stored for it
// Datagrams held this long behind a full congestion window that nothing will clear end the
// connection.
constexpr auto kStallLimit = std::chrono::milliseconds(500);
// Pointer moves older than this are not carried over to the next connection: later ones took
// their place.
constexpr auto kCarriedMoveAge = std::chrono::milliseconds(1'000);
// Handshakes of proofs under way at once, at most.
constexpr std::size_t kMaxProofHandshakes = 64;

// The peer's address, with the connection that its traffic came on.
PeerSocketAddress source_of(const QuicConnection& conn) {
  PeerSocketAddress from = conn.remote().to_peer();
  from.connection = conn.id();
  return from;
}

}  // namespace

bool ServiceCore::on_own_thread() {
  std::lock_guard lock(own_threads_mutex);
  auto me = std::this_thread::get_id();
  for (auto id : own_threads) {
    if (id == me) return true;
  }
  return false;
}

// Lives on the network thread; every member is touched with the loop's turn only (see NetLoop).
class TransportService final : public ConnectionListener {
 public:
  TransportService(std::shared_ptr<ServiceCore> core, std::shared_ptr<PeerHealth> health,
                   DatagramHandler datagram_handler, StreamHandler stream_handler)
      : core_(std::move(core)),
        settings_(core_->settings),
        health_(std::move(health)),
        datagram_handler_(std::move(datagram_handler)),
        stream_handler_(std::move(stream_handler)) {}

  void attach(QuicEndpoint* endpoint) { endpoint_ = endpoint; }

  // Sends the datagram at once on the peer's open connection, or, when `may_wait`, has it wait for
  // a connection (or drops it) as the send rules say. Without `may_wait`, a datagram that cannot go
  // at once (a connection being made, datagrams carried over still waiting for one, none at all)
  // is left as it is and false returned.
  bool handle_datagram(const TransportPeer& peer, Payload& payload, DatagramTraits traits, bool may_wait);
  void handle_stream(TransportPeer peer, Payload payload, std::shared_ptr<std::promise<Status>> reply);
  void handle_shutdown();
  void handle_proof(std::uint64_t id, const TransportPeer& peer, std::chrono::milliseconds give_up);
  // Ends a proof as `state`; its handshake is closed when it answered, else abandoned unheard.
  void settle_proof(std::uint64_t id, ProofState state);

  void on_connected(QuicConnection& conn) override;
  void on_closed(QuicConnection& conn, const std::string& reason) override;
  void on_datagram(QuicConnection& conn, Payload payload) override;
  void on_stream_message(QuicConnection& conn, std::int64_t stream_id, Payload payload,
                         BudgetCharge charge) override;
  void on_stream_refused(QuicConnection& conn, const std::string& cause) override;
  void on_stream_delivered(QuicConnection& conn, std::int64_t stream_id) override;
  void on_stream_answer(QuicConnection& conn, std::int64_t stream_id, Result<Payload> answer) override;
  void on_unreachable(QuicConnection& conn) override;

 private:
  using MapKey = std::pair<std::string, std::string>;  // (transportPublicKey, socket address text)
  struct MapEntry {
    std::uint64_t conn_id = 0;
    bool placeholder = false;
    // A placeholder's datagrams, waiting for the connection; on an open one, those carried over
    // from its predecessor while they wait for a datagram that identifies this machine.
    std::optional<PendingDatagrams> pending;
    TransportPeer peer;
  };
  struct StreamSend {
    TransportPeer peer;
    MapKey key;
    std::shared_ptr<std::promise<Status>> reply;
    std::shared_ptr<const Payload> payload;
    std::uint64_t conn_id = 0;
    std::int64_t stream_id = -1;
    bool delivered = false;
    std::unique_ptr<LoopTimer> deadline;
    std::unique_ptr<LoopTimer> ack_timer;
  };
  struct ConnectAttempt {
    TransportPeer peer;
    MapKey key;
    std::string address_text;
    std::optional<std::uint64_t> send_id;
    std::unique_ptr<LoopTimer> timer;
  };

  Status start_connect(const TransportPeer& peer, const MapKey& key, const SockAddr& address,
                       std::optional<std::uint64_t> send_id);
  // Opens a connection that datagrams wait for; false when none was started.
  bool connect_for_datagrams(const TransportPeer& peer, const MapKey& key, const SockAddr& address);
  void attempt_failed(std::uint64_t conn_id, const std::string& error);
  void begin_stream(std::uint64_t send_id, QuicConnection& conn);
  // connection_failed: the failure was the connection's, which is then no longer stored.
  void finish(std::uint64_t send_id, Status result, bool connection_failed = true);
  std::optional<std::uint64_t> send_of(std::uint64_t conn_id, std::int64_t stream_id) const;
  void close_if_unused(std::uint64_t conn_id);
  void hold_for_connection(MapEntry& entry, Payload payload, DatagramTraits traits);
  void send_pending(QuicConnection& conn, const TransportPeer& peer, MapEntry& entry);
  void carry_over(const MapKey& key, const TransportPeer& peer, std::optional<PendingDatagrams> pending,
                  std::vector<QueuedDatagram> unsent);
  std::size_t outgoing_kept() const;
  void note_outgoing();
  void publish_open();
  void watch_links();
  void mark_ended_by_peer(std::uint64_t conn_id);
  // A timer of the network loop that calls `fire` once, after `after`.
  std::unique_ptr<LoopTimer> timer_after(std::chrono::nanoseconds after, std::function<void()> fire) {
    auto timer = std::make_unique<LoopTimer>(core_->loop());
    timer->arm_after(after, std::move(fire));
    return timer;
  }

  std::shared_ptr<ServiceCore> core_;
  const TransportSettings& settings_;
  std::shared_ptr<PeerHealth> health_;
  DatagramHandler datagram_handler_;
  StreamHandler stream_handler_;
  QuicEndpoint* endpoint_ = nullptr;
  bool shutting_down_ = false;
  std::map<MapKey, MapEntry> connections_;
  std::map<std::uint64_t, StreamSend> sends_;
  std::uint64_t next_send_id_ = 1;
  std::map<std::uint64_t, ConnectAttempt> attempts_;
  // Per incoming connection: the strand its datagrams and its end are handled on, and how many of
  // its datagrams wait there (the fast path waits while any do).
  struct DatagramLane {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<std::atomic<std::size_t>> waiting = std::make_shared<std::atomic<std::size_t>>(0);
  };
  std::map<std::uint64_t, DatagramLane> lanes_;
  std::map<std::uint64_t, bool> incoming_open_;  // incoming connection id -> handshake completed
  struct LinkRecord {
    ServiceCore::OutgoingLink link;  // as published, but for its open id (set at publishing)
    bool trying = false;             // attempts are under way or failed since the last connection
  };
  std::map<MapKey, LinkRecord> links_;
  std::unique_ptr<LoopTimer> link_watch_;
  struct ProofHandshake {
    std::uint64_t conn_id = 0;
    std::unique_ptr<LoopTimer> timer;
  };
  std::map<std::uint64_t, ProofHandshake> proofs_;  // by proof id
  std::map<std::uint64_t, std::uint64_t> proof_of_connection_;
  // Open connections an ICMP answer said closed, by id: the wait for a packet from the peer.
  std::map<std::uint64_t, std::unique_ptr<LoopTimer>> unreachable_checks_;
  // Publishes a proof's state, unless it was abandoned (and so forgotten) meanwhile.
  void publish_proof(std::uint64_t id, ProofState state);
};

void TransportService::hold_for_connection(MapEntry& entry, Payload payload, DatagramTraits traits) {
  if (payload.empty()) return;  // an empty datagram only asks for the connection
  if (!entry.pending) entry.pending.emplace(settings_.max_pending_datagrams, settings_.pending_datagram_wait);
  const std::size_t before = entry.pending->dropped();
  entry.pending->push(std::move(payload), traits, std::chrono::steady_clock::now());
  core_->counters->pending_datagrams_dropped += entry.pending->dropped() - before;
}

void TransportService::send_pending(QuicConnection& conn, const TransportPeer& peer, MapEntry& entry) {
  if (!entry.pending) return;
  const std::size_t before = entry.pending->dropped();
  const bool ready = entry.pending->ready(std::chrono::steady_clock::now());
  auto waiting = entry.pending->take(std::chrono::steady_clock::now());
  core_->counters->pending_datagrams_dropped += entry.pending->dropped() - before;
  if (!ready) return;
  // A send may end the connection and the entry with it.
  entry.pending.reset();
  for (auto& d : waiting) {
    Status sent = conn.send_datagram(std::move(d.payload), d.traits);
    if (!sent) {
      health_->record_send_failure(peer.address, sent.error());
      return;
    }
  }
}

bool TransportService::handle_datagram(const TransportPeer& peer, Payload& payload, DatagramTraits traits,
                                       bool may_wait) {
  if (shutting_down_) return true;
  auto resolved = resolve_peer_address(peer);
  if (!resolved) {
    health_->record_send_failure(peer.address, resolved.error());
    return true;
  }
  MapKey key{resolved->transport_public_key, resolved->address.to_string()};
  auto it = connections_.find(key);
  QuicConnection* conn = it == connections_.end() || it->second.placeholder ? nullptr : endpoint_->find(it->second.conn_id);
  if (conn != nullptr && !conn->is_open()) conn = nullptr;
  // Carried datagrams wait for the identity on an open connection; a placeholder is a connection
  // attempt under way.
  const bool at_once = conn != nullptr && !it->second.pending;
  if (!at_once && !may_wait) return false;
  if (at_once) {
    Status sent = conn->send_datagram(std::move(payload), traits);
    if (sent) {
      health_->record_send_success(peer.address);
      if (conn->has_queued_datagrams()) watch_links();
      return true;
    }
    std::uint64_t conn_id = it->second.conn_id;
    connections_.erase(it);
    publish_open();
    health_->record_send_failure(peer.address, sent.error());
    close_if_unused(conn_id);
    return true;
  }
  if (it != connections_.end()) {
    if (it->second.placeholder || conn != nullptr) {
      hold_for_connection(it->second, std::move(payload), traits);
      if (conn != nullptr) {
        send_pending(*conn, peer, it->second);
        watch_links();
      }
      return true;
    }
    connections_.erase(it);
  }
  if (health_->is_peer_muted(peer.address)) return true;
  if (!connect_for_datagrams(peer, key, resolved->address)) return true;
  hold_for_connection(connections_[key], std::move(payload), traits);
  return true;
}

bool TransportService::connect_for_datagrams(const TransportPeer& peer, const MapKey& key, const SockAddr& address) {
  // Past either cap nothing is attempted; that says nothing about the peer's health.
  if (outgoing_kept() >= settings_.max_outgoing_connections || attempts_.size() >= settings_.max_connect_attempts) {
    ++core_->counters->connect_attempts_refused;
    return false;
  }
  Status started = start_connect(peer, key, address, std::nullopt);
  if (!started) {
    health_->record_send_failure(peer.address, started.error());
    return false;
  }
  return true;
}

void TransportService::handle_stream(TransportPeer peer, Payload payload,
                                     std::shared_ptr<std::promise<Status>> reply) {
  if (shutting_down_) {
    reply->set_value(fail("QUIC transport is stopped"));
    return;
  }
  if (sends_.size() >= settings_.max_streams_in_flight) {
    reply->set_value(fail("QUIC stream queue is full (" + std::to_string(settings_.max_streams_in_flight) +
                          " in flight)"));
    return;
  }
  auto resolved = resolve_peer_address(peer);
  if (!resolved) {
    logger()->warn("QUIC stream send failed: {}", resolved.error());
    reply->set_value(resolved.failure());
    return;
  }
  std::uint64_t send_id = next_send_id_++;
  StreamSend& send = sends_[send_id];
  send.peer = peer;
  send.key = MapKey{resolved->transport_public_key, resolved->address.to_string()};
  send.reply = std::move(reply);
  send.payload = std::make_shared<const Payload>(std::move(payload));
  // The caller stops waiting after this long; the send ends with it and frees its permit, even
  // when a peer withholds flow-control credit.
  send.deadline = timer_after(settings_.stream_send_timeout,
                              [this, send_id] { finish(send_id, fail("QUIC stream send timed out")); });
  auto it = connections_.find(send.key);
  if (it != connections_.end() && !it->second.placeholder) {
    QuicConnection* conn = endpoint_->find(it->second.conn_id);
    if (conn != nullptr && conn->is_open()) {
      begin_stream(send_id, *conn);
      return;
    }
  }
  Status started = start_connect(peer, send.key, resolved->address, send_id);
  if (!started) {
    health_->record_send_failure(peer.address, started.error());
    finish(send_id, started);
  }
}

Status TransportService::start_connect(const TransportPeer& peer, const MapKey& key, const SockAddr& address,
                                       std::optional<std::uint64_t> send_id) {
  if (peer.protocolVersion != 1) {
    return fail("unsupported peer transport protocol version " + std::to_string(peer.protocolVersion));
  }
  auto pinned = decode_base64(peer.transportPublicKey);
  if (!pinned) return fail("invalid peer transport public key: " + pinned.error());
  TransportCounters& counters = *core_->counters;
  if (attempts_.size() >= settings_.max_connect_attempts) {
    ++counters.connect_attempts_refused;
    return fail("failed to start QUIC connection to " + address.to_string() + ": too many connection attempts (" +
                std::to_string(settings_.max_connect_attempts) + " under way)");
  }
  auto conn = endpoint_->connect(address, std::move(pinned).value());
  if (!conn) return fail("failed to start QUIC connection to " + address.to_string() + ": " + conn.error());
  std::uint64_t conn_id = (*conn)->id();
  ConnectAttempt& attempt = attempts_[conn_id];
  attempt.peer = peer;
  attempt.key = key;
  attempt.address_text = address.to_string();
  attempt.send_id = send_id;
  attempt.timer = timer_after(settings_.connect_timeout, [this, conn_id, text = attempt.address_text] {
    attempt_failed(conn_id, "QUIC connection to " + text + " timed out");
  });
  // The first attempt to reach the peer since it was last connected starts its silence anew. A
  // peer that closed, reset or refused stays gone until a connection to it opens again: the next
  // attempt, made at once by the next datagram, must not hide that from the capture.
  LinkRecord& record = links_[key];
  if (!record.trying) record = LinkRecord{{0, std::chrono::steady_clock::now(), record.link.ended_by_peer, nullptr}, true};
  if (send_id) {
    sends_[*send_id].conn_id = conn_id;
  } else {
    connections_[key] = MapEntry{conn_id, true, std::nullopt, peer};
  }
  ++counters.connect_attempts;
  if (attempts_.size() > counters.connect_attempts_peak) counters.connect_attempts_peak = attempts_.size();
  note_outgoing();
  return success();
}

std::size_t TransportService::outgoing_kept() const {
  std::size_t placeholders_or_open = connections_.size();
  for (const auto& [id, attempt] : attempts_) {
    if (attempt.send_id) ++placeholders_or_open;  // stream sends' attempts hold no map entry yet
  }
  return placeholders_or_open;
}

void TransportService::note_outgoing() {
  std::size_t kept = outgoing_kept();
  if (kept > core_->counters->outgoing_peak) core_->counters->outgoing_peak = kept;
  publish_open();
}

void TransportService::publish_open() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(links_, [&](const auto& link) {
    return !connections_.contains(link.first) && now - link.second.link.last_heard() > kLinkKept;
  });
  std::map<MapKey, ServiceCore::OutgoingLink> published;
  for (const auto& [key, record] : links_) published[key] = record.link;
  for (const auto& [key, entry] : connections_) {
    if (entry.placeholder) continue;
    auto& link = published[key];
    link.open_id = entry.conn_id;
    if (QuicConnection* conn = endpoint_->find(entry.conn_id)) link.live = conn->heard();
  }
  core_->outgoing_links.set(std::move(published));
  watch_links();
}

void TransportService::watch_links() {
  if (link_watch_ || shutting_down_) return;
  // Only a connection with datagrams held back by its congestion window can stall; while none
  // has any, the watch sleeps (what peers were last heard from is published live).
  const bool held = std::any_of(connections_.begin(), connections_.end(), [this](const auto& e) {
    if (e.second.placeholder) return false;
    const QuicConnection* conn = endpoint_->find(e.second.conn_id);
    return conn != nullptr && conn->is_open() && conn->has_queued_datagrams();
  });
  if (!held) return;
  link_watch_ = timer_after(kLinkWatchPeriod, [this] {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> stalled;
    for (const auto& [key, entry] : connections_) {
      if (entry.placeholder) continue;
      if (QuicConnection* conn = endpoint_->find(entry.conn_id)) {
        if (conn->send_stalled(now, kStallLimit)) stalled.push_back(entry.conn_id);
      }
    }
    link_watch_.reset();
    // A connection that can never send again is a failed one: the next datagram opens another,
    // which carries what is sent from then on once the link is back.
    for (std::uint64_t id : stalled) {
      if (QuicConnection* conn = endpoint_->find(id)) {
        logger()->info("QUIC connection to {} stalled: nothing sent is acknowledged; closing it, the next datagram "
                       "opens a new one",
                       conn->remote().to_string());
        conn->close("stalled");
      }
    }
    publish_open();
  });
}

void TransportService::mark_ended_by_peer(std::uint64_t conn_id) {
  for (const auto& [key, entry] : connections_) {
    if (entry.conn_id == conn_id) links_[key].link.ended_by_peer = true;
  }
  for (const auto& [id, attempt] : attempts_) {
    if (id == conn_id) links_[attempt.key].link.ended_by_peer = true;
  }
  publish_open();  // the capture reads what is published, and must see the peer gone now
}

void TransportService::publish_proof(std::uint64_t id, ProofState state) {
  core_->proofs.update([&](std::map<std::uint64_t, ProofState>& proofs) {
    if (auto found = proofs.find(id); found != proofs.end()) found->second = state;
  });
}

void TransportService::handle_proof(std::uint64_t id, const TransportPeer& peer, std::chrono::milliseconds give_up) {
  auto resolved = resolve_peer_address(peer);
  if (shutting_down_ || !resolved) {
    publish_proof(id, ProofState::failed);
    return;
  }
  const MapKey key{resolved->transport_public_key, resolved->address.to_string()};
  if (auto open = connections_.find(key); open != connections_.end() && !open->second.placeholder) {
    if (QuicConnection* conn = endpoint_->find(open->second.conn_id); conn != nullptr && conn->is_open()) {
      publish_proof(id, ProofState::proven);
      return;
    }
  }
  auto pinned = decode_base64(peer.transportPublicKey);
  if (!pinned || proofs_.size() >= kMaxProofHandshakes) {
    publish_proof(id, ProofState::failed);
    return;
  }
  auto conn = endpoint_->connect(resolved->address, std::move(pinned).value());
  if (!conn) {
    publish_proof(id, ProofState::failed);
    return;
  }
  const std::uint64_t conn_id = (*conn)->id();
  proof_of_connection_[conn_id] = id;
  proofs_[id] = ProofHandshake{conn_id, timer_after(give_up, [this, id] { settle_proof(id, ProofState::failed); })};
}

void TransportService::settle_proof(std::uint64_t id, ProofState state) {
  auto found = proofs_.find(id);
  if (found == proofs_.end()) return;
  ProofHandshake proof = std::move(found->second);
  proofs_.erase(found);
  proof_of_connection_.erase(proof.conn_id);
  if (proof.timer) proof.timer->cancel();
  publish_proof(id, state);
  if (QuicConnection* conn = endpoint_->find(proof.conn_id)) {
    // A peer that answered is told the connection is done with; one that never did hears nothing.
    if (conn->is_open()) {
      conn->close("proven");
    } else {
      conn->abandon_handshake("no answer");
    }
  }
}

void TransportService::on_unreachable(QuicConnection& conn) {
  if (auto proof = proof_of_connection_.find(conn.id()); proof != proof_of_connection_.end()) {
    settle_proof(proof->second, ProofState::failed);
    return;
  }
  if (conn.role() != QuicConnection::Role::outgoing) return;
  if (conn.state() != QuicConnection::State::open && conn.state() != QuicConnection::State::handshaking) return;
  const std::uint64_t id = conn.id();
  auto attempt = attempts_.find(id);
  if (attempt != attempts_.end()) {
    mark_ended_by_peer(id);
    attempt_failed(id, "failed to connect QUIC to " + attempt->second.address_text + ": port unreachable");
    return;
  }
  // Any host that knows the two addresses can forge the ICMP answer: a peer that still answers
  // keeps its connection. A peer whose port closed answers nothing, so once what was in flight had
  // time to be acknowledged without a packet from it, it is gone; with nothing in flight no answer
  // can be awaited, and a real answer comes again after the next packet sent.
  if (!conn.awaits_acknowledgement() || unreachable_checks_.contains(id)) return;
  const auto heard = conn.last_activity();
  unreachable_checks_[id] = timer_after(conn.answer_wait(), [this, id, heard] {
    unreachable_checks_.erase(id);
    QuicConnection* open = endpoint_->find(id);
    if (open == nullptr || !open->is_open() || open->last_activity() > heard) return;
    mark_ended_by_peer(id);
    logger()->debug("QUIC peer {} port unreachable", open->remote().to_string());
    open->close("peer unreachable");
  });
}

void TransportService::attempt_failed(std::uint64_t conn_id, const std::string& error) {
  auto it = attempts_.find(conn_id);
  if (it == attempts_.end()) return;
  ConnectAttempt attempt = std::move(it->second);
  attempts_.erase(it);
  auto entry = connections_.find(attempt.key);
  if (entry != connections_.end() && entry->second.conn_id == conn_id) connections_.erase(entry);
  publish_open();
  health_->record_send_failure(attempt.peer.address, error);
  if (attempt.send_id) finish(*attempt.send_id, fail(error));
  if (QuicConnection* conn = endpoint_->find(conn_id)) conn->close("connect timed out");
}

void TransportService::on_connected(QuicConnection& conn) {
  if (auto proof = proof_of_connection_.find(conn.id()); proof != proof_of_connection_.end()) {
    settle_proof(proof->second, ProofState::proven);
    return;
  }
  if (conn.role() == QuicConnection::Role::incoming) {
    logger()->debug("QUIC incoming connection from {} open", conn.remote().to_string());
    incoming_open_[conn.id()] = true;
    return;
  }
  auto it = attempts_.find(conn.id());
  if (it == attempts_.end()) return;
  logger()->debug("QUIC connection to {} open", conn.remote().to_string());
  ConnectAttempt attempt = std::move(it->second);
  attempts_.erase(it);
  // What waited for a placeholder goes out on whichever connection to the key opens first.
  MapEntry& entry = connections_[attempt.key];
  std::optional<PendingDatagrams> pending = entry.placeholder ? std::move(entry.pending) : std::nullopt;
  entry = MapEntry{conn.id(), false, std::move(pending), attempt.peer};
  links_[attempt.key] = LinkRecord{{0, std::chrono::steady_clock::now(), false, conn.heard()}, false};
  note_outgoing();
  health_->record_send_success(attempt.peer.address);
  send_pending(conn, attempt.peer, entry);
  watch_links();
  if (attempt.send_id && sends_.contains(*attempt.send_id)) begin_stream(*attempt.send_id, conn);
}

void TransportService::on_closed(QuicConnection& conn, const std::string& reason) {
  std::uint64_t id = conn.id();
  if (auto proof = proof_of_connection_.find(id); proof != proof_of_connection_.end()) {
    settle_proof(proof->second, ProofState::failed);
    return;
  }
  if (conn.role() == QuicConnection::Role::incoming) {
    std::string from = conn.remote().to_string();
    auto open = incoming_open_.find(id);
    if (open == incoming_open_.end()) {
      // The kind is fixed: the reason may be the peer's own text.
      if (const auto pass = endpoint_->rejections().admit(conn.remote().to_peer().ip, "incoming connection failed",
                                                          std::chrono::steady_clock::now()))
        logger()->warn("QUIC incoming connection failed from {}: {}{}", from, reason, pass->suffix());
    } else {
      if (const auto pass = endpoint_->rejections().admit(conn.remote().to_peer().ip, "incoming connection ended",
                                                          std::chrono::steady_clock::now(), spdlog::level::debug)) {
        logger()->debug("QUIC stream reader stopped for {}: {}{}", from, reason, pass->suffix());
        logger()->debug("QUIC datagram reader stopped for {}: {}", from, reason);
      }
      incoming_open_.erase(open);
      if (settings_.connection_lost) {
        // On the connection's strand, so that it follows the connection's last datagram.
        auto lane = lanes_.find(id);
        auto tell = [lost = settings_.connection_lost, peer = source_of(conn)] { lost(peer); };
        if (lane != lanes_.end())
          asio::post(lane->second.strand, std::move(tell));
        else
          asio::post(core_->worker_io, std::move(tell));
      }
    }
    lanes_.erase(id);
    return;
  }
  if (attempts_.contains(id)) {
    attempt_failed(id, "failed to connect QUIC to " + attempts_[id].address_text + ": " + reason);
    return;
  }
  logger()->debug("QUIC connection to {} ended: {}", conn.remote().to_string(), reason);
  // Draining: the peer closed the connection or reset it.
  if (conn.state() == QuicConnection::State::draining) mark_ended_by_peer(id);
  // What never left on it goes to the next connection to the same peer.
  std::optional<std::pair<MapKey, MapEntry>> carried;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.conn_id != id) {
      ++it;
      continue;
    }
    links_[it->first].trying = false;
    if (!it->second.placeholder) carried.emplace(it->first, std::move(it->second));
    it = connections_.erase(it);
  }
  std::vector<QueuedDatagram> unsent = conn.take_unsent_datagrams();
  publish_open();
  std::vector<std::uint64_t> affected;
  for (const auto& [send_id, send] : sends_) {
    if (send.conn_id == id && send.stream_id >= 0) affected.push_back(send_id);
  }
  for (std::uint64_t send_id : affected) {
    bool delivered = sends_[send_id].delivered;
    finish(send_id, fail((delivered ? "failed to read QUIC stream ack: " : "failed to write QUIC stream: ") + reason));
  }
  if (carried && !shutting_down_)
    carry_over(carried->first, carried->second.peer, std::move(carried->second.pending), std::move(unsent));
}

// The next connection opens at once, and the carried datagrams wait for it. The receiver
// authorises each connection by the identity it reads on it, so they go out only behind the
// sender's next identifying datagram (the sender stamps the first it sends on a new connection).
void TransportService::carry_over(const MapKey& key, const TransportPeer& peer, std::optional<PendingDatagrams> pending,
                                  std::vector<QueuedDatagram> unsent) {
  if (unsent.empty() && (!pending || pending->size() == 0)) return;
  if (!pending) pending.emplace(settings_.max_pending_datagrams, settings_.pending_datagram_wait);
  const auto now = std::chrono::steady_clock::now();
  const std::size_t before = pending->dropped();
  pending->carry(std::move(unsent), now, kCarriedMoveAge);
  core_->counters->pending_datagrams_dropped += pending->dropped() - before;
  if (pending->size() == 0 || connections_.contains(key) || health_->is_peer_muted(peer.address)) {
    core_->counters->pending_datagrams_dropped += pending->size();
    return;
  }
  auto resolved = resolve_peer_address(peer);
  if (!resolved) health_->record_send_failure(peer.address, resolved.error());
  if (!resolved || !connect_for_datagrams(peer, key, resolved->address)) {
    core_->counters->pending_datagrams_dropped += pending->size();
    return;
  }
  connections_[key].pending = std::move(pending);
}

void TransportService::begin_stream(std::uint64_t send_id, QuicConnection& conn) {
  StreamSend& send = sends_[send_id];
  send.conn_id = conn.id();
  auto sid = conn.open_stream(send.payload);
  if (!sid) {
    finish(send_id, sid.failure());
    return;
  }
  // open_stream may already have reported the end of this send.
  auto it = sends_.find(send_id);
  if (it != sends_.end() && it->second.stream_id < 0) it->second.stream_id = *sid;
}

std::optional<std::uint64_t> TransportService::send_of(std::uint64_t conn_id, std::int64_t stream_id) const {
  for (const auto& [send_id, send] : sends_) {
    if (send.conn_id == conn_id && send.stream_id == stream_id) return send_id;
  }
  return std::nullopt;
}

void TransportService::on_stream_delivered(QuicConnection& conn, std::int64_t stream_id) {
  auto send_id = send_of(conn.id(), stream_id);
  if (!send_id) return;
  StreamSend& send = sends_[*send_id];
  send.delivered = true;
  send.ack_timer = timer_after(settings_.ack_timeout, [this, id = *send_id] { finish(id, fail("QUIC stream ack timed out")); });
}

void TransportService::on_stream_answer(QuicConnection& conn, std::int64_t stream_id, Result<Payload> answer) {
  auto send_id = send_of(conn.id(), stream_id);
  if (!send_id) return;
  // A refusal is the peer's answer about this message: the connection that carried it stays.
  if (answer) {
    finish(*send_id, check_stream_ack(*answer), /*connection_failed=*/false);
  } else {
    finish(*send_id, answer.failure());
  }
}

void TransportService::finish(std::uint64_t send_id, Status result, bool connection_failed) {
  auto it = sends_.find(send_id);
  if (it == sends_.end()) return;
  StreamSend send = std::move(it->second);
  sends_.erase(it);
  if (send.deadline) send.deadline->cancel();
  if (send.ack_timer) send.ack_timer->cancel();
  QuicConnection* conn = send.conn_id != 0 ? endpoint_->find(send.conn_id) : nullptr;
  if (!result) {
    logger()->warn("QUIC stream send failed: {}", result.error());
    if (send.stream_id >= 0 && connection_failed) {
      // A failure after the connection was obtained: the next send opens a new connection.
      auto entry = connections_.find(send.key);
      if (entry != connections_.end() && entry->second.conn_id == send.conn_id) connections_.erase(entry);
      publish_open();
    }
    if (send.stream_id >= 0 && conn != nullptr) conn->abandon_stream(send.stream_id);
  }
  send.reply->set_value(std::move(result));
  if (send.stream_id >= 0) close_if_unused(send.conn_id);
}

void TransportService::close_if_unused(std::uint64_t conn_id) {
  QuicConnection* conn = endpoint_->find(conn_id);
  if (conn == nullptr || conn->role() != QuicConnection::Role::outgoing || !conn->is_open()) return;
  for (const auto& [key, entry] : connections_) {
    if (entry.conn_id == conn_id) return;
  }
  for (const auto& [id, send] : sends_) {
    if (send.conn_id == conn_id) return;
  }
  conn->close("");
}

void TransportService::on_datagram(QuicConnection& conn, Payload payload) {
  if (!datagram_handler_ && !settings_.datagram_fast_path) return;
  auto lane = lanes_.find(conn.id());
  if (lane == lanes_.end()) {
    lane = lanes_.emplace(conn.id(), DatagramLane{asio::make_strand(core_->worker_io)}).first;
  }
  auto& waiting = lane->second.waiting;
  if (settings_.datagram_fast_path && waiting->load(std::memory_order_acquire) == 0) {
    FastPathVerdict verdict = FastPathVerdict::pass_on;
    try {
      verdict = settings_.datagram_fast_path(payload, source_of(conn));
    } catch (const std::exception& e) {
      logger()->warn("QUIC datagram handler failed: {}", e.what());
      verdict = FastPathVerdict::refused;
    }
    if (verdict == FastPathVerdict::taken) conn.accepted_flag()->store(true, std::memory_order_relaxed);
    if (verdict != FastPathVerdict::pass_on) return;
  }
  if (!datagram_handler_) return;
  waiting->fetch_add(1, std::memory_order_acq_rel);
  // One strand per connection: its datagrams reach the handler one at a time and in order.
  asio::post(lane->second.strand, [handler = datagram_handler_, payload = std::move(payload), from = source_of(conn),
                                   accepted = conn.accepted_flag(), waiting]() mutable {
    try {
      if (handler(std::move(payload), from)) accepted->store(true, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      logger()->warn("QUIC datagram handler failed: {}", e.what());
    }
    waiting->fetch_sub(1, std::memory_order_acq_rel);
  });
}

void TransportService::on_stream_message(QuicConnection& conn, std::int64_t stream_id, Payload payload,
                                         BudgetCharge charge) {
  std::uint64_t conn_id = conn.id();
  // Queued work holds the core weakly: a queue that is dropped unrun must not keep it alive.
  asio::post(core_->worker_io, [weak = std::weak_ptr<ServiceCore>(core_), handler = stream_handler_,
                                payload = std::move(payload), from = source_of(conn), conn_id,
                                stream_id, charge = std::move(charge)]() mutable {
    StreamAnswer answer(false);
    const std::size_t size = payload.size();
    try {
      if (handler) answer = handler(std::move(payload), from);
    } catch (const std::exception& e) {
      logger()->warn("QUIC stream handler failed: {}", e.what());
    }
    charge.release();  // the handler is done with the message's buffer
    // The allocator keeps what a large message and its decoding freed; any host can send one.
    if (size >= kTrimAfterMessageBytes) ::malloc_trim(0);
    auto then = std::move(answer.then);
    if (auto core = weak.lock()) {
      core->loop().post([weak, conn_id, stream_id, answer = std::move(answer)] {
        auto alive = weak.lock();
        if (!alive || alive->service == nullptr || alive->service->endpoint_ == nullptr) return;
        if (QuicConnection* c = alive->service->endpoint_->find(conn_id)) c->answer_stream(stream_id, answer);
      });
    }
    if (!then) return;
    try {
      then();
    } catch (const std::exception& e) {
      logger()->warn("QUIC stream handler's follow-up failed: {}", e.what());
    }
  });
}

void TransportService::on_stream_refused(QuicConnection& conn, const std::string& cause) {
  if (const auto pass = endpoint_->rejections().admit(conn.remote().to_peer().ip, cause, std::chrono::steady_clock::now()))
    logger()->warn("QUIC stream read failed from {}: {}{}", conn.remote().to_string(), cause, pass->suffix());
}

void TransportService::handle_shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  core_->closed = true;
  // Closing sends every peer the reason "shutdown"; sends in progress fail with that close.
  if (link_watch_) link_watch_->cancel();
  if (settings_.close_connections_on_shutdown) endpoint_->close_all("shutdown");
  std::vector<std::uint64_t> pending;
  for (const auto& [id, send] : sends_) pending.push_back(id);
  for (std::uint64_t id : pending) finish(id, fail("failed to read QUIC stream ack: closed locally: shutdown"));
  core_->loop().stop();
}

CommandSender::CommandSender(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}

CommandSender::~CommandSender() {
  post_shutdown();
  if (!core_->net_thread.joinable()) return;
  if (core_->on_own_thread()) {
    core_->net_thread.detach();
  } else {
    core_->net_thread.join();
  }
}

std::optional<ServiceCore::OutgoingLink> CommandSender::outgoing_link(const std::string& key,
                                                                      const std::string& address) const {
  return core_->outgoing_links.read([&](const auto& links) -> std::optional<ServiceCore::OutgoingLink> {
    auto found = links.find({key, address});
    if (found == links.end()) return std::nullopt;
    return found->second;
  });
}

bool CommandSender::post_datagram(TransportPeer peer, Payload payload, DatagramTraits traits) {
  if (core_->closed) return false;
  // While the network thread sleeps, the caller sends a datagram on an open connection itself: no
  // hand-off and no wake-up. It writes only the packet that carries its datagram; whatever else
  // waits to be written stays with the thread, and so do connecting and a datagram that would
  // overtake others still queued (their producers are waking the thread).
  bool sent_here = false;
  core_->loop().run_as_guest([&] {
    if (!core_->datagrams.empty() || core_->service == nullptr) return;
    sent_here = core_->service->handle_datagram(peer, payload, traits, false);
  });
  if (sent_here) {
    core_->counters->datagrams_sent_by_callers.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (queue_datagram(std::move(peer), std::move(payload), traits)) core_->loop().wake().notify();
  return true;
}

bool CommandSender::queue_datagram(TransportPeer peer, Payload payload, DatagramTraits traits) {
  TransportCounters& counters = *core_->counters;
  DatagramCommand command{std::move(peer), std::move(payload), traits};
  // A stalled network thread must not let datagram sends pile up without bound.
  if (!core_->datagrams.try_push(command)) {
    ++counters.datagrams_dropped;
    return false;
  }
  counters.datagrams_queued.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool CommandSender::post_stream(TransportPeer peer, Payload payload, std::shared_ptr<std::promise<Status>> reply) {
  if (core_->closed) return false;
  core_->loop().post([weak = std::weak_ptr<ServiceCore>(core_), peer = std::move(peer), payload = std::move(payload),
                      reply = std::move(reply)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    core->drain_datagrams();
    if (core->service != nullptr) core->service->handle_stream(std::move(peer), std::move(payload), std::move(reply));
  });
  return true;
}

std::uint64_t CommandSender::post_proof(TransportPeer peer, std::chrono::milliseconds give_up) {
  if (core_->closed) return 0;
  const std::uint64_t id = core_->next_proof++;
  core_->proofs.update([&](std::map<std::uint64_t, ProofState>& proofs) { proofs[id] = ProofState::pending; });
  core_->loop().post([weak = std::weak_ptr<ServiceCore>(core_), id, peer = std::move(peer), give_up] {
    auto core = weak.lock();
    if (!core) return;
    if (core->service != nullptr) core->service->handle_proof(id, peer, give_up);
  });
  return id;
}

ProofState CommandSender::take_proof(std::uint64_t id) {
  return core_->proofs.update([&](std::map<std::uint64_t, ProofState>& proofs) {
    auto found = proofs.find(id);
    if (found == proofs.end()) return ProofState::failed;
    const ProofState state = found->second;
    if (state != ProofState::pending) proofs.erase(found);
    return state;
  });
}

void CommandSender::abandon_proof(std::uint64_t id) {
  core_->proofs.update([&](std::map<std::uint64_t, ProofState>& proofs) { proofs.erase(id); });
  core_->loop().post([weak = std::weak_ptr<ServiceCore>(core_), id] {
    auto core = weak.lock();
    if (core && core->service != nullptr) core->service->settle_proof(id, ProofState::failed);
  });
}

void CommandSender::post_shutdown(std::function<void()> done) {
  if (core_->closed) {
    if (done) done();
    return;
  }
  core_->loop().post([weak = std::weak_ptr<ServiceCore>(core_), done = std::move(done)] {
    if (auto core = weak.lock()) {
      core->drain_datagrams();
      if (core->service != nullptr) core->service->handle_shutdown();
    }
    if (done) done();
  });
}

std::size_t ServiceCore::drain_datagrams() {
  // At most one queue's worth, so that producers cannot keep the thread from its sockets; every
  // datagram queued before this call is among them.
  std::size_t handled = 0;
  while (handled < datagrams.capacity()) {
    auto command = datagrams.try_pop();
    if (!command) break;
    counters->datagrams_queued.fetch_sub(1, std::memory_order_relaxed);
    ++handled;
    if (service != nullptr) service->handle_datagram(command->peer, command->payload, command->traits, true);
  }
  return handled;
}

namespace {

using Ready = Result<std::pair<std::string, std::uint16_t>>;

void run_quic_transport_thread(std::shared_ptr<ServiceCore> core, TransportIdentity identity,
                               std::uint16_t requested_port, std::shared_ptr<PeerHealth> health,
                               DatagramHandler datagram_handler, StreamHandler stream_handler,
                               std::shared_ptr<std::promise<Ready>> ready) {
  name_thread("velto-quic-transport");
  auto work = asio::make_work_guard(core->worker_io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([core] {
      name_thread("velto-quic");
      run_workers(core->worker_io, core->settings.spin_before_sleep);
    });
  }
  {
    std::lock_guard lock(core->own_threads_mutex);
    core->own_threads.push_back(std::this_thread::get_id());
    for (auto& w : workers) core->own_threads.push_back(w.get_id());
  }
  {
    TransportService service(core, health, std::move(datagram_handler), std::move(stream_handler));
    auto endpoint =
        QuicEndpoint::create(core->loop(), core->settings, identity, service, *core->counters, requested_port);
    Status watching = endpoint ? (*endpoint)->start() : Status(endpoint.failure());
    if (!watching) {
      core->closed = true;
      ready->set_value(endpoint ? fail("failed to start QUIC runtime: " + watching.error()) : endpoint.failure());
    } else {
      service.attach(endpoint->get());
      core->service = &service;
      ready->set_value(std::make_pair(identity.transportPublicKey, (*endpoint)->port()));
      core->loop().run([&core] { return core->drain_datagrams(); }, core->settings.spin_before_sleep);
      core->closed = true;
      core->service = nullptr;
      endpoint->reset();
    }
  }
  core->worker_io.stop();
  for (auto& w : workers) w.join();
}

}  // namespace

Result<QuicTransportHandle> start_quic_transport(std::uint16_t requested_port,
                                                 const std::filesystem::path& identity_dir,
                                                 DatagramHandler datagram_handler, StreamHandler stream_handler,
                                                 const TransportSettings& settings) {
  auto identity = load_or_create_transport_identity(identity_dir);
  if (!identity) return identity.failure();
  // Any host may send messages of up to 48 MiB. With a fixed threshold every large buffer is mapped
  // on its own and unmapped when freed, instead of the allocator raising its threshold after the
  // first one and keeping the rest in its heaps.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfterMessageBytes / 4));
  auto core = std::make_shared<ServiceCore>(settings);
  if (!core->loop_made) return core->loop_made.failure();
  auto health = std::make_shared<PeerHealth>(platform::system_clock(), settings.mute_window,
                                             settings.mute_after_failures);
  auto ready = std::make_shared<std::promise<Ready>>();
  auto ready_future = ready->get_future();
  try {
    core->net_thread = std::thread(run_quic_transport_thread, core, std::move(identity).value(), requested_port,
                                   health, std::move(datagram_handler), std::move(stream_handler), ready);
  } catch (const std::system_error& e) {
    return fail(std::string("failed to spawn QUIC transport thread: ") + e.what());
  }
  auto sender = std::make_shared<CommandSender>(core);
  if (ready_future.wait_for(settings.ready_timeout) != std::future_status::ready) {
    // A service that reports late finds its queue closed and ends by itself.
    sender->post_shutdown();
    core->closed = true;
    core->net_thread.detach();
    return fail("QUIC transport did not become ready");
  }
  Ready report = ready_future.get();
  if (!report) return report.failure();  // the thread has ended; the sender joins it
  return QuicTransportHandle(report->first, report->second, std::move(health), std::move(sender), core->counters);
}

}  // namespace velto::transport
