// QuicEndpoint: one UDP socket that both accepts and opens connections. It routes packets by
// connection ID, accepts new Initials (within the incoming-connection caps, evicting connections that
// never proved their peer real, and validating addresses with Retry while many handshakes are
// open), closes incoming connections that prove nothing for too long, answers unknown
// versions with Version Negotiation and unknown connections with stateless resets, and passes
// unknown-CID packets from a known peer to that peer's connections (so a reset from a restarted
// peer is noticed at once).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "common/log_limiter.hpp"
#include "common/result.hpp"
#include "quic_transport/connection.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/net_loop.hpp"
#include "quic_transport/tls.hpp"
#include "quic_transport/udp_socket.hpp"

namespace velto::transport {

class QuicEndpoint final : public ConnectionHost {
 public:
  // Binds the first free candidate port; "failed to build QUIC server config: {}" or
  // "failed to bind QUIC port: {}".
  static Result<std::unique_ptr<QuicEndpoint>> create(NetLoop& loop, const TransportSettings& settings,
                                                      const TransportIdentity& identity,
                                                      ConnectionListener& listener, TransportCounters& counters,
                                                      std::uint16_t requested_port);
  ~QuicEndpoint() override;
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  std::uint16_t port() const { return socket_->local_port(); }
  // Starts reading the socket; the failure is the system's cause.
  Status start();
  // Starts an outgoing connection; the failure is the cause only.
  Result<QuicConnection*> connect(const SockAddr& remote, std::vector<std::uint8_t> pinned);
  QuicConnection* find(std::uint64_t id);
  void close_all(const std::string& reason);
  // Keeps the lines about refused or failed incoming connections and streams that any host can
  // provoke to one per source address and kind in a period.
  LogLimiter& rejections() { return rejections_; }

  bool send_packets(const SockAddr& remote, const SockAddr& local, const std::uint8_t* data, std::size_t len,
                    std::size_t segment) override;
  bool send_runs(const PacketRun* runs, std::size_t count) override;
  bool send_blocked() const override { return blocked_; }
  void add_cid(const ngtcp2_cid& cid, QuicConnection* conn) override;
  void remove_cid(const ngtcp2_cid& cid) override;
  void connection_dead(QuicConnection* conn) override;
  const std::shared_ptr<IncomingBudget>& budget() override { return budget_; }
  const std::array<std::uint8_t, 32>& reset_secret() const override { return reset_secret_; }

 private:
  QuicEndpoint(NetLoop& loop, const TransportSettings& settings, ConnectionListener& listener,
               TransportCounters& counters);
  void on_readable();
  // Notes the destinations that ICMP answers found closed; tell_unreachable then tells the
  // listener of each outgoing connection to one of them.
  void take_socket_errors();
  void tell_unreachable();
  void handle_packet(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void accept_initial(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void send_version_negotiation(const SockAddr& local, const SockAddr& remote, const std::uint8_t* dcid,
                                std::size_t dcidlen, const std::uint8_t* scid, std::size_t scidlen);
  void send_stateless_reset(const SockAddr& local, const SockAddr& remote, const std::uint8_t* dcid,
                            std::size_t dcidlen, std::size_t trigger_len);
  // Sends what the socket would not take, once it is writable again.
  void on_writable();
  void flush_dirty();
  // Incoming connections that are handshaking or open: all of them, or those in one state.
  std::size_t incoming_count() const;
  std::size_t incoming_handshaking() const;
  std::size_t incoming_from(const SockAddr& remote) const;
  // The connection to close for a new one when the table is full, or null.
  QuicConnection* eviction_candidate() const;
  void send_retry(const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd);
  // Arms the sweep of unaccepted incoming connections unless it is armed.
  void schedule_sweep();
  // Closes those that passed their time; answers whether any is left to watch.
  bool sweep_unaccepted();

  NetLoop& loop_;
  const TransportSettings& settings_;
  ConnectionListener& listener_;
  TransportCounters& counters_;
  // Before the connections: they may report while they are destroyed.
  LogLimiter rejections_{LogLimiter::Settings{.target = log::kQuicTransport, .level = spdlog::level::warn}};
  std::unique_ptr<TlsCredentials> credentials_;
  std::unique_ptr<UdpSocket> socket_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::shared_ptr<IncomingBudget> budget_ = std::make_shared<IncomingBudget>();
  std::array<std::uint8_t, 32> token_secret_{};  // keys this run's Retry tokens
  LoopTimer sweep_timer_;
  // Gives the allocator's free pages back to the system a little after connections ended (at most
  // once per period however many end): what a host's connections held stays with the process
  // otherwise.
  LoopTimer trim_timer_;
  bool trim_armed_ = false;
  std::unordered_map<std::string, QuicConnection*> cids_;
  std::map<std::uint64_t, std::unique_ptr<QuicConnection>> conns_;
  std::vector<SockAddr> unreachable_;
  std::set<std::uint64_t> dirty_;
  std::vector<std::uint8_t> rx_;
  std::vector<ReceiveSlot> rx_slots_;  // views into rx_
  bool blocked_ = false;
  struct Pending {
    SockAddr remote, local;
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
  };
  std::vector<Pending> pending_;  // what the socket would not take yet, in order
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto::transport
