// The endpoint's ngtcp2 calls (packet demux, accept, version negotiation, stateless reset).
#include "quic_transport/endpoint.hpp"

#include <gnutls/crypto.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/log.hpp"

namespace velto::transport {
namespace {

// Runs the server and client side of QUIC on one UDP socket. Incoming datagrams are read in
// batches, split into packets and matched to a connection by connection ID; the rest may open a
// connection, draw a version negotiation, Retry or stateless reset, or are dropped. conns_ owns
// the connections by id, cids_ points into it, and dirty_ gathers ids whose output is flushed once
// the batch is read. Sending stops while blocked_ is set and resumes when the socket turns
// writable. Dead connections are erased from a deferred callback, so loops over conns_ stay valid.
// create() binds the socket, and start() must follow before packets are read.
constexpr std::size_t kCidLength = 18;
constexpr std::size_t kReadBatch = 64;      // datagrams read before other work gets a turn
constexpr std::size_t kReadSlots = 16;      // datagrams read by one system call
constexpr std::size_t kReadSlotBytes = 65536;  // a GRO-coalesced run of one sender fits
// The reset sent in answer must be shorter than its trigger, so a packet below this length gets
// none.
constexpr std::size_t kMinResetTrigger = 41;

}  // namespace

QuicEndpoint::QuicEndpoint(NetLoop& loop, const TransportSettings& settings, ConnectionListener& listener,
                           TransportCounters& counters)
    : loop_(loop),
      settings_(settings),
      listener_(listener),
      counters_(counters),
      sweep_timer_(loop),
      trim_timer_(loop),
      rx_(kReadSlots * kReadSlotBytes),
      rx_slots_(kReadSlots) {
  // Every slot points into its own 64 KiB part of rx_, 1 MiB in all, so rx_ must not be resized or
  // reallocated while the slots are in use.
  for (std::size_t i = 0; i < kReadSlots; ++i) {
    rx_slots_[i].buf = rx_.data() + i * kReadSlotBytes;
    rx_slots_[i].size = kReadSlotBytes;
  }
  // A configured cap below kMaxStreamPayload is raised to it, since otherwise a single payload of
  // the largest size could never fit the budget.
  budget_->cap_total = std::max<std::uint64_t>(settings.max_buffered_total, kMaxStreamPayload);
  budget_->cap_connection = std::max<std::uint64_t>(settings.max_buffered_per_connection, kMaxStreamPayload);
  budget_->cap_unproven = settings.max_buffered_unproven;
  // Drawn anew for each endpoint, so Retry tokens issued by an earlier instance do not verify
  // here. The reset secret, by contrast, is derived in create().
  gnutls_rnd(GNUTLS_RND_KEY, token_secret_.data(), token_secret_.size());
}

// Clearing the shared flag first turns callbacks already deferred by connection_dead() into
// no-ops, because they hold their own copy of the pointer and test it before touching the
// endpoint.
QuicEndpoint::~QuicEndpoint() {
  *alive_ = false;
  // Connections were given this endpoint in their Context, so they are destroyed while the socket
  // and the other members still exist.
  conns_.clear();
  if (socket_) loop_.forget(socket_->fd());  // nothing when start() never watched it
}

// Returns an endpoint only once credentials are loaded and a port is bound; on failure the
// half-built object is destroyed, which the destructor's socket check allows for.
Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::create(NetLoop& loop, const TransportSettings& settings,
                                                           const TransportIdentity& identity,
                                                           ConnectionListener& listener,
                                                           TransportCounters& counters,
                                                           std::uint16_t requested_port) {
  std::unique_ptr<QuicEndpoint> self(new QuicEndpoint(loop, settings, listener, counters));
  auto credentials = TlsCredentials::for_identity(identity);
  if (!credentials) return credentials.failure();
  self->credentials_ = std::move(credentials).value();
  // Stateless reset tokens must survive a restart of this machine's transport, or a peer would
  // not recognise the reset that tells it the old connection is gone: derive them from the key.
  std::vector<std::uint8_t> seed = {'v', 'e', 'l', 't', 'o', '-', 'r', 'e', 's', 'e', 't'};
  // The fixed label in front of the key keeps this hash distinct from a plain hash of the same
  // key.
  seed.insert(seed.end(), identity.private_key.begin(), identity.private_key.end());
  // SHA-256 writes 32 bytes, so reset_secret_ must have room for them.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, seed.data(), seed.size(), self->reset_secret_.data());
  std::string last_error;
  // Candidates are tried in order and the first that binds wins. If all fail, only the last error
  // is reported; an empty candidate list gets its own message.
  for (std::uint16_t port : port_candidates(requested_port)) {
    auto socket = UdpSocket::bind(settings.bind_address, port);
    if (!socket) {
      last_error = socket.error();
      continue;
    }
    self->socket_ = std::move(socket).value();
    return self;
  }
  return fail("failed to bind QUIC port: " + (last_error.empty() ? std::string("no candidate ports available") : last_error));
}

Status QuicEndpoint::start() {
  // Level-triggered: a batch that stops before the socket is drained is reported again at once.
  return loop_.watch(socket_->fd(), [this](std::uint32_t events) {
    // A pending socket error also takes the read path, because a failed receive there is what
    // drains the error queue.
    if ((events & (EPOLLIN | EPOLLERR)) != 0) on_readable();
    if ((events & EPOLLOUT) != 0) on_writable();
  });
}

void QuicEndpoint::schedule_sweep() {
  // Only while an incoming connection has not been accepted yet: an idle endpoint whose peers are
  // all known sleeps until its connections need it.
  if (sweep_timer_.armed()) return;
  // A quarter of the timeout, held between 50 ms and 1 s: a timeout of 2 s gives 500 ms, 100 ms
  // gives 50 ms, and 10 s gives 1 s. A connection can therefore outlive its timeout by about one
  // period.
  auto period = std::clamp<std::chrono::milliseconds>(settings_.unaccepted_incoming_timeout / 4,
                                                      std::chrono::milliseconds(50), std::chrono::seconds(1));
  sweep_timer_.arm_after(period, [this] {
    if (sweep_unaccepted()) schedule_sweep();
  });
}

// Closes open incoming connections that are past the timeout with nothing accepted, and returns
// whether another sweep is needed. Connections still handshaking are not closed here but keep the
// timer going, as they may open later.
bool QuicEndpoint::sweep_unaccepted() {
  // Keep-alives would hold a connection that no handler ever accepted for good.
  auto cutoff = std::chrono::steady_clock::now() - settings_.unaccepted_incoming_timeout;
  std::vector<QuicConnection*> stale;
  bool waiting = false;  // an incoming connection that may still have to be closed
  for (auto& [id, conn] : conns_) {
    if (conn->role() != QuicConnection::Role::incoming || conn->carried_accepted()) continue;
    if (conn->state() == QuicConnection::State::handshaking) waiting = true;
    if (!conn->is_open()) continue;
    if (conn->created() <= cutoff) {
      stale.push_back(conn.get());
    } else {
      waiting = true;
    }
  }
  // Closing happens after the scan, so close() does not run while conns_ is being iterated.
  for (QuicConnection* conn : stale) {
    if (const auto pass = rejections_.admit(conn->remote().to_peer().ip, "nothing accepted",
                                            std::chrono::steady_clock::now(), spdlog::level::debug))
      log::get(log::kQuicTransport)
          ->debug("QUIC incoming connection from {} closed: nothing accepted{}", conn->remote().to_string(),
                  pass->suffix());
    ++counters_.incoming_unaccepted_closed;
    conn->close("nothing accepted");
  }
  counters_.incoming_connections = incoming_count();
  return waiting;
}

// Reads up to kReadBatch slots, then reports unreachable peers and flushes the touched connections
// once, so replies to several packets can leave together. The limit counts slots, not packets, as
// one coalesced slot may hold many.
void QuicEndpoint::on_readable() {
  std::size_t handled = 0;
  while (handled < kReadBatch) {
    // Four full reads of 16 reach the limit of 64; after a short count the last request shrinks so
    // the limit is not passed.
    const std::size_t asked = std::min(rx_slots_.size(), kReadBatch - handled);
    long n = socket_->receive_batch(rx_slots_.data(), asked);
    if (n == 0) break;
    if (n < 0) {
      // An error uses up one unit of the batch, so a socket that keeps failing cannot hold the
      // loop here.
      ++handled;
      take_socket_errors();
      continue;
    }
    handled += static_cast<std::size_t>(n);
    for (long i = 0; i < n; ++i) {
      const ReceiveSlot& slot = rx_slots_[static_cast<std::size_t>(i)];
      if (slot.length == 0) continue;  // not QUIC
      // A coalesced slot is cut at its segment size, and the last piece may be shorter: 3000 bytes
      // with segment 1200 become packets of 1200, 1200 and 600 bytes. Without a segment size the
      // whole slot is one packet.
      std::size_t step = slot.segment > 0 ? slot.segment : slot.length;
      for (std::size_t off = 0; off < slot.length; off += step) {
        handle_packet(slot.local, slot.remote, slot.buf + off, std::min(step, slot.length - off));
      }
    }
    // Fewer than asked: nothing more was waiting, which spares the read that would say so.
    if (static_cast<std::size_t>(n) < asked) break;
  }
  tell_unreachable();
  flush_dirty();
}

// Empties the socket's error queue. Only errors flagged as unreachable are kept, and their
// destinations wait in unreachable_ until the batch ends.
void QuicEndpoint::take_socket_errors() {
  SockAddr destination;
  for (std::optional<bool> unreachable; (unreachable = socket_->take_error(destination));) {
    if (*unreachable) unreachable_.push_back(destination);
  }
}

void QuicEndpoint::tell_unreachable() {
  // After the batch: the error is reported ahead of packets already queued, such as the peer's
  // own close, which then wins.
  auto destinations = std::move(unreachable_);
  unreachable_.clear();
  for (const SockAddr& destination : destinations) {
    // Ids are collected first and looked up again before each call, so the listener may change
    // conns_ without breaking the iteration or leaving a dangling pointer.
    std::vector<std::uint64_t> gone;
    for (const auto& [id, conn] : conns_) {
      if (conn->role() == QuicConnection::Role::outgoing && conn->remote() == destination) gone.push_back(id);
    }
    for (std::uint64_t id : gone) {
      if (QuicConnection* conn = find(id)) listener_.on_unreachable(*conn);
    }
  }
}

void QuicEndpoint::flush_dirty() {
  // The set is moved out before flushing, so a connection marked dirty during a flush lands in the
  // fresh set and waits for the next call. Ids erased in the meantime are skipped.
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (std::uint64_t id : dirty) {
    if (QuicConnection* conn = find(id)) conn->flush();
  }
}

// Routes one packet: unsupported version, known connection ID, long header that may open a
// connection, and last a short header with an unknown ID. The order matters, because later packets
// of a handshake also have long headers and must reach their connection before accept_initial() is
// considered.
void QuicEndpoint::handle_packet(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                 std::size_t len) {
  ngtcp2_version_cid vc{};
  // Short headers carry no ID length, so the parser is told kCidLength. IDs this endpoint hands
  // out must therefore be exactly that long, or the lookup below misses.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only answer what could be a real client Initial (padded to 1200 bytes): no amplification.
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
      send_version_negotiation(local, remote, vc.dcid, vc.dcidlen, vc.scid, vc.scidlen);
    }
    return;
  }
  if (rv != 0) return;
  auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != cids_.end()) {
    if (it->second->read_packet(local, remote, data, len)) dirty_.insert(it->second->id());
    return;
  }
  // The top bit of the first byte marks a long header.
  if ((data[0] & 0x80) != 0) {
    accept_initial(local, remote, data, len);
    return;
  }
  // An unknown CID from a known peer may be its stateless reset: ngtcp2 checks the token.
  bool known_peer = false;
  for (auto& [id, conn] : conns_) {
    if (conn->remote() == remote && conn->state() != QuicConnection::State::dead) {
      known_peer = true;
      // Several connections may share this remote address and the packet does not say which it
      // belongs to, so each one that is not dead gets to check it.
      conn->read_packet(local, remote, data, len);
      dirty_.insert(id);
    }
  }
  if (!known_peer) send_stateless_reset(local, remote, vc.dcid, vc.dcidlen, len);
}

