// A hostile QUIC client on its own ngtcp2 connection, for driving a transport from a host it does
// not know: it takes any certificate, opens streams whose first bytes it can withhold for good
// (their packets, and every retransmission of them, never leave), sends datagrams and reads the
// flow windows the server grants it. One thread drives it, through pump().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_transport/quic_transport.hpp"
#include "quic_transport/tls.hpp"

namespace velto::test {

class FlowClient {
 public:
  // Bytes of a stream's beginning that withholding keeps back; the rest of its payload must not
  // repeat the byte 0xA5 sixteen times in a row (that run marks the withheld bytes).
  static constexpr std::size_t kWithheldBytes = 16;

  // Binds `bind_ip` (a loopback address standing for a host) and shakes hands with the server on
  // 127.0.0.1:`port` for at most `limit`.
  FlowClient(const std::string& bind_ip, std::uint16_t port, const transport::TlsCredentials& credentials,
             std::chrono::milliseconds limit = std::chrono::seconds(3));
  ~FlowClient();
  FlowClient(const FlowClient&) = delete;
  FlowClient& operator=(const FlowClient&) = delete;

  bool connected() const { return connected_ && !closed_; }
  bool closed() const { return closed_; }
  // Why it closed, when it did.
  const std::string& close_reason() const { return close_reason_; }

  // Opens a stream that carries `payload` (and its end when `fin`); with `withhold_first` its
  // first kWithheldBytes never reach the server. The id, or -1.
  std::int64_t open_stream(transport::Payload payload, bool fin, bool withhold_first);
  // The same with a payload shared by several streams (or clients); mark_withheld makes it one
  // whose first bytes are withheld.
  std::int64_t open_stream(std::shared_ptr<const transport::Payload> payload, bool fin);
  static void mark_withheld(transport::Payload& payload);
  // A stream that leaves a gap of its own after every byte it sends: each byte is followed by
  // withheld ones, and each goes in a packet of its own. What the server keeps of it costs the
  // most bookkeeping a byte can.
  std::int64_t open_fragmented_stream(std::size_t size);
  void send_datagram(transport::Payload payload);
  // Reads, writes and handles timers for `duration` (one pass at least).
  void pump(std::chrono::milliseconds duration);
  // Pumps until `done` holds, at most `limit`; whether it held.
  template <typename Done>
  bool pump_until(Done done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      pump(std::chrono::milliseconds(5));
    }
    return done();
  }

  // What the server lets this client still send: on the connection, on one stream.
  std::uint64_t connection_window_left() const;
  std::uint64_t stream_window_left(std::int64_t stream_id) const;
  // The server's initial windows, from its transport parameters.
  std::uint64_t initial_connection_window() const;
  std::uint64_t initial_stream_window() const;
  // Bytes of the stream's payload handed to the server so far (withheld ones included).
  std::size_t written(std::int64_t stream_id) const;
  // Whether all of the stream's payload is written (or can be no further: the stream was reset).
  bool all_written(std::int64_t stream_id) const;
  // The stream's answer so far, and whether the server reset it or stopped reading it.
  std::string answer(std::int64_t stream_id) const;
  bool stream_refused(std::int64_t stream_id) const;

 private:
  struct Stream {
    std::shared_ptr<const transport::Payload> payload;
    std::size_t offset = 0;
    bool fragmented = false;  // written one piece per packet: a kept byte, then a withheld run
    bool fin = false;
    bool done = false;
    std::string answer;
    bool refused = false;
  };

  void write();
  void send_packet(const std::uint8_t* data, std::size_t len);
  void read();
  static int on_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                        const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                        std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t final_size,
                             std::uint64_t app_error_code, void* user, void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code, void* user,
                                    void* stream_user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  int fd_ = -1;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  bool connected_ = false;
  bool closed_ = false;
  std::string close_reason_;
  std::map<std::int64_t, Stream> streams_;
  std::vector<transport::Payload> datagrams_;
};

}  // namespace velto::test
