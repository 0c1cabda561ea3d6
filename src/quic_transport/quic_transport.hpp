// The QUIC transport between Velto machines.
//
// Offers: start_quic_transport (the endpoint on its own network thread, this machine's pinned
// identity from a folder), a copyable QuicTransportHandle, and the two sends: an acknowledged
// stream message (answered "ok"/"reject", at most 48 MiB, the caller waits at most 5 s) and a
// datagram (at most 16,384 bytes, no answer). Incoming datagrams and stream messages go to the two
// handlers given at start, on the transport's two worker threads ("velto-quic"), or datagrams on the
// network thread through an optional fast path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velto::transport {

class PeerHealth;
class CommandSender;

// The addressee of a send.
struct TransportPeer {
  std::string address;             // "host:port" of the peer's QUIC endpoint
  std::string transportPublicKey;  // base64 of the peer's whole certificate (DER)
  std::uint16_t protocolVersion = 1;  // only 1 is accepted
};

// The socket address a datagram or stream message came from.
struct PeerSocketAddress {
  std::string ip;  // "192.0.2.1" or "::1"
  std::uint16_t port = 0;
  // The connection it came on (unique within a running transport); 0 when not known. Two
  // connections from one address are two peers until one of them proves otherwise.
  std::uint64_t connection = 0;
  // "192.0.2.1:5000" or "[::1]:5000".
  std::string to_string() const;
  bool operator==(const PeerSocketAddress&) const = default;
};

// What the transport may do with a datagram that waits for its connection to open.
struct DatagramTraits {
  bool replaceable = false;  // a later one supersedes it (a pointer move): it gives way first
  // It repeats what went before (a release's copy, a keep-alive): it gives way as a move does.
  bool repeats = false;
  bool identifies = false;   // it carries its sender's identity: it goes ahead of those waiting
  // It prepares the next one (a held modifier before a key): it waits for that one and leaves
  // with it, in one packet, so that a loss takes both or neither; if it left and the next one
  // could not, it goes again with the next one to the following connection.
  bool leads = false;
};

using Payload = std::vector<std::uint8_t>;
// Called for every datagram a peer sends on a connection it opened; datagrams of one connection
// arrive one at a time and in order. Must return promptly. Returns true when the datagram was taken
// (a known peer's); a connection that never carries a taken datagram or a stream message that
// proves its sender is closed after a while.
using DatagramHandler = std::function<bool(Payload payload, const PeerSocketAddress& from)>;
// What a datagram's fast path did with it: took it (a known peer's), refused it, or left it to the
// datagram handler on the worker threads.
enum class FastPathVerdict { taken, refused, pass_on };
// Offered each datagram first, on the network thread, as it is read, while no earlier datagram of
// its connection waits for the handler (so one connection's datagrams still arrive in order). For
// work that needs no lock that another thread may hold during I/O, and no blocking call: anything
// else is passed on.
using DatagramFastPath = std::function<FastPathVerdict(const Payload& payload, const PeerSocketAddress& from)>;
// A stream handler's verdict: the answer ("ok" or "reject") and whether the message proved its
// sender a real peer. Only a proven connection is kept from eviction and from the closing of
// connections that never carried anything; an "ok" may be owed to a message that proves nothing.
struct StreamAnswer {
  bool ok = false;
  bool proof = false;
  // Work the answer need not wait for (a file to write): run on the worker once the answer is on
  // its way to the sender.
  std::function<void()> then;
  // A plain answer: "ok" is proof, "reject" is not.
  StreamAnswer(bool accepted) : ok(accepted), proof(accepted) {}  // NOLINT(google-explicit-constructor)
  StreamAnswer(bool ok_answer, bool proven) : ok(ok_answer), proof(proven) {}
};
// Called for every stream message a peer sends. Several may run at once. Must return promptly (the
// sender waits 500 ms for the answer).
using StreamHandler = std::function<StreamAnswer(Payload payload, const PeerSocketAddress& from)>;

// What an incoming stream message's first bytes say about it, as TransportSettings::stream_judge
// tells: nothing yet (more bytes are needed), refused at once, or taken, either from a host that
// has not shown this machine's credentials (its buffer is held in the small share of the incoming
// budget that such messages have together) or from one that has shown them.
struct StreamJudgement {
  enum class Verdict { undecided, refused, unproven, proven };
  Verdict verdict = Verdict::undecided;
  std::size_t limit = 0;  // taken: the longest the message may be; longer, it is refused as it arrives
  std::string cause;      // refused: why, for the log
};
// Called on the network thread with the first bytes of each incoming stream message as they arrive
// (at most kStreamJudgedBytes), until it decides. Must return promptly, and take no lock that
// another thread may hold during I/O.
using StreamJudge = std::function<StreamJudgement(std::span<const std::uint8_t> first_bytes)>;
// A message not decided by this many first bytes is refused; one that ends within them goes to the
// stream handler as it is (the handler judges it).
inline constexpr std::size_t kStreamJudgedBytes = 4096;