// Decides whether a first packet gets a connection. The checks run in order: token, Retry under
// load, per-address limit, then table limit with eviction. The per-address limit comes before
// eviction, so a host at its own limit is refused before it can push out others.
void QuicEndpoint::accept_initial(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                  std::size_t len) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Counts every refusal, while rejections_ decides whether it is also logged.
  auto refuse = [&](const char* why) {
    ++counters_.incoming_refused;
    if (const auto pass = rejections_.admit(remote.to_peer().ip, why, std::chrono::steady_clock::now(),
                                            spdlog::level::debug))
      log::get(log::kQuicTransport)
          ->debug("QUIC incoming connection refused from {}: {}{}", remote.to_string(), why, pass->suffix());
  };
  // While more than half the table is handshaking, only clients that prove their address (by
  // echoing a Retry token) get a connection: spoofed or abandoned Initials cost nothing.
  ngtcp2_cid original_dcid{};
  bool validated = false;
  // Tokens without the Retry marker are ignored and the client is treated as unproven. A token
  // with the marker that fails the check is refused outright.
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // The token is bound to the client's address, the version and the connection ID chosen in
    // send_retry(), and expires after 10 seconds. Success also recovers the ID from the client's
    // very first Initial.
    validated = ngtcp2_crypto_verify_retry_token(&original_dcid, hd.token.base, hd.token.len, token_secret_.data(),
                                                 token_secret_.size(), hd.version, remote.get(), remote.len, &hd.dcid,
                                                 10 * NGTCP2_SECONDS, now_ns()) == 0;
    if (!validated) return refuse("invalid retry token");
  }
  // With a limit of 100, 50 handshakes still let unproven clients in, while 51 give 102 > 100 and
  // trigger a Retry.
  if (!validated && incoming_handshaking() * 2 > settings_.max_incoming_connections) {
    send_retry(local, remote, hd);
    return;
  }
  if (incoming_from(remote) >= settings_.max_incoming_per_address) {
    return refuse("too many incoming connections from this address");
  }
  if (incoming_count() >= settings_.max_incoming_connections) {
    QuicConnection* victim = eviction_candidate();
    if (victim == nullptr) return refuse("too many incoming connections");
    if (const auto pass = rejections_.admit(remote.to_peer().ip, "evicted another", std::chrono::steady_clock::now(),
                                            spdlog::level::debug))
      log::get(log::kQuicTransport)
          ->debug("QUIC incoming connection from {} evicted for {}{}", victim->remote().to_string(),
                  remote.to_string(), pass->suffix());
    ++counters_.incoming_evicted;
    victim->close("evicted");
  }
  QuicConnection::Context ctx{*this, listener_, loop_, settings_, *credentials_};
  // After a Retry the server must report the client's original destination ID in its transport
  // parameters, or the client aborts the handshake; hd.dcid now holds the Retry's ID instead.
  auto conn = QuicConnection::accept(ctx, local, remote, hd, validated ? &original_dcid : nullptr);
  if (!conn) {
    if (const auto pass = rejections_.admit(remote.to_peer().ip, "incoming connection not made",
                                            std::chrono::steady_clock::now()))
      log::get(log::kQuicTransport)
          ->warn("QUIC incoming connection failed from {}: {}{}", remote.to_string(), conn.error(), pass->suffix());
    return;
  }
  QuicConnection* raw = conn->get();
  // Stored before the packet is read, so lookups by id made while it is processed already find the
  // connection.
  conns_[raw->id()] = std::move(conn).value();
  raw->read_packet(local, remote, data, len);
  // Marked whatever read_packet() returned, so the end of the batch flushes any reply.
  dirty_.insert(raw->id());
  counters_.incoming_connections = incoming_count();
  schedule_sweep();
}

