// Every ngtcp2 call of a connection lives here (the endpoint's demux lives in endpoint.cpp), so that
// a later ngtcp2 with its renamed API can be ported in two files.
#include "quic_transport/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gnutls/crypto.h>
#include <malloc.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "common/large_buffer.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace velto::transport {
namespace {

constexpr std::size_t kCidLength = 18;
constexpr std::size_t kMaxAnswerBytes = 64;
// Unsent datagrams: past the first bound moves and repeats give way; keys, buttons and wheel
// notches wait on, up to the second (a link too slow for them for seconds, or a peer that stops
// acknowledging, costs at most a few megabytes). The first is small, as what waits behind it waits
// longer: on a link whose window holds some 300 datagrams a round trip, behind a queue of 1,024
// the last keys of a typed text came up to 1.3 s after the link's delay, behind one of 256 0.4 s.
constexpr std::size_t kMaxQueuedDatagrams = 256;
constexpr std::size_t kMaxQueuedInput = 8192;
constexpr std::size_t kTxBufferSize = 64 * 1024;
constexpr std::size_t kMaxBatchPackets = 40;
constexpr std::size_t kMaxRuns = 8;  // runs of packets sent by one system call
constexpr std::uint64_t kRefusedStreamCode = 1;
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kAckThreshold = 8;
// A packet that brings only input datagrams is acknowledged at most this long after it, together
// with those that follow: ngtcp2 would acknowledge each one an eighth of a round trip later, which
// on a LAN is every datagram of a 1 kHz stream, each costing both ends a packet and a wake-up. Well
// within the 25 ms acknowledgement delay the peer is told.
constexpr ngtcp2_tstamp kAckDeferral = 4 * NGTCP2_MILLISECONDS;
// Flow windows: what a peer may send beyond what this side has consumed, per stream and per
// connection. ngtcp2 keeps a stream's out-of-order bytes within them before this side sees any;
// the connection's window bounds them on all its streams together (it counts each stream up to the
// furthest byte it brought), so a connection gets its full window only once it carried an accepted
// message: until then a host that withholds each stream's first bytes holds at most the small one.
constexpr std::uint64_t kStreamWindow = 16u << 20;
constexpr std::uint64_t kConnectionWindow = 32u << 20;
constexpr std::uint64_t kUnprovenConnectionWindow = 256u << 10;

std::atomic<std::uint64_t> next_connection_id{1};

ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

QuicConnection* self_of(void* user) { return static_cast<QuicConnection*>(user); }

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  random_bytes(cid.data, kCidLength);
  return cid;
}

}  // namespace

void* ConnectionMemory::allocate(std::size_t size, void* user) {
  auto* self = static_cast<ConnectionMemory*>(user);
  if (self->cap != 0 && self->used + size > self->cap) return nullptr;
  void* p = std::malloc(size);
  if (p != nullptr) self->used += ::malloc_usable_size(p);
  return p;
}

void ConnectionMemory::release(void* ptr, void* user) {
  if (ptr == nullptr) return;
  static_cast<ConnectionMemory*>(user)->used -= ::malloc_usable_size(ptr);
  std::free(ptr);
}

void* ConnectionMemory::allocate_zeroed(std::size_t count, std::size_t size, void* user) {
  auto* self = static_cast<ConnectionMemory*>(user);
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (self->cap != 0 && self->used + count * size > self->cap) return nullptr;
  void* p = std::calloc(count, size);
  if (p != nullptr) self->used += ::malloc_usable_size(p);
  return p;
}

void* ConnectionMemory::reallocate(void* ptr, std::size_t size, void* user) {
  auto* self = static_cast<ConnectionMemory*>(user);
  const std::size_t before = ptr == nullptr ? 0 : ::malloc_usable_size(ptr);
  if (size == 0) {
    release(ptr, user);
    return nullptr;
  }
  if (self->cap != 0 && size > before && self->used + (size - before) > self->cap) return nullptr;
  void* p = std::realloc(ptr, size);
  if (p != nullptr) self->used = self->used - before + ::malloc_usable_size(p);
  return p;
}

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

QuicConnection::QuicConnection(const Context& ctx, Role role, const SockAddr& local, const SockAddr& remote)
    : host_(ctx.host),
      listener_(ctx.listener),
      loop_(ctx.loop),
      settings_(ctx.settings),
      credentials_(ctx.credentials),
      role_(role),
      id_(next_connection_id++),
      local_(local),
      remote_(remote),
      tx_(kTxBufferSize),
      timer_(ctx.loop) {
  conn_ref_.get_conn = &QuicConnection::get_conn;
  conn_ref_.user_data = this;
}

