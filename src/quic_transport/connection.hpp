// QuicConnection: one ngtcp2 connection with its TLS session, streams, datagram queue, write loop,
// timer and closing states. Lives on the network thread only (ngtcp2 is not thread-safe).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/result.hpp"
#include "quic_transport/net_address.hpp"
#include "quic_transport/net_loop.hpp"
#include "quic_transport/pending_datagrams.hpp"
#include "quic_transport/quic_transport.hpp"
#include "quic_transport/tls.hpp"
#include "quic_transport/udp_socket.hpp"

namespace velto::transport {

class QuicConnection;

// The steady clock in ngtcp2's nanoseconds.
ngtcp2_tstamp now_ns();
// The callbacks of ngtcp2's GnuTLS crypto helper that a client (or a server) connection needs; the
// rest are the connection's own.
ngtcp2_callbacks crypto_callbacks(bool client);

// Buffer bytes (capacity, not length) of incoming stream messages held by every connection of one
// endpoint, from the first byte until the handler is done with the message, and of those, what
// unproven messages hold. Shared with the worker threads, which release what a message held when
// its handler returns.
struct IncomingBudget {
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::uint64_t> unproven{0};
  std::uint64_t cap_total = 0;
  std::uint64_t cap_connection = 0;
  std::uint64_t cap_unproven = 0;
};

// What one incoming message holds of its endpoint's and its connection's budget; released when
// dropped, on whichever thread drops it.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  // An unproven message's charge counts in the unproven share as well.
  BudgetCharge(std::shared_ptr<IncomingBudget> budget, std::shared_ptr<std::atomic<std::uint64_t>> connection,
               bool unproven)
      : budget_(std::move(budget)), connection_(std::move(connection)), unproven_(unproven) {}
  ~BudgetCharge() { release(); }
  BudgetCharge(BudgetCharge&& other) noexcept { *this = std::move(other); }
  BudgetCharge& operator=(BudgetCharge&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      connection_ = std::move(other.connection_);
      unproven_ = other.unproven_;
      amount_ = other.amount_;
      other.amount_ = 0;
    }
    return *this;
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // Raises the charge to `total` bytes; false (and nothing charged) when a cap would pass.
  bool raise_to(std::uint64_t total);
  void release();
  std::uint64_t amount() const { return amount_; }

 private:
  std::shared_ptr<IncomingBudget> budget_;
  std::shared_ptr<std::atomic<std::uint64_t>> connection_;
  bool unproven_ = false;
  std::uint64_t amount_ = 0;
};

// The allocator ngtcp2 uses for one connection: it counts what the connection holds and refuses
// what would pass the cap (0: none). Network thread only.
struct ConnectionMemory {
  std::size_t used = 0;
  std::size_t cap = 0;
  static void* allocate(std::size_t size, void* user);
  static void release(void* ptr, void* user);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* user);
  static void* reallocate(void* ptr, std::size_t size, void* user);
  ngtcp2_mem mem{this, &allocate, &release, &allocate_zeroed, &reallocate};
  ConnectionMemory() = default;
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;
};

// What a connection needs from its endpoint.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // False when the socket would block; the endpoint keeps the bytes and flushes everyone later.
  virtual bool send_packets(const SockAddr& remote, const SockAddr& local, const std::uint8_t* data,
                            std::size_t len, std::size_t segment) = 0;
  // Several runs in order (one system call where the socket allows); false as send_packets.
  virtual bool send_runs(const PacketRun* runs, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!send_packets(runs[i].remote, runs[i].local, runs[i].data, runs[i].len, runs[i].segment)) return false;
    }
    return true;
  }
  virtual bool send_blocked() const = 0;
  virtual void add_cid(const ngtcp2_cid& cid, QuicConnection* conn) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
  // Deletes the connection later, outside its own calls.
  virtual void connection_dead(QuicConnection* conn) = 0;
  virtual const std::shared_ptr<IncomingBudget>& budget() = 0;
  virtual const std::array<std::uint8_t, 32>& reset_secret() const = 0;
};

// What the transport service learns from a connection; never called from inside ngtcp2, except
// on_datagram, which must not call back into the connection.
class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  virtual void on_connected(QuicConnection& conn) = 0;
  // Once, when the connection stops being usable.
  virtual void on_closed(QuicConnection& conn, const std::string& reason) = 0;
  // From inside ngtcp2, as each datagram is read, so that it is handed on at once and in order.
  virtual void on_datagram(QuicConnection& conn, Payload payload) = 0;
  // The charge holds the message's buffer budget until the handler is done with it.
  virtual void on_stream_message(QuicConnection& conn, std::int64_t stream_id, Payload payload,
                                 BudgetCharge charge) = 0;
  virtual void on_stream_refused(QuicConnection& conn, const std::string& cause) = 0;
  // Every byte of an outgoing message (and its end) reached the peer.
  virtual void on_stream_delivered(QuicConnection& conn, std::int64_t stream_id) = 0;
  // The answer to an outgoing message, or the failure text ("failed to ...: cause").
  virtual void on_stream_answer(QuicConnection& conn, std::int64_t stream_id, Result<Payload> answer) = 0;
  // An ICMP answer said the peer's port of this outgoing connection is closed.
  virtual void on_unreachable(QuicConnection&) {}
};