namespace {

// Closing and dead connections do not count towards the incoming limits, even while they are still
// in conns_.
bool live_incoming(const QuicConnection& conn) {
  return conn.role() == QuicConnection::Role::incoming &&
         (conn.state() == QuicConnection::State::handshaking || conn.state() == QuicConnection::State::open);
}

// Compares addresses without ports, so a host that opens connections from many ports is still
// counted as one.
bool same_host(const SockAddr& a, const SockAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b.get())->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b.get())->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

std::size_t QuicEndpoint::incoming_count() const {
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& entry) { return live_incoming(*entry.second); }));
}

std::size_t QuicEndpoint::incoming_handshaking() const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& entry) {
    return live_incoming(*entry.second) && entry.second->state() == QuicConnection::State::handshaking;
  }));
}

std::size_t QuicEndpoint::incoming_from(const SockAddr& remote) const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [&](const auto& entry) {
    return live_incoming(*entry.second) && same_host(entry.second->remote(), remote);
  }));
}

// Prefers the oldest handshake, then the open connection with nothing accepted that has been idle
// longest. A connection that has carried accepted work is never chosen; null means that only such
// connections remain and the newcomer is refused.
QuicConnection* QuicEndpoint::eviction_candidate() const {
  QuicConnection* oldest_handshake = nullptr;
  QuicConnection* idlest_unaccepted = nullptr;
  for (const auto& [id, conn] : conns_) {
    if (!live_incoming(*conn)) continue;
    if (conn->state() == QuicConnection::State::handshaking) {
      if (oldest_handshake == nullptr || conn->created() < oldest_handshake->created()) oldest_handshake = conn.get();
    } else if (!conn->carried_accepted()) {
      if (idlest_unaccepted == nullptr || conn->last_activity() < idlest_unaccepted->last_activity()) {
        idlest_unaccepted = conn.get();
      }
    }
  }
  return oldest_handshake != nullptr ? oldest_handshake : idlest_unaccepted;
}