QuicConnection::~QuicConnection() {
  *alive_ = false;
  for (const auto& key : cids_) {
    ngtcp2_cid cid{};
    ngtcp2_cid_init(&cid, reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    host_.remove_cid(cid);
  }
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

ngtcp2_callbacks crypto_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

ngtcp2_callbacks QuicConnection::callbacks(Role role) {
  ngtcp2_callbacks cb = crypto_callbacks(role == Role::outgoing);
  cb.handshake_completed = &QuicConnection::on_handshake_completed;
  cb.recv_stream_data = &QuicConnection::on_recv_stream_data;
  cb.acked_stream_data_offset = &QuicConnection::on_acked_stream_data;
  cb.stream_close = &QuicConnection::on_stream_close;
  cb.stream_reset = &QuicConnection::on_stream_reset;
  cb.stream_stop_sending = &QuicConnection::on_stream_stop_sending;
  cb.extend_max_stream_data = &QuicConnection::on_extend_max_stream_data;
  cb.recv_datagram = &QuicConnection::on_recv_datagram;
  cb.recv_stateless_reset = &QuicConnection::on_recv_stateless_reset;
  cb.get_new_connection_id = &QuicConnection::on_get_new_connection_id;
  cb.remove_connection_id = &QuicConnection::on_remove_connection_id;
  cb.rand = &QuicConnection::on_rand;
  return cb;
}

void QuicConnection::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  // BBR v2 sizes the window from the bandwidth it measures. ngtcp2's Cubic (and Reno) stop growing
  // it at about three times the delivery rate over the smallest round trip seen: on a connection
  // that first carried input and small messages that round trip is a few tens of microseconds, and
  // a large message that follows is held to some 60 KB in flight, half the rate it could have.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  // The caller's connect limit is the service's timer; this only ends handshakes nobody waits for.
  settings.handshake_timeout = to_ns(settings_.connect_timeout) + 500 * NGTCP2_MILLISECONDS;
  // Input datagrams come one small packet at a time: acknowledging every second one costs each side
  // a packet and a wake-up per two events. One acknowledgement per this many packets (or after
  // ngtcp2's acknowledgement delay) keeps loss detection and the congestion window moving.
  settings.ack_thresh = kAckThreshold;
  // No window auto-tuning: it would grow an unproven connection's windows from the in-order bytes
  // that are credited back as soon as they arrive, refused ones included.
  settings.max_window = 0;
  settings.max_stream_window = 0;
  ngtcp2_transport_params_default(&params);
  // ngtcp2 leaves every window and limit at zero: nothing would flow. Every connection starts
  // unproven (raise_window gives an accepted one the full connection window).
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kUnprovenConnectionWindow;
  params.initial_max_streams_bidi = settings_.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(settings_.idle_timeout);
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 4;
}

ngtcp2_path QuicConnection::path() const {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(local_.get());
  p.local.addrlen = local_.len;
  p.remote.addr = const_cast<sockaddr*>(remote_.get());
  p.remote.addrlen = remote_.len;
  return p;
}

Result<std::unique_ptr<QuicConnection>> QuicConnection::connect(const Context& ctx, const SockAddr& local,
                                                                const SockAddr& remote,
                                                                std::vector<std::uint8_t> pinned) {
  std::unique_ptr<QuicConnection> self(new QuicConnection(ctx, Role::outgoing, local, remote));
  self->pinned_ = std::move(pinned);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  self->fill_settings(settings, params);
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  ngtcp2_path p = self->path();
  ngtcp2_callbacks cb = callbacks(Role::outgoing);
  int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, &self->memory_.mem, self.get());
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  self->cids_.insert(cid_key(scid.data, scid.datalen));
  ctx.host.add_cid(scid, self.get());
  Status tls = self->init_tls();
  if (!tls) return tls.failure();
  ngtcp2_conn_set_keep_alive_timeout(self->conn_, to_ns(ctx.settings.keep_alive));
  return self;
}

Result<std::unique_ptr<QuicConnection>> QuicConnection::accept(const Context& ctx, const SockAddr& local,
                                                               const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                                                               const ngtcp2_cid* original_dcid) {
  std::unique_ptr<QuicConnection> self(new QuicConnection(ctx, Role::incoming, local, remote));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  self->fill_settings(settings, params);
  settings.handshake_timeout = to_ns(ctx.settings.connect_timeout);
  ngtcp2_cid scid = random_cid();
  params.original_dcid = hd.dcid;
  if (original_dcid != nullptr) {
    // The client validated its address with our Retry: its Initial now goes to the Retry's SCID.
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  const auto& secret = ctx.host.reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return fail("failed to make a stateless reset token");
  }
  ngtcp2_path p = self->path();
  ngtcp2_callbacks cb = callbacks(Role::incoming);
  // The window bounds the bytes kept out of order, but not their bookkeeping: a host that leaves a
  // gap after every byte would make each byte cost many.
  self->memory_.cap = ctx.settings.max_unproven_connection_memory;
  int rv = ngtcp2_conn_server_new(&self->conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                  &self->memory_.mem, self.get());
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  // The client keeps addressing its first packets to the DCID it chose.
  for (const ngtcp2_cid* cid : {static_cast<const ngtcp2_cid*>(&scid), &hd.dcid}) {
    self->cids_.insert(cid_key(cid->data, cid->datalen));
    ctx.host.add_cid(*cid, self.get());
  }
  Status tls = self->init_tls();
  if (!tls) return tls.failure();
  ngtcp2_conn_set_keep_alive_timeout(self->conn_, to_ns(ctx.settings.keep_alive));
  return self;
}