inline constexpr std::size_t kMaxDatagramPayload = 16'384;
inline constexpr std::size_t kMaxStreamPayload = 50'331'648;  // 48 MiB
inline constexpr const char* kCertificateFileName = "quic-transport-cert.der";
inline constexpr const char* kPrivateKeyFileName = "quic-transport-key.der";
// The server name every connection presents; the certificate lists it first.
inline constexpr const char* kTransportServerName = "velto.local";

// Tunables; the defaults are the product's values, tests shorten the time-outs.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{3'000};
  std::chrono::milliseconds connect_timeout{2'000};
  std::chrono::milliseconds ack_timeout{500};        // answer wait after the payload is delivered
  std::chrono::milliseconds stream_send_timeout{5'000};  // the caller's wait for a stream send
  std::chrono::milliseconds ready_timeout{3'000};    // start_quic_transport's wait for the thread
  std::chrono::milliseconds mute_window{3'000};      // how long a failing peer stays muted
  std::uint32_t mute_after_failures = 3;
  std::size_t max_streams_in_flight = 8;
  std::uint64_t max_concurrent_bidi_streams = 64;    // per connection, peer-opened
  // Incoming messages longer than this are refused unanswered.
  std::size_t max_incoming_message = kMaxStreamPayload;
  // Incoming connections beyond this many are refused, once none can be evicted (handshaking ones
  // first, then the one idle longest that never proved its peer real).
  std::size_t max_incoming_connections = 64;
  // Incoming connections from one IP address beyond this many are refused.
  std::size_t max_incoming_per_address = 8;
  // What the QUIC layer may hold for an incoming connection that has not carried an accepted
  // message (out-of-order bytes and their bookkeeping among it); past it the connection is closed.
  std::size_t max_unproven_connection_memory = 768u << 10;
  // An incoming connection that has not proved its peer real within this long is closed.
  std::chrono::milliseconds unaccepted_incoming_timeout{60'000};
  // Outgoing connection attempts under way at once, and outgoing connections kept, at most.
  std::size_t max_connect_attempts = 16;
  std::size_t max_outgoing_connections = 64;
  // Datagram sends waiting for the network thread beyond this many are dropped (the bound is
  // rounded up to a power of two).
  std::size_t max_queued_datagrams = 1024;
  // Datagrams to a peer whose connection is opening wait for it: at most this many, this long.
  std::size_t max_pending_datagrams = 1024;
  std::chrono::milliseconds pending_datagram_wait{2'000};
  // How long the network thread and the workers keep looking for work after their last before
  // they sleep: work that follows within it (the next event of a burst, a peer's ACK) costs no
  // thread wake-up, but the looking costs CPU; on a busy machine it slows the other threads more
  // than it saves. Zero sleeps at once.
  std::chrono::microseconds spin_before_sleep{0};
  // Bytes of incoming stream messages held at once, from their first byte until the handler is
  // done with them: per connection and in total, and of that total, what messages the stream judge
  // took as unproven hold together. A stream that would pass a cap is reset. A message's first
  // kStreamJudgedBytes are not counted (every stream may bring them; streams at once are bounded
  // by the connections and their stream limits). One 48 MiB message always fits.
  std::uint64_t max_buffered_per_connection = 64ull << 20;
  std::uint64_t max_buffered_total = 160ull << 20;
  std::uint64_t max_buffered_unproven = 16ull << 20;
  // Judges each incoming stream message by its first bytes (see StreamJudge); empty: every message
  // is taken as proven, up to max_incoming_message.
  StreamJudge stream_judge;
  // The IPv4 address the endpoint binds; the product binds every interface.
  std::string bind_address = "0.0.0.0";
  // Told, on a worker thread after the connection's last datagram was handled, when an incoming
  // connection that completed its handshake ends (idle time-out, the peer's close, a stateless
  // reset); the address is the peer's. Empty: nobody is told.
  std::function<void(const PeerSocketAddress& from)> connection_lost;
  // Runs incoming datagrams on the network thread where it can (see DatagramFastPath); empty:
  // every datagram goes to the datagram handler.
  DatagramFastPath datagram_fast_path;
  // False ends the transport without telling its peers, as a crash would (tests use it).
  bool close_connections_on_shutdown = true;
};

// What the running transport has done, for tests and logs; updated on the network thread.
struct TransportCounters {
  std::atomic<std::uint64_t> connect_attempts{0};          // outgoing connections started
  std::atomic<std::uint64_t> connect_attempts_refused{0};  // not started: too many under way
  std::atomic<std::size_t> connect_attempts_peak{0};       // most under way at once
  std::atomic<std::size_t> outgoing_peak{0};               // most outgoing connections kept at once
  std::atomic<std::size_t> incoming_connections{0};        // handshaking or open now
  std::atomic<std::uint64_t> incoming_refused{0};
  std::atomic<std::uint64_t> incoming_evicted{0};
  std::atomic<std::uint64_t> incoming_unaccepted_closed{0};
  std::atomic<std::uint64_t> retries_sent{0};
  std::atomic<std::uint64_t> datagrams_dropped{0};  // the queue to the network thread was full
  std::atomic<std::uint64_t> pending_datagrams_dropped{0};  // too old or too many while connecting
  std::atomic<std::size_t> datagrams_queued{0};
  // Datagram sends that the calling thread made itself while the network thread slept, and the
  // packets those calls wrote (each at most the one that carries its datagram).
  std::atomic<std::uint64_t> datagrams_sent_by_callers{0};
  std::atomic<std::uint64_t> packets_sent_by_callers{0};
};

// A copy of the running transport's handle; every copy refers to the same transport. The transport
// ends when Shutdown is queued (shutdown()) or the last copy is dropped (which also waits for the
// network thread to end, unless it is dropped on one of the transport's own threads).
class QuicTransportHandle {
 public:
  QuicTransportHandle() = default;  // refers to no transport; every send fails as stopped

  const std::string& transportPublicKey() const { return transport_public_key_; }
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<PeerHealth>& peer_health() const { return peer_health_; }
  const std::shared_ptr<CommandSender>& sender() const { return sender_; }
  const std::shared_ptr<const TransportCounters>& counters() const { return counters_; }
  bool valid() const { return sender_ != nullptr; }

  // Queues Shutdown; nothing answers. Dropped when the transport has already stopped.
  void shutdown() const;
  // Queues Shutdown and waits, at most `bound`, until the network thread has carried it out: every
  // connection closed with a word to its peer (unless the settings say otherwise). False when the
  // bound passed first. For the program's end, when no handle copy may be dropped in time.
  bool shutdown_and_wait(std::chrono::milliseconds bound) const;

  QuicTransportHandle(std::string transport_public_key, std::uint16_t port,
                      std::shared_ptr<PeerHealth> peer_health,
                      std::shared_ptr<CommandSender> sender,
                      std::shared_ptr<const TransportCounters> counters);

 private:
  std::string transport_public_key_;
  std::uint16_t port_ = 0;
  std::shared_ptr<PeerHealth> peer_health_;
  std::shared_ptr<CommandSender> sender_;
  std::shared_ptr<const TransportCounters> counters_;
};

// Loads or creates the identity in identity_dir ("quic-transport-cert.der",
// "quic-transport-key.der"), binds the first free of the requested port (raised to 1024) and the
// 63 after it, else any port, and starts the network thread. Blocks at most ready_timeout.
Result<QuicTransportHandle> start_quic_transport(std::uint16_t requested_port,
                                                 const std::filesystem::path& identity_dir,
                                                 DatagramHandler datagram_handler,
                                                 StreamHandler stream_handler,
                                                 const TransportSettings& settings = {});

// Queues one datagram; never waits for the network. Success means queued, not delivered: datagrams
// to a peer without a connection wait while it opens (empty ones only open it) and go out in order
// once it is up; datagrams past the queues' bounds are dropped.
Status send_datagram_payload(const QuicTransportHandle& handle, TransportPeer peer, Payload payload,
                             DatagramTraits traits = {});

// Sends one message on a new stream and waits (at most 5 s) for the receiver's answer; success
// only when the receiver answered "ok".
Status send_stream_payload(const QuicTransportHandle& handle, TransportPeer peer, Payload payload);

// Whether an outgoing connection to the peer (an IPv4 literal address), pinned to its key, is open:
// the proof that the key's owner answers at that address. Never waits for the network.
bool has_open_connection(const QuicTransportHandle& handle, const TransportPeer& peer);
// The id of the outgoing connection that datagrams to the peer (an IPv4 literal address) go on now,
// 0 while none is open: a new id means the peer meets this machine on a new connection.
std::uint64_t open_connection_id(const QuicTransportHandle& handle, const TransportPeer& peer);
// Whether the peer (an IPv4 literal address) looks gone: its latest connection was closed or reset
// by it or met its closed port, or nothing came from it for `silence` since this machine last tried
// to reach it. False for a peer never tried. Never waits for the network.
bool peer_gone(const QuicTransportHandle& handle, const TransportPeer& peer, std::chrono::milliseconds silence);

// Proving that the holder of a key answers at an address (an IPv4 literal), without keeping a
// connection there: a handshake pinned to the peer's key, given up after `give_up` (silently: nothing
// more goes to an address that never answered), whose connection is closed once it answered. An open
// connection to the peer pinned to its key proves it at once. At most 64 handshakes of proofs run at
// once; a proof past that fails.
enum class ProofState { pending, proven, failed };
// The proof's id; 0 when the transport does not run. Never waits for the network.
std::uint64_t start_proof(const QuicTransportHandle& handle, const TransportPeer& peer,
                          std::chrono::milliseconds give_up);
// Where the proof stands; a proven or failed one is forgotten once read (an unknown id reads failed).
ProofState take_proof(const QuicTransportHandle& handle, std::uint64_t id);
// Gives the proof up now, as its time running out would, and forgets it.
void abandon_proof(const QuicTransportHandle& handle, std::uint64_t id);

// Exactly "ok" is success; anything else is "QUIC stream receiver rejected payload: {}".
Status check_stream_ack(const std::vector<std::uint8_t>& answer);

}  // namespace velto::transport