// Asks the client to prove its address without storing anything: what is needed later is sealed in
// the token.
void QuicEndpoint::send_retry(const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kCidLength;
  // The client must use this random ID as the destination of its next Initial, where
  // accept_initial() checks it against the token.
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, kCidLength);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), token_secret_.data(), token_secret_.size(), hd.version,
                                         remote.get(), remote.len, &retry_scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> buf{};
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                             token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  ++counters_.retries_sent;
  // The send functions take the remote address first, the reverse of the receive path. Segment 0
  // means a single datagram.
  send_packets(remote, local, buf.data(), static_cast<std::size_t>(n), 0);
}

void QuicEndpoint::send_version_negotiation(const SockAddr& local, const SockAddr& remote, const std::uint8_t* dcid,
                                            std::size_t dcidlen, const std::uint8_t* scid, std::size_t scidlen) {
  std::array<std::uint8_t, 256> buf{};
  std::uint8_t unused = 0;
  // Random filler for the unused bits of the first byte.
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The answer swaps the client's connection IDs.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, scid, scidlen, dcid,
                                                        dcidlen, versions, 1);
  if (n > 0) send_packets(remote, local, buf.data(), static_cast<std::size_t>(n), 0);
}

void QuicEndpoint::send_stateless_reset(const SockAddr& local, const SockAddr& remote, const std::uint8_t* dcid,
                                        std::size_t dcidlen, std::size_t trigger_len) {
  if (trigger_len < kMinResetTrigger) return;
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  // The token follows from the secret and the connection ID alone, so it can be rebuilt for a
  // connection this endpoint no longer knows.
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(), reset_secret_.size(),
                                                   &cid) != 0) {
    return;
  }
  // Always smaller than the packet that triggered it, so two endpoints cannot loop.
  std::size_t randlen = std::min<std::size_t>(trigger_len - 1, 43) - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::array<std::uint8_t, 64> rand{};
  gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randlen);
  std::array<std::uint8_t, 128> buf{};
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rand.data(), randlen);
  if (n > 0) send_packets(remote, local, buf.data(), static_cast<std::size_t>(n), 0);
}