Status QuicConnection::init_tls() {
  bool client = role_ == Role::outgoing;
  int rc = gnutls_init(&session_, client ? GNUTLS_CLIENT : GNUTLS_SERVER);
  if (rc < 0) return fail(gnutls_strerror(rc));
  int configured = client ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                          : ngtcp2_crypto_gnutls_configure_server_session(session_);
  if (configured != 0) return fail("failed to configure the QUIC TLS session");
  rc = gnutls_priority_set_direct(session_, kTlsPriority, nullptr);
  if (rc < 0) return fail(gnutls_strerror(rc));
  rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE,
                              client ? credentials_.client() : credentials_.server());
  if (rc < 0) return fail(gnutls_strerror(rc));
  if (client) {
    rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, kTransportServerName, std::strlen(kTransportServerName));
    if (rc < 0) return fail(gnutls_strerror(rc));
    gnutls_session_set_verify_function(session_, &QuicConnection::verify_peer);
  } else {
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  }
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return success();
}

int QuicConnection::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = self_of(ref->user_data);
  if (verify_pinned_server_cert(session, self->pinned_)) return 0;
  self->pin_failed_ = true;
  return GNUTLS_E_CERTIFICATE_ERROR;
}

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn_; }

QuicConnection* QuicConnection::stirred(void* user) {
  auto* self = self_of(user);
  self->read_stirred_ = true;
  return self;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                             std::size_t cidlen, void* user) {
  auto* self = stirred(user);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  const auto& secret = self->host_.reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->cids_.insert(cid_key(cid->data, cid->datalen));
  self->host_.add_cid(*cid, self);
  return 0;
}

int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = stirred(user);
  self->cids_.erase(cid_key(cid->data, cid->datalen));
  self->host_.remove_cid(*cid);
  return 0;
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = stirred(user);
  self->state_ = State::open;
  self->events_.push_back([self] { self->listener_.on_connected(*self); });
  return 0;
}

void QuicConnection::raise_window() {
  if (full_window_ || role_ != Role::incoming || conn_ == nullptr ||
      (state_ != State::handshaking && state_ != State::open))
    return;
  full_window_ = true;
  memory_.cap = 0;
  ngtcp2_conn_extend_max_offset(conn_, kConnectionWindow - kUnprovenConnectionWindow);
  read_stirred_ = true;  // the new window goes out with the next packet
}

void QuicConnection::note_accepted() {
  accepted_->store(true, std::memory_order_relaxed);
  raise_window();
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                        std::uint64_t, const std::uint8_t* data, std::size_t len, void* user,
                                        void*) {
  auto* self = stirred(user);
  // The bytes are consumed at once (kept or dropped), so the credit goes back at once.
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  bool local = ngtcp2_conn_is_local_stream(conn, stream_id) != 0;
  Stream& stream = self->streams_[stream_id];
  stream.local = local;
  bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (local) {
    if (stream.answered) return 0;
    if (stream.in.size() + len > kMaxAnswerBytes) {
      self->pending_shutdowns_.emplace_back(stream_id, kRefusedStreamCode);
      self->report_answer(stream_id, stream, fail("failed to read QUIC stream ack: the answer is longer than 64 bytes"));
      return 0;
    }
    stream.in.insert(stream.in.end(), data, data + len);
    if (fin) self->report_answer(stream_id, stream, std::move(stream.in));
    return 0;
  }
  if (stream.in_refused) return 0;
  if (self->role_ == Role::outgoing) {
    // Connections this machine opened only send; a peer's streams on them are not read.
    stream.in_refused = true;
    self->pending_shutdowns_.emplace_back(stream_id, kRefusedStreamCode);
    return 0;
  }
  const std::size_t needed = stream.in.size() + len;
  if (!stream.judged && !(fin && needed <= kStreamJudgedBytes)) {
    // A stream is judged by its first bytes while it arrives; one that ends within them goes to
    // its handler as it is.
    switch (self->judge_stream(stream_id, stream, data, len)) {
      case Judged::refused:
        return 0;
      case Judged::waiting:
        stream.in.reserve(kStreamJudgedBytes);  // the first bytes are not charged: no more than these
        stream.in.insert(stream.in.end(), data, data + len);
        return 0;
      case Judged::judged:
        break;
    }
  }
  const std::size_t limit = stream.judged ? stream.limit : self->settings_.max_incoming_message;
  if (needed > limit) {
    self->refuse_stream(stream_id, stream, "the message is longer than " + std::to_string(limit) + " bytes");
    return 0;
  }
  if (needed > kStreamJudgedBytes && needed > stream.charge.amount()) {
    // The budget counts what the buffer may hold before its next charge. That doubles, and each
    // step is charged before the data that needs it is kept; once a doubling would pass half the
    // limit it takes the limit at once.
    std::size_t charge = std::max<std::size_t>(2 * needed, 64u << 10);
    if (charge > limit / 2) charge = limit;
    if (!stream.charge.amount()) stream.charge = BudgetCharge(self->host_.budget(), self->buffered_, stream.unproven);
    if (!stream.charge.raise_to(charge)) {
      self->refuse_stream(stream_id, stream, "incoming stream buffers are full");
      return 0;
    }
  }
  if (needed > stream.in.capacity()) {
    // A message past a few megabytes gets room for the longest at once, so that it is not copied
    // again as it grows. Pages come in as the data arrives: a host that stops sending holds no
    // more than it sent.
    const std::size_t charged = stream.charge.amount();
    reserve_large(stream.in, charged >= kLargeBufferBytes ? limit : charged);
  }
  stream.in.insert(stream.in.end(), data, data + len);
  if (fin) {
    // The message is complete; its buffer stays charged until the handler is done with it.
    stream.answered = true;
    auto charge = std::make_shared<BudgetCharge>(std::move(stream.charge));
    self->events_.push_back([self, stream_id, payload = std::move(stream.in), charge]() mutable {
      self->listener_.on_stream_message(*self, stream_id, std::move(payload), std::move(*charge));
    });
    stream.in = Payload();
  }
  return 0;
}