class QuicConnection {
 public:
  enum class Role { outgoing, incoming };
  enum class State { handshaking, open, closing, draining, dead };

  struct Context {
    ConnectionHost& host;
    ConnectionListener& listener;
    NetLoop& loop;
    const TransportSettings& settings;
    const TlsCredentials& credentials;
  };

  // An outgoing connection pinned to the peer certificate's DER bytes.
  static Result<std::unique_ptr<QuicConnection>> connect(const Context& ctx, const SockAddr& local,
                                                         const SockAddr& remote,
                                                         std::vector<std::uint8_t> pinned);
  // An incoming connection for a client Initial that ngtcp2_accept took; original_dcid is set when
  // the Initial carried a valid Retry token (the client's first DCID, taken from the token).
  static Result<std::unique_ptr<QuicConnection>> accept(const Context& ctx, const SockAddr& local,
                                                        const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                                                        const ngtcp2_cid* original_dcid = nullptr);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  std::uint64_t id() const { return id_; }
  Role role() const { return role_; }
  State state() const { return state_; }
  bool is_open() const { return state_ == State::open; }
  const SockAddr& remote() const { return remote_; }
  std::chrono::steady_clock::time_point created() const { return created_; }
  std::chrono::steady_clock::time_point last_activity() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard_->load(std::memory_order_relaxed)));
  }
  // The last packet from the peer, as steady-clock ticks, readable from any thread; it outlives
  // the connection.
  const std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>>& heard() const { return heard_; }
  // Datagrams queued that the congestion window has not let out yet.
  bool has_queued_datagrams() const { return !datagrams_.empty(); }
  // Set once a handler took a datagram or a stream message of this connection as a real peer's
  // (from any thread).
  const std::shared_ptr<std::atomic<bool>>& accepted_flag() const { return accepted_; }
  bool carried_accepted() const { return accepted_->load(std::memory_order_relaxed); }
  // Marks the connection a real peer's (a handler took what it carried) and gives it the full
  // connection flow window.
  void note_accepted();
  // The full connection flow window; until then an incoming connection has a small one. Raised
  // once; outgoing connections keep the small one (they only read answers).
  void raise_window();

  // Feeds one packet in; answers whether the endpoint should flush() the connection after the
  // batch (no when all it would write is an acknowledgement that may wait for its timer).
  bool read_packet(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void flush();

  // Queues a datagram and writes what may go (on a guest's turn of the loop, the one packet that
  // carries it); fails at once when it can never fit the path.
  Status send_datagram(Payload payload, DatagramTraits traits = {});
  // The datagrams still queued, oldest first, behind the leading ones that left without the first
  // of them; the queue is empty afterwards.
  std::vector<QueuedDatagram> take_unsent_datagrams();
  // Opens a stream carrying payload and its end; the answer comes through the listener.
  Result<std::int64_t> open_stream(std::shared_ptr<const Payload> payload);
  // Writes "ok" or "reject" and the end of an incoming stream; a proof marks the connection a
  // real peer's.
  void answer_stream(std::int64_t stream_id, StreamAnswer answer);
  // Resets both halves; no further events for the stream.
  void abandon_stream(std::int64_t stream_id);
  // Sends a PING at once, which the peer acknowledges (it counts as heard, see heard()).
  void ask_for_answer();
  // Closes with application error 0 and reason.
  void close(const std::string& reason);
  // Ends a handshake that nothing answered without a word to the peer: no closing packet, nothing
  // more sent.
  void abandon_handshake(const std::string& reason);
  std::size_t max_datagram_payload() const;
  // Whether datagrams have waited at least `limit` behind a congestion window filled by packets
  // that nothing will ever declare lost: datagram-only packets arm no probe timeout, so once the
  // window is full of them and their acknowledgements are gone (the link was down), nothing can
  // be sent again on this connection. Called from time to time; each call notes the progress.
  bool send_stalled(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit);

 private:
  struct Stream {
    bool local = false;
    std::shared_ptr<const Payload> out;
    std::size_t out_offset = 0;
    bool out_fin = false;
    bool queued = false;
    bool blocked = false;
    std::uint64_t out_acked = 0;
    bool delivered = false;
    Payload in;
    bool in_refused = false;
    // Incoming: the stream judge took it (a message that ends within its first bytes is never
    // judged here), with the longest it may be and whether it counts in the unproven share.
    bool judged = false;
    bool unproven = false;
    std::size_t limit = 0;
    bool answered = false;  // local: the answer or failure was reported
    BudgetCharge charge;    // incoming: the buffer's share of the budget
    std::uint64_t reset_code = 0;
    bool reset = false;
    std::uint64_t stop_code = 0;
    bool stopped = false;
  };

  QuicConnection(const Context& ctx, Role role, const SockAddr& local, const SockAddr& remote);
  Status init_tls();
  static ngtcp2_callbacks callbacks(Role role);
  // The connection of a callback that may leave something to write besides an acknowledgement.
  static QuicConnection* stirred(void* user);
  // Whether the packets just read may leave their acknowledgement to the deferral timer.
  bool may_defer_ack();
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;

  void write_loop();
  Stream* next_stream(std::int64_t& stream_id);
  void account_written(std::int64_t stream_id, ngtcp2_ssize written);
  void arm_timer();
  void on_timer();
  void handle_expiry();
  void handle_read_error(int rv);
  void fail_connection(int liberr, const std::string& reason);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, const std::string& reason);
  void enter_draining(const std::string& reason);
  void become_dead(const std::string& reason);
  void report_closed(const std::string& reason);
  void deliver_events();
  void apply_shutdowns();
  void refuse_stream(std::int64_t stream_id, Stream& stream, const std::string& cause);
  // Judges an incoming stream by its first bytes, those kept and `data`: waiting for more bytes,
  // refused (and reset), or judged.
  enum class Judged { waiting, refused, judged };
  Judged judge_stream(std::int64_t stream_id, Stream& stream, const std::uint8_t* data, std::size_t len);
  void report_answer(std::int64_t stream_id, Stream& stream, Result<Payload> answer);
  std::string peer_close_reason();
  ngtcp2_path path() const;

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                  std::uint64_t len, void* user, void* stream_user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                             std::uint64_t app_error_code, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t final_size,
                             std::uint64_t app_error_code, void* user, void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                                    void* user, void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t max_data,
                                       void* user, void* stream_user);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data,
                              std::size_t len, void* user);
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t cidlen, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_peer(gnutls_session_t session);

  ConnectionHost& host_;
  ConnectionListener& listener_;
  NetLoop& loop_;
  const TransportSettings& settings_;
  const TlsCredentials& credentials_;
  Role role_;
  std::uint64_t id_;
  SockAddr local_;
  SockAddr remote_;
  State state_ = State::handshaking;
  // Before the ngtcp2 connection, which frees through it as it is deleted.
  ConnectionMemory memory_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<std::uint8_t> pinned_;
  bool pin_failed_ = false;
  bool reset_received_ = false;
  bool closed_reported_ = false;
  std::map<std::int64_t, Stream> streams_;
  std::deque<std::int64_t> write_queue_;
  std::deque<QueuedDatagram> datagrams_;
  std::vector<QueuedDatagram> written_leads_;  // leading datagrams written since the last other one
  std::uint64_t next_datagram_id_ = 0;
  std::vector<std::function<void()>> events_;
  std::vector<std::pair<std::int64_t, std::uint64_t>> pending_shutdowns_;
  std::shared_ptr<std::atomic<std::uint64_t>> buffered_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> accepted_ = std::make_shared<std::atomic<bool>>(false);
  bool full_window_ = false;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> heard_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(created_.time_since_epoch().count());
  std::optional<std::chrono::steady_clock::time_point> stalled_since_;
  std::uint64_t stalled_in_flight_ = 0;
  std::set<std::string> cids_;
  std::vector<std::uint8_t> close_packet_;
  std::vector<std::uint8_t> tx_;
  std::vector<std::uint8_t> first_bytes_;  // a stream's first bytes for the judge, when split
  LoopTimer timer_;
  std::uint64_t armed_expiry_ = UINT64_MAX;
  bool continuation_posted_ = false;
  bool expiry_posted_ = false;
  bool asking_ = false;  // ask_for_answer's PING is due until the peer's next packet
  // Input datagrams read since the last write whose acknowledgement waits: they are acknowledged
  // together once ack_due_ comes (0 when none waits), or at once with the threshold's packet.
  bool read_stirred_ = false;
  bool read_datagram_ = false;
  std::size_t acks_deferred_ = 0;
  ngtcp2_tstamp ack_due_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The CID bytes as a map key.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace velto::transport