// Opens an outgoing connection and sends its first packets at once. The returned pointer is owned
// by conns_ and is valid only until the connection is erased after its death.
Result<QuicConnection*> QuicEndpoint::connect(const SockAddr& remote, std::vector<std::uint8_t> pinned) {
  if (remote.family() != AF_INET) return fail("address family not supported by the IPv4 endpoint");
  auto local = socket_->local_address_towards(remote);
  if (!local) return local.failure();
  QuicConnection::Context ctx{*this, listener_, loop_, settings_, *credentials_};
  auto conn = QuicConnection::connect(ctx, *local, remote, std::move(pinned));
  if (!conn) return conn.failure();
  QuicConnection* raw = conn->get();
  conns_[raw->id()] = std::move(conn).value();
  raw->flush();
  return raw;
}

QuicConnection* QuicEndpoint::find(std::uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void QuicEndpoint::close_all(const std::string& reason) {
  for (auto& [id, conn] : conns_) conn->close(reason);
}

bool QuicEndpoint::send_packets(const SockAddr& remote, const SockAddr& local, const std::uint8_t* data,
                                std::size_t len, std::size_t segment) {
  const PacketRun run{remote, local, data, len, segment};
  return send_runs(&run, 1);
}

// Returns false when the socket is blocked. If it was blocked already, nothing is queued and the
// caller's runs are not taken; if it blocks during this call, the unsent tail is copied to
// pending_, since the caller's buffers may be reused.
bool QuicEndpoint::send_runs(const PacketRun* runs, std::size_t count) {
  if (blocked_) return false;
  if (loop_.guest_turn()) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t segment = runs[i].segment == 0 ? runs[i].len : runs[i].segment;
      // Rounds up to whole packets: 3000 bytes in segments of 1200 count as (3000 + 1199) / 1200 =
      // 3.
      counters_.packets_sent_by_callers += (runs[i].len + segment - 1) / segment;
    }
  }
  std::size_t sent = 0;
  if (socket_->send_batch(runs, count, sent) == SendResult::would_block) {
    blocked_ = true;
    for (std::size_t i = sent; i < count; ++i) {
      pending_.push_back(
          Pending{runs[i].remote, runs[i].local, std::vector<std::uint8_t>(runs[i].data, runs[i].data + runs[i].len),
                  runs[i].segment});
    }
    loop_.want_write(socket_->fd(), true);
    return false;
  }
  // Other send errors are losses that QUIC recovers from.
  return true;
}