QuicConnection::Judged QuicConnection::judge_stream(std::int64_t stream_id, Stream& stream, const std::uint8_t* data,
                                                    std::size_t len) {
  if (!settings_.stream_judge) {
    stream.judged = true;
    stream.limit = settings_.max_incoming_message;
    return Judged::judged;
  }
  const std::size_t seen = std::min(stream.in.size() + len, kStreamJudgedBytes);
  std::span<const std::uint8_t> first(data, seen);
  if (!stream.in.empty()) {
    first_bytes_.assign(stream.in.begin(), stream.in.end());
    first_bytes_.insert(first_bytes_.end(), data, data + (seen - stream.in.size()));
    first = first_bytes_;
  }
  StreamJudgement judgement;
  try {
    judgement = settings_.stream_judge(first);
  } catch (const std::exception& e) {
    judgement = {StreamJudgement::Verdict::refused, 0, std::string("the stream judge failed: ") + e.what()};
  }
  switch (judgement.verdict) {
    case StreamJudgement::Verdict::undecided:
      if (seen < kStreamJudgedBytes) return Judged::waiting;
      refuse_stream(stream_id, stream,
                    "its first " + std::to_string(kStreamJudgedBytes) + " bytes name no message this machine takes");
      return Judged::refused;
    case StreamJudgement::Verdict::refused:
      refuse_stream(stream_id, stream, judgement.cause);
      return Judged::refused;
    case StreamJudgement::Verdict::unproven:
    case StreamJudgement::Verdict::proven:
      // A message whose first bytes carry this machine's credentials proves its sender.
      if (judgement.verdict == StreamJudgement::Verdict::proven) raise_window();
      stream.judged = true;
      stream.unproven = judgement.verdict == StreamJudgement::Verdict::unproven;
      stream.limit = std::min(judgement.limit, settings_.max_incoming_message);
      return Judged::judged;
  }
  return Judged::refused;
}

void QuicConnection::refuse_stream(std::int64_t stream_id, Stream& stream, const std::string& cause) {
  stream.in_refused = true;
  stream.charge.release();
  stream.in = Payload();
  pending_shutdowns_.emplace_back(stream_id, kRefusedStreamCode);
  events_.push_back([this, cause] { listener_.on_stream_refused(*this, cause); });
}

bool BudgetCharge::raise_to(std::uint64_t total) {
  if (!budget_ || total <= amount_) return true;
  std::uint64_t extra = total - amount_;
  // Only the network thread raises charges; workers only release, which makes this check stricter.
  if (connection_->load() + extra > budget_->cap_connection || budget_->buffered.load() + extra > budget_->cap_total ||
      (unproven_ && budget_->unproven.load() + extra > budget_->cap_unproven)) {
    return false;
  }
  connection_->fetch_add(extra);
  budget_->buffered.fetch_add(extra);
  if (unproven_) budget_->unproven.fetch_add(extra);
  amount_ = total;
  return true;
}

void BudgetCharge::release() {
  if (amount_ == 0 || !budget_) return;
  connection_->fetch_sub(amount_);
  budget_->buffered.fetch_sub(amount_);
  if (unproven_) budget_->unproven.fetch_sub(amount_);
  amount_ = 0;
}

void QuicConnection::report_answer(std::int64_t stream_id, Stream& stream, Result<Payload> answer) {
  if (stream.answered) return;
  stream.answered = true;
  events_.push_back([this, stream_id, answer = std::move(answer)]() mutable {
    listener_.on_stream_answer(*this, stream_id, std::move(answer));
  });
}

