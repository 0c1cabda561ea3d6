/*
 * Runs a QUIC client over one UDP socket with ngtcp2 and GnuTLS, and can keep chosen stream bytes
 * from ever reaching the server, which then sees gaps. Opened streams and queued datagrams are
 * turned into packets by write(); on_encrypt() spots the marked bytes in the plaintext and
 * send_packet() then drops that packet, while ngtcp2 believes it was sent. Incoming packets go
 * through read() into ngtcp2, whose callbacks update streams_ and connected_. There is no thread
 * here: timers, answers and new flow-control credit are handled only while a caller pumps. Once
 * closed_ is set, writing and pumping do nothing more.
 */
#include "transport/flow_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic_transport/connection.hpp"

namespace velto::test {
namespace {

constexpr std::size_t kCidLength = 18;
constexpr std::size_t kPacketSize = 1452;
constexpr std::uint8_t kMark = 0xA5;
// A packet is withheld when its plaintext holds this many mark bytes in a row, so ordinary
// payloads must not contain such a run.
constexpr std::size_t kMarkRun = 16;

// Set by the encrypt callback when the packet being written carries withheld bytes.
thread_local bool packet_marked = false;

// Timestamps given to ngtcp2 must all come from one monotonic clock, since its expiry times are
// compared with them.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

FlowClient* self_of(void* user) { return static_cast<FlowClient*>(user); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, kCidLength);
  return cid;
}

// Any other byte starts the count again: 15 marks, a 'k' and 15 marks do not match, 16 marks
// together do.
bool carries_mark(const std::uint8_t* data, std::size_t len) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < len; ++i) {
    run = data[i] == kMark ? run + 1 : 0;
    if (run >= kMarkRun) return true;
  }
  return false;
}

}  // namespace

// Blocks until the handshake is done, the connection has closed or the limit has passed. Failures
// are not thrown: they leave closed_ set, and what was created so far goes in the destructor.
FlowClient::FlowClient(const std::string& bind_ip, std::uint16_t port, const transport::TlsCredentials& credentials,
                       std::chrono::milliseconds limit) {
  // The TLS helpers find the connection from the GnuTLS session through this reference. It holds
  // the object's address, so the object must stay where it is.
  conn_ref_.get_conn = &FlowClient::get_conn;
  conn_ref_.user_data = this;
  // Non-blocking, so that read() can drain the socket until nothing is left.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  // The local port is left at 0 for the kernel to choose. Connecting the socket lets send and recv
  // work without addresses and filters out datagrams from other senders.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    closed_ = true;
    return;
  }
  // Asked for after the bind, because ngtcp2 needs the real local port in its path.
  local_len_ = sizeof local_;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
  std::memcpy(&remote_, &remote, sizeof remote);
  remote_len_ = sizeof remote;

  ngtcp2_callbacks cb = transport::crypto_callbacks(true);
  // Wraps the library's packet encryption, the point where a finished packet can still be read as
  // plaintext.
  cb.encrypt = &FlowClient::on_encrypt;
  cb.handshake_completed = &FlowClient::on_handshake_completed;
  cb.recv_stream_data = &FlowClient::on_recv_stream_data;
  cb.stream_reset = &FlowClient::on_stream_reset;
  cb.stream_stop_sending = &FlowClient::on_stream_stop_sending;
  cb.get_new_connection_id = &FlowClient::on_new_connection_id;
  cb.rand = &FlowClient::on_rand;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_tx_udp_payload_size = kPacketSize;
  // ngtcp2 gives up on the handshake after the same limit; milliseconds are turned into its
  // nanoseconds.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(limit.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The server may send up to 64 KiB on a stream this client opened and 1 MiB over the connection
  // before on_recv_stream_data() grants more.
  params.initial_max_stream_data_bidi_local = 64u << 10;
  params.initial_max_data = 1u << 20;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 4;
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
  path.remote.addrlen = remote_len_;
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             this) != 0 ||
      gnutls_init(&session_, GNUTLS_CLIENT) < 0 || ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
      gnutls_priority_set_direct(session_, transport::kTlsPriority, nullptr) < 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials.client()) < 0 ||
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, transport::kTransportServerName,
                             std::strlen(transport::kTransportServerName)) < 0) {
    closed_ = true;
    return;
  }
  // Must be set before the first packet is handled, as the TLS callbacks reach conn_ through it.
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  pump_until([this] { return connected_ || closed_; }, limit);
}

// Sends no closing packet, so the server gets no word that the client is gone. The checks cover a
// constructor that stopped half way.
FlowClient::~FlowClient() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (fd_ >= 0) ::close(fd_);
}

ngtcp2_conn* FlowClient::get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn_; }

void FlowClient::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

// This callback gets no user pointer, hence the thread-local flag. It only sets the flag; write()
// and send_packet() clear it.
int FlowClient::on_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                           const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                           std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  if (carries_mark(plaintext, plaintextlen)) packet_marked = true;
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
}

int FlowClient::on_handshake_completed(ngtcp2_conn*, void* user) {
  self_of(user)->connected_ = true;
  return 0;
}