// Sends the queued runs in order before any new output. If the second of three blocks again, only
// the first is removed and the rest wait for the next event.
void QuicEndpoint::on_writable() {
  if (!blocked_) return;
  std::size_t done = 0;
  for (; done < pending_.size(); ++done) {
    const Pending& p = pending_[done];
    if (socket_->send(p.remote, p.local, p.data.data(), p.data.size(), p.segment) == SendResult::would_block) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  if (!pending_.empty()) return;
  // Writability is watched only while something is queued; a level-triggered watch would otherwise
  // fire continuously on an idle socket.
  loop_.want_write(socket_->fd(), false);
  blocked_ = false;
  // Connections that were turned away while blocked are not recorded, so all of them get a chance
  // to send.
  for (auto& [id, conn] : conns_) dirty_.insert(id);
  flush_dirty();
}

// The map does not own its connections, so an ID must be removed before its connection is
// destroyed. Adding a known ID redirects it to the new connection.
void QuicEndpoint::add_cid(const ngtcp2_cid& cid, QuicConnection* conn) { cids_[cid_key(cid.data, cid.datalen)] = conn; }

void QuicEndpoint::remove_cid(const ngtcp2_cid& cid) {
  auto it = cids_.find(cid_key(cid.data, cid.datalen));
  if (it != cids_.end()) cids_.erase(it);
}

void QuicEndpoint::connection_dead(QuicConnection* conn) {
  std::uint64_t id = conn->id();
  // Erasing destroys the connection, so it waits for the loop instead of happening under code that
  // still uses the object. Only the id is captured, not the pointer.
  loop_.defer([this, id, alive = alive_] {
    if (!*alive) return;
    conns_.erase(id);
    counters_.incoming_connections = incoming_count();
    // Connections that die within 200 ms of the first share one trim, which returns freed heap
    // memory to the system.
    if (trim_armed_) return;
    trim_armed_ = true;
    trim_timer_.arm_after(std::chrono::milliseconds(200), [this] {
      trim_armed_ = false;
      ::malloc_trim(0);
    });
  });
}

}  // namespace velto::transport