int QuicConnection::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                         std::uint64_t len, void* user, void*) {
  auto* self = stirred(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end() || !it->second.local || !it->second.out) return 0;
  Stream& stream = it->second;
  stream.out_acked += len;
  if (!stream.delivered && stream.out_fin && stream.out_acked >= stream.out->size()) {
    stream.delivered = true;
    self->events_.push_back([self, stream_id] { self->listener_.on_stream_delivered(*self, stream_id); });
  }
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                                    void* user, void*) {
  auto* self = stirred(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second.reset = true;
  it->second.reset_code = code;
  return 0;
}

int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code,
                                           void* user, void*) {
  auto* self = stirred(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second.stopped = true;
  it->second.stop_code = code;
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                    void* user, void*) {
  auto* self = stirred(user);
  auto it = self->streams_.find(stream_id);
  bool local = ngtcp2_conn_is_local_stream(conn, stream_id) != 0;
  // Without this a connection stalls for good after its first 64 incoming streams.
  if (!local) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (it == self->streams_.end()) return 0;
  Stream& stream = it->second;
  if (local && !stream.answered) {
    if (stream.stopped) {
      self->report_answer(stream_id, stream,
                          fail("failed to write QUIC stream: sending stopped by peer: error " +
                               std::to_string(stream.stop_code)));
    } else if (stream.reset) {
      self->report_answer(stream_id, stream,
                          fail("failed to read QUIC stream ack: stream reset by peer: error " +
                               std::to_string(stream.reset_code)));
    } else {
      self->report_answer(stream_id, stream, fail("failed to read QUIC stream ack: stream closed"));
    }
  }
  if (!local && stream.in_refused == false && !stream.answered && stream.charge.amount() > 0) {
    self->events_.push_back([self] { self->listener_.on_stream_refused(*self, "the peer reset the stream"); });
  }
  // A complete message took its charge along to the handler; an unfinished one frees it here.
  self->streams_.erase(it);
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user,
                                              void*) {
  auto* self = stirred(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second.blocked = false;
  if (!it->second.queued && it->second.out && !it->second.out_fin) {
    it->second.queued = true;
    self->write_queue_.push_back(stream_id);
  }
  return 0;
}

int QuicConnection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                                     void* user) {
  auto* self = self_of(user);
  // Connections this machine opened only send: a peer's datagrams on them are dropped.
  if (self->role_ == Role::outgoing) return 0;
  self->read_datagram_ = true;
  // Handed on at once, in order: the listener only queues it for a worker and touches nothing of
  // this connection's.
  self->listener_.on_datagram(*self, Payload(data, data + len));
  return 0;
}

int QuicConnection::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  self_of(user)->reset_received_ = true;
  return 0;
}

void QuicConnection::deliver_events() {
  if (events_.empty()) return;
  std::vector<std::function<void()>> events;
  events.swap(events_);
  for (auto& event : events) event();
  events.clear();
  if (events_.empty()) events_.swap(events);  // keeps the buffer for the next packet's events
}

void QuicConnection::apply_shutdowns() {
  auto shutdowns = std::move(pending_shutdowns_);
  pending_shutdowns_.clear();
  if (conn_ == nullptr || state_ == State::dead || state_ == State::draining) return;
  for (auto [sid, code] : shutdowns) ngtcp2_conn_shutdown_stream(conn_, sid, code);
}

bool QuicConnection::read_packet(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                 std::size_t len) {
  if (state_ == State::dead || state_ == State::draining) return true;
  heard_->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (state_ == State::closing) {
    if (!close_packet_.empty()) host_.send_packets(remote_, local_, close_packet_.data(), close_packet_.size(), 0);
    return true;
  }
  read_stirred_ = false;
  read_datagram_ = false;
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(local.get());
  p.local.addrlen = local.len;
  p.remote.addr = const_cast<sockaddr*>(remote.get());
  p.remote.addrlen = remote.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, now_ns());
  if (rv == 0 && std::exchange(asking_, false)) ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(settings_.keep_alive));
  apply_shutdowns();
  if (rv != 0) handle_read_error(rv);
  const bool defer = rv == 0 && may_defer_ack();
  deliver_events();
  return !defer;
}

bool QuicConnection::may_defer_ack() {
  // Only for a packet that brought a datagram, on an open connection with nothing of its own to
  // send or to have acknowledged: then it can have asked for nothing but its acknowledgement.
  if (state_ != State::open || !read_datagram_ || read_stirred_ || !datagrams_.empty() || !write_queue_.empty() ||
      !events_.empty() || !pending_shutdowns_.empty())
    return false;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.bytes_in_flight > 0) return false;
  if (++acks_deferred_ >= kAckThreshold) return false;
  if (ack_due_ == 0) ack_due_ = now_ns() + kAckDeferral;
  arm_timer();
  return true;
}

void QuicConnection::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(reset_received_ ? std::string("reset by peer") : peer_close_reason());
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::string reason = pin_failed_ ? std::string(kPinMismatch)
                                       : "TLS handshake failed (alert " +
                                             std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")";
      fail_connection(rv, reason);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      become_dead("connection dropped");
      return;
    case NGTCP2_ERR_NOMEM:
      fail_connection(rv, memory_.cap != 0 ? "an unproven connection holds too much" : ngtcp2_strerror(rv));
      return;
    default:
      fail_connection(rv, ngtcp2_strerror(rv));
  }
}

std::string QuicConnection::peer_close_reason() {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  // The peer chose the reason: it must never start a log line of its own.
  const std::string reason = escaped_text(
      std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason == nullptr ? 0 : ccerr.reasonlen));
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    if (!reason.empty()) return "closed by peer: " + reason;
    return "closed by peer: error " + std::to_string(ccerr.error_code);
  }
  std::string text = "closed by peer: transport error " + std::to_string(ccerr.error_code);
  return reason.empty() ? text : text + ": " + reason;
}

void QuicConnection::fail_connection(int liberr, const std::string& reason) {
  ngtcp2_connection_close_error ccerr{};
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  enter_closing(ccerr, reason);
}

void QuicConnection::close(const std::string& reason) {
  if (state_ != State::handshaking && state_ != State::open) return;
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(ccerr, "closed locally: " + reason);
  deliver_events();
}

void QuicConnection::ask_for_answer() {
  if (!is_open()) return;
  // The keep-alive, due at once until the peer's next packet, is the PING (it goes out when pacing
  // lets it, and only once: a keep-alive sent waits for a packet from the peer).
  asking_ = true;
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  write_loop();
  deliver_events();
}

