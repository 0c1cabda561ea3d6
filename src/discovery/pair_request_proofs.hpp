// Proving a "pair-request" before it takes a slot. The request's UDP source address is anyone's to
// forge; a QUIC handshake from this machine to that address and the request's announced QUIC port,
// pinned to the request's transport key, succeeds only when the key's holder answers there (a peer
// accepts every incoming connection and needs to send nothing for it). Only then does the request
// count, as the requester at that address with that key.
//
// The handshakes are bounded, so that forged requests cost little:
// - at most one per address at a time: a later request from that address with the same key joins
//   it (its newest claims win); one with another key waits for it, as the address's one waiting
//   request (the newest waits);
// - at most 32 at once: when full, the oldest is abandoned;
// - each is abandoned after 1 s (an address that never answers hears nothing more);
// - handshakes start at most 16 a second towards this machine's own /24 networks and at most 8 a
//   second towards other addresses, so forged requests from everywhere cannot crowd out a server on
//   this network, and this machine sends forged addresses at most about 50 KB a second;
// - a live connection already pinned to the key at that address proves the request at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "discovery/local_peer.hpp"
#include "discovery/settings.hpp"
#include "discovery/udp_socket.hpp"
#include "platform/clock.hpp"
#include "platform/network_interfaces.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::discovery {

// A request that waits for its proof: the peer as stamped (its ip is the sender's), and where the
// answer goes.
struct PairRequestToProve {
  LanPeer peer;
  SocketAddress sender;
};

// The handshakes, as the transport makes them.
class HandshakeProver {
 public:
  virtual ~HandshakeProver() = default;
  virtual bool connection_open(const transport::TransportPeer& peer) = 0;
  // The handshake's id; 0 when none could be started.
  virtual std::uint64_t start(const transport::TransportPeer& peer, std::chrono::milliseconds give_up) = 0;
  virtual transport::ProofState take(std::uint64_t id) = 0;
  virtual void abandon(std::uint64_t id) = 0;
};

// The running transport's handshakes.
class TransportProver final : public HandshakeProver {
 public:
  explicit TransportProver(transport::QuicTransportHandle handle) : handle_(std::move(handle)) {}
  bool connection_open(const transport::TransportPeer& peer) override;
  std::uint64_t start(const transport::TransportPeer& peer, std::chrono::milliseconds give_up) override;
  transport::ProofState take(std::uint64_t id) override;
  void abandon(std::uint64_t id) override;

 private:
  transport::QuicTransportHandle handle_;
};

// Where a request's key is to be proven: its sender's address and its announced QUIC port.
transport::TransportPeer proof_target(const LanPeer& peer);
// Only a request with a key, a QUIC port and protocol 1 can be proven.
bool can_be_proven(const LanPeer& peer);

enum class ProofOffer {
  proven,    // a live connection proves it: handle it now
  started,   // its handshake runs
  joined,    // it joined the handshake its address and key already run
  waiting,   // it waits for the handshake of its address
  refused,   // no handshake may start now (or none could)
};

// The bookkeeping of the handshakes; used by one thread (the discovery responder).
class PairRequestProofs {
 public:
  PairRequestProofs(HandshakeProver& prover, const platform::Clock& clock, PairProofSettings settings = {});

  // This machine's addresses, whose /24 networks are its own.
  void set_local_addresses(std::vector<platform::Ipv4> addresses);
  ProofOffer offer(PairRequestToProve request);
  // The requests proven since the last call, oldest handshake first; ends the handshakes whose time
  // is up and starts what waited for them.
  std::vector<PairRequestToProve> take_proven();
  bool busy() const { return !in_flight_.empty(); }
  std::size_t in_flight() const { return in_flight_.size(); }

 private:
  struct Handshake {
    std::uint64_t id = 0;
    PairRequestToProve request;
    platform::Clock::Monotonic started{};
  };
  struct Budget {
    double tokens = 0;
    platform::Clock::Monotonic filled{};
    bool take(double per_second, platform::Clock::Monotonic now);
  };
  bool is_local(const std::string& address) const;
  ProofOffer start(PairRequestToProve request, platform::Clock::Monotonic now);
  // Ends the handshake of the address (abandoning it when it still runs) and starts its waiting
  // request when there is one.
  void end(std::map<std::string, Handshake>::iterator handshake, bool abandon, platform::Clock::Monotonic now);

  HandshakeProver& prover_;
  const platform::Clock& clock_;
  PairProofSettings settings_;
  std::vector<platform::Ipv4> local_addresses_;
  std::map<std::string, Handshake> in_flight_;           // by address
  std::map<std::string, PairRequestToProve> waiting_;    // by address
  Budget local_budget_, other_budget_;
};

}  // namespace velto::discovery