int FlowClient::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen);
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int FlowClient::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                    const std::uint8_t* data, std::size_t len, void* user, void*) {
  // ngtcp2 does not reopen the windows by itself. Without both calls the server would stall once
  // the stream's or the connection's credit was used up.
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  // An unknown id gets an entry here without a payload, which write() passes over.
  auto& stream = self_of(user)->streams_[stream_id];
  stream.answer.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int FlowClient::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user, void*) {
  self_of(user)->streams_[stream_id].refused = true;
  return 0;
}

int FlowClient::on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
  self_of(user)->streams_[stream_id].refused = true;
  return 0;
}

// A payload shorter than the withheld length is marked whole. It needs at least kMarkRun bytes, or
// carries_mark() will not recognise it.
void FlowClient::mark_withheld(transport::Payload& payload) {
  std::fill_n(payload.begin(), std::min(payload.size(), kWithheldBytes), kMark);
}

// The marks overwrite the start of the payload before it becomes shared and constant. Returns the
// stream id, or -1 when there is no connection or no stream can be opened.
std::int64_t FlowClient::open_stream(transport::Payload payload, bool fin, bool withhold_first) {
  if (withhold_first) mark_withheld(payload);
  return open_stream(std::make_shared<const transport::Payload>(std::move(payload)), fin);
}

// Makes single bytes arrive with holes between them. Bytes 0, 17, 34 and so on are 'k' and the 16
// between are marks; write() gives each piece its own packet, and those with the marks are
// dropped. With a size of 35 the server gets just bytes 0, 17 and 34. A last run shorter than 16
// would arrive.
std::int64_t FlowClient::open_fragmented_stream(std::size_t size) {
  transport::Payload payload(size, kMark);
  for (std::size_t i = 0; i < size; i += kMarkRun + 1) payload[i] = 'k';
  if (!connected()) return -1;
  std::int64_t sid = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) != 0) return -1;
  Stream& stream = streams_[sid];
  stream.payload = std::make_shared<const transport::Payload>(std::move(payload));
  stream.fragmented = true;
  write();
  return sid;
}

// The payload is shared, so several streams can send the same bytes without a copy. The first
// write happens at once; what does not fit the windows waits for later writes. Without fin the
// stream stays open after its last byte.
std::int64_t FlowClient::open_stream(std::shared_ptr<const transport::Payload> payload, bool fin) {
  if (!connected()) return -1;
  std::int64_t sid = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) != 0) return -1;
  Stream& stream = streams_[sid];
  stream.payload = std::move(payload);
  stream.fin = fin;
  write();
  return sid;
}

void FlowClient::send_datagram(transport::Payload payload) {
  datagrams_.push_back(std::move(payload));
  write();
}

void FlowClient::send_packet(const std::uint8_t* data, std::size_t len) {
  // A withheld packet looks like a lost one to ngtcp2. Should it send those bytes again, they
  // carry the marks again and are dropped again.
  const bool withheld = packet_marked;
  packet_marked = false;
  if (!withheld) (void)::send(fd_, data, len, 0);
}