void QuicConnection::abandon_handshake(const std::string& reason) {
  if (state_ != State::handshaking) return;
  become_dead("abandoned: " + reason);
  deliver_events();
}

void QuicConnection::enter_closing(const ngtcp2_connection_close_error& ccerr, const std::string& reason) {
  if (state_ == State::closing || state_ == State::draining || state_ == State::dead) return;
  close_packet_.assign(kMaxUdpPayload, 0);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &ccerr, now_ns());
  if (n <= 0) {
    become_dead(reason);
    return;
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  host_.send_packets(remote_, local_, close_packet_.data(), close_packet_.size(), 0);
  state_ = State::closing;
  report_closed(reason);
  armed_expiry_ = UINT64_MAX;
  timer_.arm_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)), [this] { become_dead("closed"); });
}

void QuicConnection::enter_draining(const std::string& reason) {
  if (state_ == State::dead) return;
  state_ = State::draining;
  report_closed(reason);
  armed_expiry_ = UINT64_MAX;
  timer_.arm_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)), [this] { become_dead("drained"); });
}

void QuicConnection::become_dead(const std::string& reason) {
  if (state_ == State::dead) return;
  state_ = State::dead;
  report_closed(reason);
  timer_.cancel();
  host_.connection_dead(this);
}

void QuicConnection::report_closed(const std::string& reason) {
  if (closed_reported_) return;
  closed_reported_ = true;
  events_.push_back([this, reason] { listener_.on_closed(*this, reason); });
}

void QuicConnection::on_timer() {
  if (state_ != State::handshaking && state_ != State::open) return;
  armed_expiry_ = UINT64_MAX;
  handle_expiry();
}

void QuicConnection::handle_expiry() {
  if (state_ != State::handshaking && state_ != State::open) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    become_dead("timed out");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    become_dead("handshake timed out");
  } else if (rv != 0) {
    fail_connection(rv, ngtcp2_strerror(rv));
  } else {
    write_loop();
  }
  deliver_events();
}

void QuicConnection::arm_timer() {
  if (state_ != State::handshaking && state_ != State::open) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A deferred acknowledgement is due no sooner than its deferral; nothing else can be due before
  // then (see may_defer_ack).
  if (ack_due_ != 0) expiry = std::max(expiry, ack_due_);
  if (expiry <= now_ns()) {
    // Already due (mostly the pacing instant right after a packet went out): handle it with the
    // loop's queued work. A timer in the past would cost the loop a wait of its own before it
    // fires, and the armed timer stays as it is.
    if (!expiry_posted_) {
      expiry_posted_ = true;
      loop_.defer([this, alive = alive_] {
        if (!*alive) return;
        expiry_posted_ = false;
        handle_expiry();
      });
    }
    return;
  }
  // Re-arming costs no system call (the loop waits for its earliest timer), so the timer follows
  // the expiry exactly and never wakes the thread for nothing.
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.arm_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)), [this] { on_timer(); });
}

void QuicConnection::flush() {
  write_loop();
  deliver_events();
}

Status QuicConnection::send_datagram(Payload payload, DatagramTraits traits) {
  if (!is_open()) return fail("connection is not open");
  std::size_t max = max_datagram_payload();
  if (payload.size() > max) {
    return fail("QUIC datagram is too large for the path: " + std::to_string(payload.size()) + " bytes (at most " +
                std::to_string(max) + ")");
  }
  queue_unsent(datagrams_, QueuedDatagram{std::move(payload), traits, std::chrono::steady_clock::now()},
               kMaxQueuedDatagrams, kMaxQueuedInput);
  write_loop();
  deliver_events();
  return success();
}

std::vector<QueuedDatagram> QuicConnection::take_unsent_datagrams() {
  std::vector<QueuedDatagram> unsent;
  // What the first unsent one needs went out on this connection and may be lost with it.
  if (!datagrams_.empty()) unsent = std::move(written_leads_);
  written_leads_.clear();
  unsent.insert(unsent.end(), std::make_move_iterator(datagrams_.begin()), std::make_move_iterator(datagrams_.end()));
  datagrams_.clear();
  return unsent;
}

bool QuicConnection::send_stalled(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit) {
  ngtcp2_conn_stat stat{};
  if (is_open()) ngtcp2_conn_get_conn_stat(conn_, &stat);
  const bool blocked = is_open() && !datagrams_.empty() && ngtcp2_conn_get_cwnd_left(conn_) == 0 &&
                       stat.loss_detection_timer == UINT64_MAX;
  // Bytes in flight that change mean acknowledgements or new packets: the connection still moves.
  if (!blocked || !stalled_since_ || stat.bytes_in_flight != stalled_in_flight_) {
    stalled_since_ = blocked ? std::optional(now) : std::nullopt;
    stalled_in_flight_ = stat.bytes_in_flight;
    return false;
  }
  return now - *stalled_since_ >= std::max<std::chrono::nanoseconds>(limit, std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
}

std::size_t QuicConnection::max_datagram_payload() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Short header (1 + DCID + 4-byte packet number), AEAD tag, DATAGRAM frame type and length.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
  std::size_t by_path = path > overhead ? path - overhead : 0;
  std::size_t by_frame = remote->max_datagram_frame_size > 3 ? remote->max_datagram_frame_size - 3 : 0;
  return std::min(by_path, by_frame);
}

