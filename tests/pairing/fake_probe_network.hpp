// A scripted network for scans, probes and pair requests: it records every datagram sent, lets a
// test answer them, and advances a fake clock by the read time-out whenever nothing is waiting.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery/local_address.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/probe_socket.hpp"
#include "platform/fake/clock.hpp"

namespace velto::test {

using discovery::Datagram;
using discovery::SocketAddress;

struct SentDatagram {
  SocketAddress target;
  std::string kind;  // decoded, "" when it does not decode
  std::vector<std::uint8_t> bytes;
};

class FakeProbeNetwork;

class FakeProbeSocket final : public discovery::ProbeSocket {
 public:
  explicit FakeProbeSocket(FakeProbeNetwork& network) : network_(network) {}
  Status enable_broadcast() override;
  Status set_read_timeout_ms(int milliseconds) override;
  Status send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) override;
  Result<Datagram> receive(std::span<std::uint8_t> buffer) override;

 private:
  FakeProbeNetwork& network_;
  int timeout_ms_ = 0;
};

class FakeProbeNetwork final : public discovery::ProbeNetwork {
 public:
  // Called for every datagram sent; may queue answers with deliver().
  using Responder = std::function<void(const SentDatagram& sent)>;

  explicit FakeProbeNetwork(platform::fake::FakeClock& clock) : clock_(clock) {}

  // Each socket has its own inbox, so answers meant for one exchange never reach the next.
  Result<std::unique_ptr<discovery::ProbeSocket>> open_socket() override {
    if (!open_error.empty()) return fail(open_error);
    inbox.clear();
    return std::unique_ptr<discovery::ProbeSocket>(std::make_unique<FakeProbeSocket>(*this));
  }
  Result<std::vector<platform::Ipv4>> resolve(const std::string& host) override {
    if (auto known = names.find(host); known != names.end()) return known->second;
    if (auto ip = discovery::parse_ipv4(host)) return std::vector<platform::Ipv4>{*ip};
    return fail("Name or service not known");
  }
  std::vector<platform::Ipv4> local_addresses() override { return addresses; }
  const platform::Clock& clock() override { return clock_; }

  // Queues a datagram for the socket opened last, as if it came from sender.
  void deliver(const SocketAddress& sender, std::vector<std::uint8_t> bytes) {
    inbox.push_back({sender, std::move(bytes)});
  }
  void deliver_packet(const SocketAddress& sender, const std::string& kind, const discovery::LanPeer& peer) {
    deliver(sender, discovery::encode_discovery_packet(kind, peer, {}, clock_).value());
  }

  std::vector<SentDatagram> sent;
  std::vector<Responder> responders;
  // When set, a datagram that decodes as nothing comes from stray_sender this often while nothing
  // else waits, as from a host that sprays the socket's port: no read then waits in vain.
  int stray_every_ms = 0;
  SocketAddress stray_sender{};
  std::map<std::string, std::vector<platform::Ipv4>> names;
  std::vector<platform::Ipv4> addresses;
  std::string open_error, broadcast_error, timeout_error;
  std::vector<int> timeouts_set;
  bool broadcast_enabled = false;

 private:
  friend class FakeProbeSocket;
  struct Incoming {
    SocketAddress sender;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Incoming> inbox;
  platform::fake::FakeClock& clock_;
};

inline Status FakeProbeSocket::enable_broadcast() {
  if (!network_.broadcast_error.empty()) return fail(network_.broadcast_error);
  network_.broadcast_enabled = true;
  return success();
}

inline Status FakeProbeSocket::set_read_timeout_ms(int milliseconds) {
  if (!network_.timeout_error.empty()) return fail(network_.timeout_error);
  timeout_ms_ = milliseconds;
  network_.timeouts_set.push_back(milliseconds);
  return success();
}

inline Status FakeProbeSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& target) {
  SentDatagram sent{target, "", {bytes.begin(), bytes.end()}};
  if (auto packet = discovery::decode_discovery_packet(bytes)) sent.kind = packet->kind;
  network_.sent.push_back(sent);
  for (const auto& responder : network_.responders) responder(network_.sent.back());
  return success();
}

inline Result<Datagram> FakeProbeSocket::receive(std::span<std::uint8_t> buffer) {
  if (network_.inbox.empty() && network_.stray_every_ms > 0) {
    network_.clock_.advance_ms(network_.stray_every_ms);
    buffer[0] = 0xc1;  // never used in MessagePack
    return Datagram{1, network_.stray_sender};
  }
  if (network_.inbox.empty()) {
    network_.clock_.advance_ms(timeout_ms_ > 0 ? timeout_ms_ : 1);
    return fail("Resource temporarily unavailable");
  }
  auto incoming = std::move(network_.inbox.front());
  network_.inbox.pop_front();
  const auto size = std::min(buffer.size(), incoming.bytes.size());
  std::copy_n(incoming.bytes.begin(), size, buffer.begin());
  network_.clock_.advance_ms(1);
  return Datagram{size, incoming.sender};
}

}  // namespace velto::test
