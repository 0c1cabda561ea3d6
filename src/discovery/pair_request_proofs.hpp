// Proving a "pair-request" before it takes a slot. The request's UDP source address is anyone's to
// forge; a QUIC handshake from this machine to that address and the request's announced QUIC port,
// pinned to the request's transport key, succeeds only when the key's holder answers there (a peer
// accepts every incoming connection and needs to send nothing for it). Only then does the request
// count, as the requester at that address with that key.
//
// The handshakes are bounded, so that forged requests cost little and cannot crowd out a real server:
// - a request waits for its handshake in a queue, one place per address, key and port (a later
//   request of the same joins it, its newest claims win), at most 64 places for this machine's /24
//   networks and 64 for other addresses, each for at most 2 s (the time a server listens for its
//   challenge);
// - the queue is served in order of how long the request's address has announced the request's key
//   and port (a real server announces every 3 s; forged sources have announced nothing, or only
//   lately), then oldest first; a full queue gives up its last place for a request before it;
// - the announcements remembered hold one place per address of this machine's /24 networks (its
//   longest announcer keeps it) and 64 places for other addresses (the longest announcers stay);
// - at most one handshake per address at a time: a request that comes before the running one's
//   replaces it;
// - at most 32 at once: when full, the oldest is abandoned;
// - each is abandoned after 1 s (an address that never answers hears nothing more); a key that got
//   no answer at its announced port loses its announcements, and starts anew when announced again;
// - handshakes start at most 16 a second towards this machine's own /24 networks and at most 8 a
//   second towards other addresses, and this machine sends forged addresses at most about 50 KB a
//   second;
// - a live connection already pinned to the key at that address proves the request at once, and so
//   does a handshake of its address, key and port that answered less than 2 s ago.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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
  waiting,   // it waits in the queue
  refused,   // it cannot be proven, or the queue has no place for it
};

// Why a request was left unproven.
enum class UnprovenReason {
  no_key,     // it names no QUIC key and port
  too_many,   // too many requests to prove: it found no place, or waited too long
  no_answer,  // its QUIC port did not answer with its key
};

struct UnprovenRequest {
  PairRequestToProve request;
  UnprovenReason reason = UnprovenReason::too_many;
};

// The bookkeeping of the handshakes; used by one thread (the discovery responder).
class PairRequestProofs {
 public:
  PairRequestProofs(HandshakeProver& prover, const platform::Clock& clock, PairProofSettings settings = {});

  // This machine's addresses, whose /24 networks are its own.
  void set_local_addresses(std::vector<platform::Ipv4> addresses);
  // An announcement (or reply) heard from the peer at its address.
  void heard_announcement(const LanPeer& peer);
  ProofOffer offer(PairRequestToProve request);
  // The requests proven since the last call, oldest handshake first; ends the handshakes whose time
  // is up and starts what waits.
  std::vector<PairRequestToProve> take_proven();
  // The requests left unproven since the last call.
  std::vector<UnprovenRequest> take_unproven();
  bool busy() const { return !in_flight_.empty() || !waiting_.empty(); }
  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t announcers() const { return announced_.size(); }

 private:
  // Address, key and port.
  using Claim = std::tuple<std::string, std::string, std::uint16_t>;
  using Monotonic = platform::Clock::Monotonic;
  // Queue order: the instant the claim was first announced (unannounced claims last), then arrival.
  using Rank = std::pair<Monotonic, Monotonic>;
  struct Handshake {
    std::uint64_t id = 0;
    PairRequestToProve request;
    Monotonic started{};
    Rank rank{};
  };
  struct Waiting {
    PairRequestToProve request;
    Monotonic arrived{};
    bool local = false;  // of this machine's /24 networks
  };
  struct Announced {
    Monotonic first{};
    Monotonic last{};
    bool local = false;  // of this machine's /24 networks when first heard
  };
  struct Budget {
    double per_second = 0;
    double tokens = 0;
    Monotonic filled{};
    // Whether a handshake may start now (refilling first); spend() takes it.
    bool has_room(Monotonic now);
    void spend() { tokens -= 1; }
  };
  static Claim claim_of(const LanPeer& peer);
  bool is_local(const std::string& address) const;
  Rank rank_of(const Claim& claim, Monotonic arrived, Monotonic now);
  void forget_stale_announcements(Monotonic now);
  // Starts the waiting requests in queue order while the budgets and the rule of one handshake per
  // address allow; drops those that waited too long. Orders the queue only when a request could
  // start: under a flood it runs for every datagram, and the budgets are empty nearly always.
  void serve(Monotonic now);
  void start(const Claim& claim, Rank rank, Monotonic now);
  // Ends the handshake of the address (abandoning it when it still runs), leaving its request
  // unproven for the reason given.
  void end(std::map<std::string, Handshake>::iterator handshake, bool abandon, std::optional<UnprovenReason> reason);
  void left_unproven(PairRequestToProve request, UnprovenReason reason);

  HandshakeProver& prover_;
  const platform::Clock& clock_;
  PairProofSettings settings_;
  std::vector<platform::Ipv4> local_addresses_;
  std::map<std::string, Handshake> in_flight_;  // by address
  std::map<Claim, Waiting> waiting_;
  std::map<Claim, Announced> announced_;
  std::map<Claim, Monotonic> proven_;  // the claims whose handshake answered lately, and when
  std::vector<UnprovenRequest> unproven_;
  Budget local_budget_, other_budget_;
};

}  // namespace velto::discovery