Result<std::int64_t> QuicConnection::open_stream(std::shared_ptr<const Payload> payload) {
  if (!is_open()) return fail("failed to open QUIC stream: connection is not open");
  std::int64_t sid = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
  if (rv != 0) return fail(std::string("failed to open QUIC stream: ") + ngtcp2_strerror(rv));
  Stream& stream = streams_[sid];
  stream.local = true;
  stream.out = std::move(payload);
  stream.queued = true;
  write_queue_.push_back(sid);
  write_loop();
  deliver_events();
  return sid;
}

void QuicConnection::answer_stream(std::int64_t stream_id, StreamAnswer answer) {
  static const auto kOk = std::make_shared<const Payload>(Payload{'o', 'k'});
  static const auto kReject = std::make_shared<const Payload>(Payload{'r', 'e', 'j', 'e', 'c', 't'});
  if (answer.proof) note_accepted();
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  Stream& stream = it->second;
  if (!is_open()) return;
  stream.out = answer.ok ? kOk : kReject;
  stream.queued = true;
  write_queue_.push_back(stream_id);
  write_loop();
  deliver_events();
}

void QuicConnection::abandon_stream(std::int64_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  it->second.answered = true;
  if (conn_ != nullptr && (state_ == State::open || state_ == State::handshaking)) {
    ngtcp2_conn_shutdown_stream(conn_, stream_id, kRefusedStreamCode);
    write_loop();
    deliver_events();
  }
}

QuicConnection::Stream* QuicConnection::next_stream(std::int64_t& stream_id) {
  while (!write_queue_.empty()) {
    std::int64_t sid = write_queue_.front();
    auto it = streams_.find(sid);
    if (it == streams_.end() || !it->second.out || it->second.out_fin || it->second.blocked) {
      if (it != streams_.end()) it->second.queued = false;
      write_queue_.pop_front();
      continue;
    }
    stream_id = sid;
    return &it->second;
  }
  stream_id = -1;
  return nullptr;
}

void QuicConnection::account_written(std::int64_t stream_id, ngtcp2_ssize written) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || written < 0) return;
  Stream& stream = it->second;
  stream.out_offset += static_cast<std::size_t>(written);
  if (stream.out_offset >= stream.out->size()) {
    stream.out_fin = true;
    if (stream.local && stream.out->empty() && !stream.delivered) {
      stream.delivered = true;
      events_.push_back([this, stream_id] { listener_.on_stream_delivered(*this, stream_id); });
    }
  }
}