// Builds one packet per pass, datagrams before streams, until ngtcp2 has nothing to send or may
// not send. The cap of 256 passes keeps a large payload from holding up read() for long.
void FlowClient::write() {
  if (closed_ || conn_ == nullptr) return;
  std::uint8_t buf[kPacketSize];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ns();
  // Streams found blocked during this call. Leaving them out lets other streams, and then
  // acknowledgements and the like, have their turn; the next call tries them afresh.
  std::set<std::int64_t> blocked;
  for (int packets = 0; packets < 256; ++packets) {
    packet_marked = false;
    ngtcp2_ssize nwrite = 0;
    if (!datagrams_.empty() && connected_) {
      int accepted = 0;
      ngtcp2_vec v{datagrams_.front().data(), datagrams_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, 0, 0, &v,
                                           v.len == 0 ? 0 : 1, ts);
      // When not accepted, the datagram stays at the front for another try: the packet may have
      // carried something else, or none could be sent. An error drops it and closes the connection
      // below.
      if (accepted || nwrite < 0) datagrams_.erase(datagrams_.begin());
    } else {
      // The first stream with bytes left and credit for them; none: whatever ngtcp2 has to send.
      std::int64_t sid = -1;
      Stream* stream = nullptr;
      for (auto& [id, s] : streams_) {
        if (s.done || !s.payload || blocked.count(id) != 0) continue;
        // A stream without credit is skipped only while it has bytes left, since a closing FIN on
        // its own needs no credit.
        if (ngtcp2_conn_get_max_stream_data_left(conn_, id) == 0 && s.offset < s.payload->size()) continue;
        sid = id;
        stream = &s;
        break;
      }
      ngtcp2_vec v{};
      ngtcp2_ssize ndatalen = -1;
      std::uint32_t flags = 0;
      if (stream != nullptr) {
        v.base = const_cast<std::uint8_t*>(stream->payload->data()) + stream->offset;
        v.len = stream->payload->size() - stream->offset;
        // From offset 0 the pieces are 1 byte, 16 bytes from offset 1, 1 byte from 17, 16 bytes
        // from 18, and so on.
        if (stream->fragmented) v.len = std::min<std::size_t>(v.len, stream->offset % (kMarkRun + 1) == 0 ? 1 : kMarkRun);
        // Withheld bytes go in packets of their own, never beside bytes that are to arrive.
        if (!stream->fragmented && stream->offset < kWithheldBytes && !stream->payload->empty() &&
            (*stream->payload)[0] == kMark)
          v.len = std::min(v.len, kWithheldBytes - stream->offset);
        if (stream->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid,
                                         stream != nullptr ? &v : nullptr, stream != nullptr ? 1 : 0, ts);
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);  // until the server grants more
        continue;
      }
      // The sending side of this stream is gone, for instance after the server asked to stop; that
      // ends the stream, not the connection.
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (stream != nullptr) stream->done = true;
        continue;
      }
      if (stream != nullptr && ndatalen >= 0) {
        stream->offset += static_cast<std::size_t>(ndatalen);
        // With fin set, a packet must really have been produced before the stream counts as
        // finished, or the FIN might never go out.
        if (stream->offset >= stream->payload->size() && (!stream->fin || nwrite > 0)) stream->done = true;
      }
    }
    if (nwrite < 0) {
      close_reason_ = ngtcp2_strerror(static_cast<int>(nwrite));
      closed_ = true;
      return;
    }
    // Nothing to send, or congestion control allows no more for now.
    if (nwrite == 0) break;
    send_packet(buf, static_cast<std::size_t>(nwrite));
  }
  // Lets ngtcp2 pace the next burst; the result shows in the expiry that pump() waits for.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void FlowClient::read() {
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local_);
    path.local.addrlen = local_len_;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path.remote.addrlen = remote_len_;
    ngtcp2_pkt_info pi{};
    if (const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, static_cast<std::size_t>(n), now_ns()); rv != 0) {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      // The code and text come from the server's close frame, which tells a deliberate close from
      // a local protocol error.
      close_reason_ = std::string(ngtcp2_strerror(rv)) + ", the server's code " + std::to_string(ccerr.error_code) +
                      ": " + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason == nullptr ? 0 : ccerr.reasonlen);
      closed_ = true;
      return;
    }
  }
}

// Each pass handles a due timer, waits for a packet or the next timer, then reads and writes. A
// duration of 0 gives one pass that does not wait.
void FlowClient::pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // At least one pass, however short the duration.
  for (bool first = true; !closed_ && conn_ != nullptr; first = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!first && now >= end) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    const ngtcp2_tstamp ts = now_ns();
    if (expiry <= ts) {
      if (const int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
        close_reason_ = ngtcp2_strerror(rv);
        closed_ = true;
        return;
      }
      // Handling the expiry only changes ngtcp2's state; probes and retransmissions leave through
      // write().
      write();
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // Rounded down to whole milliseconds: 2.7 ms waits 2, and less than 1 ms polls without
    // waiting, so a timer is never overslept by the rounding.
    if (expiry > ts) wait = std::min<long long>(wait, static_cast<long long>((expiry - ts) / NGTCP2_MILLISECONDS));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(wait, 0))) > 0) read();
    // Also needed when nothing arrived; after a read it sends acknowledgements and uses newly
    // granted credit.
    write();
  }
}

std::uint64_t FlowClient::connection_window_left() const { return conn_ == nullptr ? 0 : ngtcp2_conn_get_max_data_left(conn_); }

std::uint64_t FlowClient::stream_window_left(std::int64_t stream_id) const {
  return conn_ == nullptr ? 0 : ngtcp2_conn_get_max_stream_data_left(conn_, stream_id);
}

// What the server announced in the handshake, unaffected by later use or grants; 0 until its
// parameters are known.
std::uint64_t FlowClient::initial_connection_window() const {
  const ngtcp2_transport_params* params = conn_ == nullptr ? nullptr : ngtcp2_conn_get_remote_transport_params(conn_);
  return params == nullptr ? 0 : params->initial_max_data;
}

std::uint64_t FlowClient::initial_stream_window() const {
  const ngtcp2_transport_params* params = conn_ == nullptr ? nullptr : ngtcp2_conn_get_remote_transport_params(conn_);
  // Named from the server's side: streams opened by this client are remote ones to it.
  return params == nullptr ? 0 : params->initial_max_stream_data_bidi_remote;
}

// Counts bytes taken by ngtcp2, withheld ones included; it does not show that they arrived.
std::size_t FlowClient::written(std::int64_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? 0 : it->second.offset;
}

// Unknown and refused streams count as written, so that a caller waiting on this does not wait for
// bytes that will not go.
bool FlowClient::all_written(std::int64_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() || it->second.refused || !it->second.payload ||
         it->second.offset >= it->second.payload->size();
}

// Holds what has come so far, which may be only part of the answer.
std::string FlowClient::answer(std::int64_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? std::string() : it->second.answer;
}

bool FlowClient::stream_refused(std::int64_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it != streams_.end() && it->second.refused;
}

}  // namespace velto::test