void QuicConnection::write_loop() {
  if (state_ != State::handshaking && state_ != State::open) return;
  if (host_.send_blocked()) return;
  // A thread that sends its datagram itself while the network thread sleeps writes the one packet
  // that carries it (ngtcp2 may put other frames beside it) and nothing more: no stream data, no
  // further packet. The network thread sleeps until it can write what waits (an acknowledgement
  // that opens the congestion window, its pacing timer, a writable socket), or is woken below for
  // the datagrams that did not fit.
  const bool guest = loop_.guest_turn();
  // What is written now carries the acknowledgement of every packet read before.
  acks_deferred_ = 0;
  ack_due_ = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ns();
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  std::size_t max_packets = guest ? 1 : std::clamp<std::size_t>(quantum / max_udp, 1, kMaxBatchPackets);
  // The packets written lie in buf one after another, as runs: each a GSO batch of one path and one
  // segment size (its last packet may be shorter). Closed runs wait until the buffer or the run
  // table is full, or the loop ends, and then leave together.
  std::uint8_t* buf = tx_.data();
  std::size_t used = 0;                            // bytes of every run, the open one last
  std::size_t run_start = 0, packets = 0, segment = 0;  // the open run
  ngtcp2_path_storage batch_path;
  ngtcp2_path_storage_zero(&batch_path);
  std::array<PacketRun, kMaxRuns> runs;
  std::size_t run_count = 0;
  auto close_run = [&] {
    if (packets == 0) return;
    runs[run_count++] = PacketRun{SockAddr::from(batch_path.path.remote.addr, batch_path.path.remote.addrlen),
                                  SockAddr::from(batch_path.path.local.addr, batch_path.path.local.addrlen),
                                  buf + run_start, used - run_start, segment};
    run_start = used;
    packets = 0;
  };
  auto flush_batch = [&]() -> bool {
    close_run();
    if (run_count == 0) return true;
    bool sent = host_.send_runs(runs.data(), run_count);
    run_count = 0;
    used = 0;
    run_start = 0;
    return sent;
  };
  // Leading datagrams at the end of the queue (a held modifier sent ahead of its key) wait for the
  // datagram they prepare and leave with it, in one packet: a lost packet then takes both or
  // neither, and a key never arrives while the modifier sent for it was lost.
  std::size_t waiting_leads = 0;
  for (auto it = datagrams_.rbegin(); it != datagrams_.rend() && it->traits.leads; ++it) ++waiting_leads;
  // Nor does a lead join a packet that others fill already: the one it prepares might not find
  // room behind it. That packet ends first, and the lead starts the next one.
  bool packet_open = false;   // a packet is begun and takes more
  bool packet_leads = false;  // what it carries last is a lead
  std::size_t total_packets = 0;
  bool more = false;
  for (;;) {
    std::uint8_t* dest = buf + used;
    ngtcp2_ssize nwrite = 0;
    ngtcp2_ssize ndatalen = -1;
    std::int64_t sid = -1;
    Stream* stream = nullptr;
    bool datagram = false;
    int accepted = 0;
    const bool writes_datagram = datagrams_.size() > waiting_leads;
    if (writes_datagram && packet_open && !packet_leads && datagrams_.front().traits.leads) {
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max_udp, &ndatalen, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                         -1, nullptr, 0, ts);
    } else if (writes_datagram) {
      datagram = true;
      ngtcp2_vec v{datagrams_.front().payload.data(), datagrams_.front().payload.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_, &v,
                                           v.len == 0 ? 0 : 1, ts);  // ngtcp2 asserts on an empty vector
      if (accepted) {
        packet_leads = datagrams_.front().traits.leads;
        if (!datagrams_.front().traits.leads) {
          written_leads_.clear();
        } else {
          written_leads_.push_back(datagrams_.front());
        }
        datagrams_.pop_front();
        ++next_datagram_id_;
      }
    } else {
      if (!guest && (ngtcp2_conn_get_max_data_left(conn_) > 0 || !write_queue_.empty())) stream = next_stream(sid);
      ngtcp2_vec v{};
      std::size_t vcnt = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream != nullptr) {
        v.base = const_cast<std::uint8_t*>(stream->out->data() + stream->out_offset);
        v.len = stream->out->size() - stream->out_offset;
        vcnt = 1;
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max_udp, &ndatalen, flags, sid,
                                         vcnt ? &v : nullptr, vcnt, ts);
    }
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (stream != nullptr) {
            stream->blocked = true;
            stream->queued = false;
            write_queue_.pop_front();
          }
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (stream != nullptr) {
            stream->out_fin = true;
            stream->queued = false;
            write_queue_.pop_front();
          }
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          packet_open = true;
          if (stream != nullptr) account_written(sid, ndatalen);
          continue;
        case NGTCP2_ERR_INVALID_ARGUMENT:
          if (datagram && !datagrams_.empty()) {
            datagrams_.pop_front();
            continue;
          }
          [[fallthrough]];
        default:
          flush_batch();
          fail_connection(static_cast<int>(nwrite), ngtcp2_strerror(static_cast<int>(nwrite)));
          return;
      }
    }
    if (stream != nullptr && ndatalen >= 0) account_written(sid, ndatalen);
    if (nwrite == 0) break;
    packet_open = false;
    packet_leads = false;
    std::size_t n = static_cast<std::size_t>(nwrite);
    bool same_path = packets == 0 || (batch_path.path.remote.addrlen == ps.path.remote.addrlen &&
                                      std::memcmp(batch_path.path.remote.addr, ps.path.remote.addr,
                                                  ps.path.remote.addrlen) == 0);
    if (packets > 0 && (!same_path || n > segment)) {
      // This packet cannot join the open run: it starts the next one where it lies.
      close_run();
      if (run_count == kMaxRuns) {
        std::vector<std::uint8_t> packet(dest, dest + n);
        if (!flush_batch()) return;
        std::memcpy(buf, packet.data(), n);
      }
    }
    if (packets == 0) {
      ngtcp2_path_storage_init(&batch_path, ps.path.local.addr, ps.path.local.addrlen, ps.path.remote.addr,
                               ps.path.remote.addrlen, nullptr);
      segment = n;
    }
    used += n;
    ++packets;
    ++total_packets;
    if (stream != nullptr && !write_queue_.empty() && write_queue_.front() == sid && write_queue_.size() > 1) {
      write_queue_.pop_front();
      write_queue_.push_back(sid);
    }
    if (used + max_udp > tx_.size()) {
      if (!flush_batch()) return;
    } else if (n < segment) {
      close_run();  // a shorter packet ends its run
      if (run_count == kMaxRuns && !flush_batch()) return;
    }
    if (total_packets >= max_packets) {
      more = !guest || datagrams_.size() > waiting_leads;
      break;
    }
  }
  flush_batch();
  if (!guest) {
    // With nothing left to send, the pacing instant of the packets just written would pace nothing
    // and cost a timer wake of its own for every packet: it is put in the past instead, where the
    // next expiry handling clears it.
    const bool nothing_waits = !more && datagrams_.size() <= waiting_leads && write_queue_.empty();
    ngtcp2_conn_update_pkt_tx_time(conn_, nothing_waits ? 0 : ts);
  }
  // A guest's packet is paced with the network thread's next burst (ngtcp2 lets several writes
  // share one update): setting the instant here would only make an expiry for the thread to
  // handle, a wake-up per datagram.
  arm_timer();
  if (more && !continuation_posted_) {
    // The burst ended at the send quantum (or at a guest's one packet), not for lack of data or
    // window: go on once the packets that arrived meanwhile have been read, instead of waiting for
    // the next ACK.
    continuation_posted_ = true;
    loop_.defer([this, alive = alive_] {
      if (!*alive) return;
      continuation_posted_ = false;
      flush();
    });
  }
}

}  // namespace velto::transport
